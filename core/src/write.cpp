// The archive writers' entry points: the requested thread count, the level
// rules and the writer of each format.
#include "write.hpp"

#include <unistd.h>

#include "format_descriptor.hpp"

namespace pz::write {

int zstd_level(std::uint32_t level) {
  static constexpr int kZstdLevels[] = {1, 2, 3, 5, 7, 10, 14, 17, 19};
  return kZstdLevels[clamped_level(level) - 1];
}

std::uint32_t requested_threads(std::uint32_t threads) {
  if (threads != 0) return threads;
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::uint32_t>(online) : 4;
}

std::uint32_t clamped_level(std::uint32_t level) { return level == 0 ? 1 : level > 9 ? 9 : level; }

CoreStatus write_archive(io::File output, const CompressOptions& options, const std::vector<Item>& items,
                         const JobRef& job) {
  return descriptor_of(options.format).write(std::move(output), options, items, job);
}

}  // namespace pz::write
