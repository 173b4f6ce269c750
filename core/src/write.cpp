// Placeholders until the compression driver and writers land.
#include "write.hpp"

namespace pz::write {
std::uint32_t requested_threads(std::uint32_t threads) { return threads ? threads : 4; }
std::uint32_t clamped_level(std::uint32_t level) { return level == 0 ? 1 : level > 9 ? 9 : level; }
CoreStatus compress(const std::vector<std::filesystem::path>&, const std::filesystem::path&, const CompressOptions&,
                    const JobRef&) {
  return fail(CoreError::unsupported());
}
CoreStatus write_archive(const std::filesystem::path&, const CompressOptions&, const std::vector<Item>&,
                         const JobRef&) {
  return fail(CoreError::unsupported());
}
CoreResult<std::unique_ptr<StreamEncoder>> open_stream_encoder(io::WriterBox, ArchiveFormat, std::uint32_t,
                                                               std::uint32_t) {
  return fail(CoreError::unsupported());
}
std::filesystem::path suggest_name(const std::vector<std::filesystem::path>& inputs, ArchiveFormat format) {
  return inputs.front().string() + "." + std::string(format_extension(format));
}
}  // namespace pz::write
