// The reading of RAR block headers that the engine makes beside the UnRAR
// library: the main header at the start (its soundness and the volume it
// tells), the walk over the block headers of a RAR 1.5-4 volume, and the
// whole names read from the file headers.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "rar/full_names.hpp"
#include "rar/header_checks.hpp"

namespace {

// Every name of a volume held in a file without a name, the way the library
// counts them; the input is read from its path like a volume. (No password:
// the key derivation that an encrypted archive asks for may take seconds.)
void read_names(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("volume", MFD_CLOEXEC);
  if (fd < 0) return;
  if (::write(fd, data, size) == static_cast<ssize_t>(size)) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    pz::rar::FullNames names;
    for (const bool continued : {true, false})
      for (std::size_t i = 0;; ++i) {
        auto name = names.name(path, continued, i);
        if (!name || !*name) break;
      }
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = pz::fuzz::memory_input(data, size);
  (void)pz::rar::main_header_sound(*input, size);
  (void)pz::rar::later_volume(*input, size);
  (void)pz::rar::old_headers_sound(*input, size);
  read_names(data, size);
  return 0;
}
