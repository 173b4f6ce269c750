/*
 * Recognizes RAR archives by a six-byte signature and refuses every write with one fixed message.
 */
#include "rar/rar_format.hpp"

#include <algorithm>

#include "format.hpp"

namespace pz::rar {

bool RarFormat::handles(ArchiveFormat format) const { return format == ArchiveFormat::Rar; }

io::Result<std::optional<Recognized>> RarFormat::probe(const ProbeInput& in) const {
  // The first six bytes of both kSignature4 and kSignature5, so one test accepts RAR 1.5-4 and RAR
  // 5; a head shorter than six bytes is never recognized.
  static constexpr std::uint8_t kSignature[] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07};
  if (in.head.size() >= sizeof kSignature && std::equal(std::begin(kSignature), std::end(kSignature), in.head.begin()))
    return Recognized{ArchiveFormat::Rar, nullptr};
  return std::nullopt;
}

CoreStatus RarFormat::can_write(const CompressOptions&) const {
  return fail(CoreError::other("RAR can be opened but not created (the format is proprietary)"));
}

// Always returns can_write's failure, so nothing is written to the output handed in.
CoreStatus RarFormat::write(io::File, const CompressOptions& options, const std::vector<Item>&, const JobRef&) const {
  return can_write(options);
}

// A function-local static, built on the first call and shared by every caller.
const RarFormat& rar_format() {
  static const RarFormat format;
  return format;
}

}  // namespace pz::rar
