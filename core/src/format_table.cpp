// The formats the engine reads and writes, one descriptor each, in the order
// in which they are asked to recognize an input. A new format is a folder
// with its descriptor and a line here.
#include <array>

#include "format.hpp"
#include "rar/rar_format.hpp"
#include "sevenz/sevenz_format.hpp"
#include "tar/tar_format.hpp"
#include "zip/zip_format.hpp"

namespace pz {

std::span<const FormatDescriptor* const> format_descriptors() {
  static const std::array<const FormatDescriptor*, 4> table = {
      &zip::zip_format(),
      &sevenz::sevenz_format(),
      &rar::rar_format(),
      &tar::tar_format(),
  };
  return table;
}

const FormatDescriptor& descriptor_of(ArchiveFormat format) {
  for (const FormatDescriptor* descriptor : format_descriptors())
    if (descriptor->handles(format)) return *descriptor;
  // Every value of ArchiveFormat has its descriptor above.
  std::abort();
}

}  // namespace pz
