#include "read/tar_unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "read.hpp"
#include "read/below_dest.hpp"

namespace pz::read {

namespace fs = std::filesystem;

namespace {

std::array<timespec, 2> header_times(std::uint64_t mtime) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(mtime == 0 ? 1 : mtime);
  return {t, t};
}

// The data goes through the shared entry writer, so that a caller can drop a
// cut-short file with discard_partial_file; the bits and times are set after.
io::Status write_regular(const tar::TarEntry& entry, io::Reader& data, const fs::path& target, const Job& job) {
  if (auto w = write_entry_file(data, target, job); !w) return w;
  auto at = find_placement(target);
  if (!at) return io::fail(at.error());
  const int fd = ::openat(at->folder.fd(), at->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return io::fail(io::Error::last_os_error());
  io::File file(fd);
  if (::fchmod(fd, entry.mode & 0777) != 0) return io::fail(io::Error::last_os_error());
  const auto times = header_times(entry.mtime);
  if (::futimens(fd, times.data()) != 0) return io::fail(io::Error::last_os_error());
  return {};
}

io::Status make_symlink(const tar::TarEntry& entry, const Placement& at) {
  if (entry.link_name.empty()) return io::fail(io::ErrorKind::InvalidData, "symbolic link without a target");
  if (::symlinkat(entry.link_name.c_str(), at.folder.fd(), at.name.c_str()) != 0)
    return io::fail(io::Error::last_os_error());
  // Some file systems keep no times on links; that is no failure.
  const auto times = header_times(entry.mtime);
  ::utimensat(at.folder.fd(), at.name.c_str(), times.data(), AT_SYMLINK_NOFOLLOW);
  return {};
}

io::Status make_hard_link(const tar::TarEntry& entry, const fs::path& dest, const Placement& at) {
  const auto source = safe_join(dest, entry.link_name);
  const auto outside = [&] {
    return io::Error(io::ErrorKind::InvalidInput, "hard link to a file outside the destination: " + entry.link_name);
  };
  if (!source) return io::fail(outside());
  auto comps = components_below(dest, *source);
  if (!comps) return io::fail(outside());
  const std::string leaf = comps->back();
  comps->pop_back();
  auto folder = open_folder_below(dest, *comps, false);
  if (!folder) return io::fail(folder.error());
  // Without AT_SYMLINK_FOLLOW a source that is a link is linked itself, not
  // what it points to.
  if (::linkat(folder->fd(), leaf.c_str(), at.folder.fd(), at.name.c_str(), 0) != 0)
    return io::fail(io::Error::last_os_error());
  return {};
}

}  // namespace

io::Status unpack_tar_entry(const tar::TarEntry& entry, io::Reader& data, const fs::path& dest, const fs::path& target,
                            const Job& job) {
  if (!entry.is_regular() && !entry.is_symlink() && !entry.is_hard_link()) return {};
  auto at = place(target);
  if (!at) return io::fail(at.error());
  if (auto r = remove_non_folder_at(at->folder, at->name); !r) return r;
  if (entry.is_symlink()) return make_symlink(entry, *at);
  if (entry.is_hard_link()) return make_hard_link(entry, dest, *at);
  return write_regular(entry, data, target, job);
}

}  // namespace pz::read
