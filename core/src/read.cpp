#include "read.hpp"

#include "codec/decoders.hpp"

namespace pz::read {

std::string normalized_name(std::string_view name) {
  std::string out(name);
  for (auto& c : out)
    if (c == '\\') c = '/';
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

CoreResult<io::ReaderBox> open_stream_decoder(ArchiveFormat format, io::ReaderBox input) {
  switch (format) {
    case ArchiveFormat::Tar: return input;
    case ArchiveFormat::TarGz:
    case ArchiveFormat::Gz: return codec::gzip_decoder(std::move(input));
    case ArchiveFormat::TarXz:
    case ArchiveFormat::Xz: return codec::xz_decoder(std::move(input));
    case ArchiveFormat::TarZst:
    case ArchiveFormat::Zst: {
      auto d = codec::zstd_decoder(std::move(input));
      if (!d) return fail(CoreError::from_io(d.error()));
      return std::move(*d);
    }
    case ArchiveFormat::TarBz2:
    case ArchiveFormat::Bz2: return codec::bzip2_decoder(std::move(input));
    case ArchiveFormat::Zip:
    case ArchiveFormat::SevenZ:
    case ArchiveFormat::Rar: break;
  }
  return fail(CoreError::unsupported());
}

}  // namespace pz::read

// Placeholders until the reading operations land.
namespace pz::read {
CoreResult<Listing> list(const std::filesystem::path&, const std::optional<std::string>&) {
  return fail(CoreError::unsupported());
}
CoreResult<TestReport> test(const std::filesystem::path&, const std::optional<std::string>&, const JobRef&) {
  return fail(CoreError::unsupported());
}
CoreResult<std::vector<Failure>> extract(const std::filesystem::path&, const std::filesystem::path&,
                                         const ExtractOptions&, const JobRef&) {
  return fail(CoreError::unsupported());
}
CoreResult<std::vector<std::uint8_t>> read_entry(const std::filesystem::path&, const std::string&,
                                                 const std::optional<std::string>&, std::uint64_t) {
  return fail(CoreError::unsupported());
}
}  // namespace pz::read
