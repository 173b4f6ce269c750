#include "sevenz/entry_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace pz::sevenz {

namespace {
constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600;
constexpr std::uint64_t kTicksPerSecond = 10'000'000;

std::optional<std::uint64_t> filetime_of(const struct statx_timestamp& t) {
  return filetime_from_unix(t.tv_sec, t.tv_nsec);
}
}  // namespace

std::optional<std::uint64_t> filetime_from_unix(std::int64_t seconds, std::uint32_t nanoseconds) {
  if (seconds < -kSecondsFrom1601To1970) return std::nullopt;
  const auto since_1601 = static_cast<std::uint64_t>(seconds + kSecondsFrom1601To1970);
  if (since_1601 > (UINT64_MAX - nanoseconds / 100) / kTicksPerSecond) return std::nullopt;
  return since_1601 * kTicksPerSecond + nanoseconds / 100;
}

EntryRecord make_entry_record(const std::filesystem::path& path, const std::string& name) {
  EntryRecord record;
  record.name = name;
  struct statx st{};
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
    // Without metadata the path is taken for a file: reading it then fails
    // with the system's reason, which stops the archive.
    record.has_data = true;
    return record;
  }
  const std::uint32_t mode = st.stx_mode;
  record.is_dir = S_ISDIR(mode);
  record.has_data = S_ISREG(mode);
  if (st.stx_mask & STATX_MTIME) record.mtime = filetime_of(st.stx_mtime);
  if (st.stx_mask & STATX_BTIME) record.ctime = filetime_of(st.stx_btime);
  if (st.stx_mask & STATX_ATIME) record.atime = filetime_of(st.stx_atime);
  std::uint32_t attributes = (mode << 16) | kAttrUnixExtension | kAttrArchive;
  if (record.is_dir) attributes |= kAttrDirectory;
  if ((mode & 0222) == 0) attributes |= kAttrReadOnly;
  record.attributes = attributes;
  return record;
}

}  // namespace pz::sevenz
