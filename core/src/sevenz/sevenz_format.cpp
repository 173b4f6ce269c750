/*
 * Ties the 7z format into the engine: it claims only the 7z format, recognizes input whose head
 * starts with the 7z signature, and hands writing to write_archive. sevenz_format returns one
 * shared descriptor.
 */
#include "sevenz/sevenz_format.hpp"

#include <algorithm>

#include "format.hpp"
#include "sevenz/ids.hpp"
#include "sevenz/write_path.hpp"

namespace pz::sevenz {

bool SevenZFormat::handles(ArchiveFormat format) const { return format == ArchiveFormat::SevenZ; }

io::Result<std::optional<Recognized>> SevenZFormat::probe(const ProbeInput& in) const {
  // Input shorter than the signature is never recognized.
  if (in.head.size() >= kSignature.size() && std::equal(kSignature.begin(), kSignature.end(), in.head.begin()))
    return Recognized{ArchiveFormat::SevenZ, nullptr};
  return std::nullopt;
}

CoreStatus SevenZFormat::write(io::File output, const CompressOptions& options, const std::vector<Item>& items,
                               const JobRef& job) const {
  return write_archive(std::move(output), options, items, job);
}

const SevenZFormat& sevenz_format() {
  static const SevenZFormat format;
  return format;
}

}  // namespace pz::sevenz
