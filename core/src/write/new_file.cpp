#include "write/new_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "write/path_text.hpp"

namespace pz::write {

namespace fs = std::filesystem;

fs::path numbered_name(const fs::path& path, std::uint64_t n) {
  const fs::path folder = parent_of(path).value_or(fs::path("."));
  const std::string name = last_normal_name(path).value_or(path.filename().native());
  const auto parts = split_extension(name);
  const std::string extension = parts.extension ? "." + *parts.extension : std::string();
  return folder / (parts.stem + " (" + std::to_string(n) + ")" + extension);
}

fs::path numbered_name(const fs::path& path, std::uint64_t n, std::string_view extension) {
  const std::string suffix = "." + std::string(extension);
  const auto name = last_normal_name(path);
  if (extension.empty() || !name || name->size() <= suffix.size() || !name->ends_with(suffix))
    return numbered_name(path, n);
  const std::string stem = name->substr(0, name->size() - suffix.size());
  return parent_of(path).value_or(fs::path(".")) / (stem + " (" + std::to_string(n) + ")" + suffix);
}

io::Result<NewFile> create_new_file(const fs::path& wanted, const Job& job) {
  fs::path candidate = wanted;
  // Every numbered name would reach the system as the same shorter one.
  if (wanted.native().find('\0') != std::string::npos) return io::fail(io::Error::from_errno(EINVAL));
  for (std::uint64_t n = 2;; ++n) {
    auto file = io::File::create_new(candidate);
    if (file) return NewFile{std::move(candidate), std::move(*file)};
    if (file.error().kind != io::ErrorKind::AlreadyExists) return io::fail(file.error());
    if (auto ok = check_cancel(job); !ok) return io::fail(ok.error());
    candidate = numbered_name(wanted, n);
  }
}

namespace {

// Moves `from` to `to` unless something is at `to`: 0, or the errno of the
// failure (EEXIST when the name is taken).
int move_unless_taken(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the no-replace rename: a new link fails on a
  // taken name just as well.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return errno;
  // Nor links (FAT and the like): look first, then rename. Only a file that
  // comes in the moment between the two can still be replaced.
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

io::Result<fs::path> move_to_new_name(const fs::path& from, const fs::path& wanted, std::string_view extension,
                                      const Job& job) {
  if (wanted.native().find('\0') != std::string::npos) return io::fail(io::Error::from_errno(EINVAL));
  fs::path candidate = wanted;
  for (std::uint64_t n = 2;; ++n) {
    const int failed = move_unless_taken(from, candidate);
    if (failed == 0) return candidate;
    if (failed != EEXIST) return io::fail(io::Error::from_errno(failed));
    if (auto ok = check_cancel(job); !ok) return io::fail(ok.error());
    candidate = numbered_name(wanted, n, extension);
  }
}

}  // namespace pz::write
