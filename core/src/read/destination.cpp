#include "read/destination.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

#include "name_chars.hpp"
#include "read/beneath.hpp"
#include "read/entry_names.hpp"
#include "read/link_reach.hpp"

namespace pz::read {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPiece = 64 * 1024;
constexpr std::size_t kWriteBuffer = 256 * 1024;
// Temporary names and free names taken by someone else meanwhile are tried
// again this many times before the entry fails.
constexpr int kRetries = 1000;

// The process's file-creation mask, read without changing it.
mode_t current_umask() {
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    long mask = -1;
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, "Umask:", 6) == 0) mask = std::strtol(line + 6, nullptr, 8);
    std::fclose(f);
    if (mask >= 0) return static_cast<mode_t>(mask & 0777);
  }
  const mode_t mask = ::umask(0077);
  ::umask(mask);
  return mask;
}

std::string joined(std::span<const std::string> parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// Whether `name` in `dir` exists (a link counts, wherever it points).
io::Result<bool> occupied(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  return io::fail(io::Error::last_os_error());
}

// Whether files made with O_TMPFILE can be linked in by their /proc name.
bool proc_fd_links() {
  static const bool have = ::access("/proc/self/fd", X_OK) == 0;
  return have;
}

// A file without a name in `dir`, where the file system makes them: a run
// killed while it is written leaves nothing. Nobody can open it while it has
// no name, so it may have its final permission bits from the start. -1 where
// it cannot be made (the caller then writes under a temporary name).
int open_unnamed(int dir, mode_t mode) {
  if (!proc_fd_links()) return -1;
  int fd;
  do fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Whether a file made in `dir` gets the bits asked at its creation less the
// umask, as they are set afterwards: a folder with a default ACL gives its
// own instead. When that cannot be told, no.
bool umask_applies_in(int dir) {
  if (::fgetxattr(dir, "system.posix_acl_default", nullptr, 0) >= 0) return false;
  return errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP;
}

// Gives the unnamed file `fd` the name `name` in `dir`; fails with EEXIST
// when the name is taken, as a new file does.
int link_unnamed(int fd, int dir, const std::string& name) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return ::linkat(AT_FDCWD, path, dir, name.c_str(), AT_SYMLINK_FOLLOW);
}

// The permission bits of a new file: the entry's (0o666 when it has none),
// less the umask.
mode_t file_mode(const FileMeta& meta, mode_t umask) {
  return static_cast<mode_t>(meta.mode.value_or(0666) & 0777) & ~umask;
}

timespec at_second(std::int64_t s) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(s);
  return t;
}

}  // namespace

// ---- the destination's state ----------------------------------------------------

struct Destination::State {
  fs::path folder;
  std::shared_ptr<const FolderFd> root;
  mode_t umask = 022;
  // The folder of the last entry, kept open for the next one.
  std::vector<std::string> cached_path;
  std::shared_ptr<const FolderFd> cached;
  // Per joined name: the next number the Rename policy tries.
  std::unordered_map<std::string, std::uint64_t> next_free;
  // Per joined name: the path its file was written at, where that differs.
  std::unordered_map<std::string, std::string> written_as;
  // The folder last asked whether the umask applies in it, and the answer.
  std::shared_ptr<const FolderFd> umask_folder;
  bool umask_applies = false;
  // The write buffer, handed from one file to the next.
  std::unique_ptr<std::uint8_t[]> spare_buffer;
  std::string temp_prefix;
  std::uint64_t temp_seq = 0;

  io::Result<std::shared_ptr<const FolderFd>> folder_of(std::span<const std::string> path, bool create,
                                                         std::string_view entry) {
    if (path.empty()) return root;
    if (cached && std::ranges::equal(path, cached_path)) return cached;
    int from = root->fd();
    std::size_t known = 0;
    if (cached && cached_path.size() < path.size() &&
        std::equal(cached_path.begin(), cached_path.end(), path.begin())) {
      from = cached->fd();
      known = cached_path.size();
    }
    auto fd = open_beneath(from, path.subspan(known), create, entry);
    if (!fd) return io::fail(fd.error());
    cached = std::make_shared<const FolderFd>(std::move(*fd));
    cached_path.assign(path.begin(), path.end());
    return cached;
  }

  bool umask_applies_for(const std::shared_ptr<const FolderFd>& folder) {
    if (folder != umask_folder) {
      umask_folder = folder;
      umask_applies = umask_applies_in(folder->fd());
    }
    return umask_applies;
  }

  std::string next_temp_name() { return temp_prefix + std::to_string(++temp_seq) + ".tmp"; }

  // Runs `make(name)` with fresh temporary names until one is free; returns
  // the name used.
  template <class Make>
  io::Result<std::string> make_temp(Make make) {
    for (int i = 0; i < kRetries; ++i) {
      std::string name = next_temp_name();
      if (make(name) == 0) return name;
      if (errno != EEXIST) return io::fail(io::Error::last_os_error());
    }
    return io::fail(io::Error::from_errno(EEXIST));
  }

  // The first free numbered name for `target` from the number remembered
  // for its joined name; `job` (when given) is tested before each try.
  io::Status take_free_name(Target& target, const std::string& leaf, const Job* job) {
    std::uint64_t& next = next_free[target.key_];
    if (next < 2) next = 2;
    const int dir = target.folder_->fd();
    for (int tries = 0;; ++next, ++tries) {
      if (job) {
        if (auto c = check_cancel(*job); !c) return c;
      } else if (tries >= kRetries) {
        return io::fail(io::Error::from_errno(EEXIST));
      }
      std::string candidate = numbered_name(leaf, next);
      auto taken = occupied(dir, candidate);
      if (!taken) return io::fail(taken.error());
      if (!*taken) {
        ++next;
        const auto slash = target.path_.rfind('/');
        target.path_ = (slash == std::string::npos ? std::string() : target.path_.substr(0, slash + 1)) + candidate;
        target.leaf_ = std::move(candidate);
        return {};
      }
    }
  }

  void remember_written(const Target& target) {
    if (target.path_ != target.key_) written_as[target.key_] = target.path_;
    else if (!written_as.empty()) written_as.erase(target.key_);
  }

  // Moves a new entry to the target's name: over what is there for Replace,
  // else only where nothing is. The entry is at the temporary name `temp`,
  // or, when `temp` is empty, it is the unnamed file `unnamed`, which takes a
  // temporary name only to replace something. False when Skip finds its name
  // taken meanwhile. Afterwards `temp` holds the temporary name where the new
  // entry still is, for the caller to remove, or is empty: the entry is in
  // place, or the name now holds what was there before (see swap_in).
  io::Result<bool> move_into_place(Target& target, std::string& temp, int unnamed, bool replace) {
    const int dir = target.folder_->fd();
    const auto slash = target.key_.rfind('/');
    const std::string asked_leaf = slash == std::string::npos ? target.key_ : target.key_.substr(slash + 1);
    for (int tries = 0; tries < kRetries; ++tries) {
      const int placed = temp.empty() ? link_unnamed(unnamed, dir, target.leaf_) : rename_no_replace(dir, temp, target.leaf_);
      if (placed == 0) {
        temp.clear();
        return true;
      }
      if (errno != EEXIST) return io::fail(io::Error::last_os_error());
      if (replace) {
        if (temp.empty()) {
          auto named = make_temp([&](const std::string& name) { return link_unnamed(unnamed, dir, name); });
          if (!named) return io::fail(named.error());
          temp = std::move(*named);
        }
        auto swapped = swap_in(dir, temp, target.leaf_);
        if (!swapped || *swapped) return swapped;
        continue;  // the old file went meanwhile
      }
      if (target.policy_ != Overwrite::Rename) return false;
      if (auto r = take_free_name(target, asked_leaf, nullptr); !r) return io::fail(r.error());
    }
    return io::fail(io::Error::from_errno(EEXIST));
  }

  static int rename_no_replace(int dir, const std::string& from, const std::string& to) {
    if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without "no replace" renames: a link fails the same way
    // when the name is taken. The old name must go too, or the move failed:
    // the new link is taken back.
    if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return -1;
    if (::unlinkat(dir, from.c_str(), 0) == 0) return 0;
    const int code = errno;
    ::unlinkat(dir, to.c_str(), 0);
    errno = code;
    return -1;
  }

  // Puts `temp` in the place of the existing `leaf` and removes the old
  // entry; false when `leaf` is gone meanwhile. The two names are exchanged
  // rather than the old file renamed over: ext4 writes a file out at once
  // when it is renamed over another (its guard for programs that never sync),
  // which would make every replaced entry wait for the disk. A folder at
  // `leaf` cannot be removed and is put back (see put_back).
  static io::Result<bool> swap_in(int dir, std::string& temp, const std::string& leaf) {
    if (::renameat2(dir, temp.c_str(), dir, leaf.c_str(), RENAME_EXCHANGE) != 0) {
      if (errno == ENOENT) return false;
      if (errno != EINVAL && errno != ENOSYS) return io::fail(io::Error::last_os_error());
      if (::renameat(dir, temp.c_str(), dir, leaf.c_str()) != 0) return io::fail(io::Error::last_os_error());
      temp.clear();
      return true;
    }
    if (::unlinkat(dir, temp.c_str(), 0) != 0) return io::fail(put_back(dir, temp, leaf, errno));
    temp.clear();
    return true;
  }

  // After an exchange whose old entry, now at `temp`, could not be removed
  // (`code`): the old entry goes back to `leaf`, and `temp` holds the new
  // one again. Where even that fails, the new entry is taken away and the
  // old one renamed back; where that fails too, the old entry stays at
  // `temp`, which the error names (and `temp` is cleared: it is not ours).
  static io::Error put_back(int dir, std::string& temp, const std::string& leaf, int code) {
    io::Error error = io::Error::from_errno(code);
    if (::renameat2(dir, temp.c_str(), dir, leaf.c_str(), RENAME_EXCHANGE) == 0) return error;
    if (::unlinkat(dir, leaf.c_str(), 0) == 0 && rename_no_replace(dir, temp, leaf) == 0) {
      temp.clear();
      return error;
    }
    error.text += "; what was there before is now named " + temp;
    temp.clear();
    return error;
  }
};

// ---- files ------------------------------------------------------------------

struct FileWriter::Impl {
  Destination::State* state = nullptr;
  Target target;
  bool unnamed = false;  // made with O_TMPFILE: `file` is all there is of it
  std::optional<mode_t> mode;  // the permission bits it was made with, when known
  std::string temp;      // the temporary name it is written under, if any
  io::File file;
  std::unique_ptr<std::uint8_t[]> buffer;
  std::size_t used = 0;
  bool open = true;  // the new file is still ours to drop
  bool left_hole = false;  // the size is set when finished: a hole may end the file

  ~Impl() {
    if (buffer && state && !state->spare_buffer) state->spare_buffer = std::move(buffer);
  }

  io::Status flush_buffer() {
    if (used == 0) return {};
    auto w = io::write_all(file, std::span<const std::uint8_t>(buffer.get(), used));
    used = 0;
    return w;
  }

  void remove_temp() {
    if (!open) return;
    open = false;
    (void)file.close();
    if (!temp.empty()) ::unlinkat(target.folder_->fd(), temp.c_str(), 0);
  }

  io::Status fail_and_remove(io::Error e) {
    remove_temp();
    return io::fail(std::move(e));
  }

  io::Status leave_hole(std::uint64_t n) {
    if (auto f = flush_buffer(); !f) return f;
    if (n == 0) return {};
    const off_t at = ::lseek(file.fd(), 0, SEEK_CUR);
    if (at < 0) return io::fail(io::Error::last_os_error());
    if (n > io::kMaxSeekPosition - static_cast<std::uint64_t>(at)) return io::fail(io::Error::from_errno(EFBIG));
    if (::lseek(file.fd(), static_cast<off_t>(at + n), SEEK_SET) < 0) return io::fail(io::Error::last_os_error());
    left_hole = true;
    return {};
  }

  // A hole at the end is not in the file until its size says so.
  io::Status set_final_size() {
    if (!left_hole) return {};
    const off_t end = ::lseek(file.fd(), 0, SEEK_CUR);
    if (end < 0 || ::ftruncate(file.fd(), end) != 0) return io::fail(io::Error::last_os_error());
    return {};
  }

  // Sets the bits (and times), closes the file and moves it into place.
  io::Status finish(const FileMeta& meta, bool replace) {
    if (!open) return io::fail(io::ErrorKind::InvalidInput, "the file was already finished");
    if (auto f = flush_buffer(); !f) return fail_and_remove(f.error());
    if (auto s = set_final_size(); !s) return fail_and_remove(s.error());
    const mode_t wanted = file_mode(meta, state->umask);
    if (mode != wanted && ::fchmod(file.fd(), wanted) != 0) return fail_and_remove(io::Error::last_os_error());
    if (meta.mtime) {
      const timespec times[2] = {at_second(*meta.mtime), at_second(*meta.mtime)};
      if (::futimens(file.fd(), times) != 0) return fail_and_remove(io::Error::last_os_error());
    }
    // A named file is closed before it is moved into place, so that a
    // failure to write it out never replaces anything; an unnamed one is
    // linked in through its descriptor (local file systems, the only ones
    // that make them, report no errors at the close).
    if (!unnamed)
      if (auto c = file.close(); !c) return fail_and_remove(c.error());
    auto placed = state->move_into_place(target, temp, file.fd(), replace);
    if (!placed) return fail_and_remove(placed.error());
    if (!*placed) {
      remove_temp();
      return {};
    }
    open = false;
    state->remember_written(target);
    if (unnamed) return file.close();
    return {};
  }
};

FileWriter::FileWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileWriter::FileWriter(FileWriter&& o) noexcept = default;
FileWriter::~FileWriter() { abandon(); }

io::Status FileWriter::write(std::span<const std::uint8_t> data) {
  Impl& w = *impl_;
  if (!w.open) return io::fail(io::ErrorKind::InvalidInput, "the file was already finished");
  while (!data.empty()) {
    if (w.used == kWriteBuffer)
      if (auto f = w.flush_buffer(); !f) return f;
    if (w.used == 0 && data.size() >= kWriteBuffer) return io::write_all(w.file, data);
    const std::size_t n = std::min(kWriteBuffer - w.used, data.size());
    std::memcpy(w.buffer.get() + w.used, data.data(), n);
    w.used += n;
    data = data.subspan(n);
  }
  return {};
}

io::Status FileWriter::leave_hole(std::uint64_t n) {
  if (!impl_->open) return io::fail(io::ErrorKind::InvalidInput, "the file was already finished");
  return impl_->leave_hole(n);
}

io::Status FileWriter::commit(const FileMeta& meta) {
  return impl_->finish(meta, impl_->target.policy_ == Overwrite::Replace);
}

io::Status FileWriter::keep_partial() { return impl_->finish({}, false); }

void FileWriter::abandon() {
  if (impl_) impl_->remove_temp();
}

// ---- the destination ------------------------------------------------------------

Destination::Destination(std::unique_ptr<State> state) : state_(std::move(state)) {}
Destination::Destination(Destination&&) noexcept = default;
Destination& Destination::operator=(Destination&&) noexcept = default;
Destination::~Destination() = default;

io::Result<Destination> Destination::open(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return io::fail(io::from_error_code(ec));
  int fd;
  do fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return io::fail(io::Error::last_os_error());
  auto state = std::make_unique<State>();
  state->folder = folder;
  state->root = std::make_shared<const FolderFd>(fd);
  state->umask = current_umask();
  char salt[16];
  std::snprintf(salt, sizeof salt, "%08x", static_cast<unsigned>(std::random_device{}()));
  state->temp_prefix = std::string(".pz-") + salt + "-";
  return Destination(std::move(state));
}

const fs::path& Destination::folder() const { return state_->folder; }

io::Result<std::optional<Target>> Destination::plan(std::string_view name, Overwrite policy, const Job& job) {
  auto parts = entry_components(name);
  if (!parts) return io::fail(parts.error());
  if (parts->empty()) return io::fail(refused(Refusal::NoName, name));
  Target target;
  target.leaf_ = std::move(parts->back());
  parts->pop_back();
  auto folder = state_->folder_of(*parts, true, name);
  if (!folder) return io::fail(folder.error());
  target.folder_ = std::move(*folder);
  target.key_ = parts->empty() ? target.leaf_ : joined(*parts) + "/" + target.leaf_;
  target.path_ = target.key_;
  target.policy_ = policy;
  if (policy == Overwrite::Replace) return target;

  auto taken = occupied(target.folder_->fd(), target.leaf_);
  if (!taken) return io::fail(taken.error());
  if (!*taken) return target;
  if (policy == Overwrite::Skip) return std::nullopt;
  const std::string leaf = target.leaf_;
  if (auto r = state_->take_free_name(target, leaf, &job); !r) return io::fail(r.error());
  return target;
}

bool Destination::will_skip(std::string_view name, Overwrite policy) {
  if (policy != Overwrite::Skip) return false;
  auto parts = entry_components(name);
  if (!parts || parts->empty()) return false;
  const std::string leaf = std::move(parts->back());
  parts->pop_back();
  auto folder = state_->folder_of(*parts, false, name);
  if (!folder) return false;
  auto taken = occupied((*folder)->fd(), leaf);
  return taken && *taken;
}

io::Status Destination::make_folder(std::string_view name) {
  auto parts = entry_components(name);
  if (!parts) return io::fail(parts.error());
  if (auto f = state_->folder_of(*parts, true, name); !f) return io::fail(f.error());
  return {};
}

io::Result<FileWriter> Destination::begin_file(const Target& target) { return begin_file(target, FileMeta{}); }

io::Result<FileWriter> Destination::begin_file(const Target& target, const FileMeta& likely) {
  auto impl = std::make_unique<FileWriter::Impl>();
  impl->state = state_.get();
  impl->target = target;
  const int dir = target.folder_->fd();
  // An unnamed file is made with the bits it will most likely end with,
  // which saves setting them; a named one is the user's alone until then.
  const bool final_bits = state_->umask_applies_for(target.folder_);
  const mode_t mode = final_bits ? file_mode(likely, state_->umask) : 0600;
  int fd = open_unnamed(dir, mode);
  impl->unnamed = fd >= 0;
  if (impl->unnamed && final_bits) impl->mode = mode;
  if (!impl->unnamed) {
    auto temp = state_->make_temp([&](const std::string& name) {
      do fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      while (fd < 0 && errno == EINTR);
      return fd < 0 ? -1 : 0;
    });
    if (!temp) return io::fail(temp.error());
    impl->temp = std::move(*temp);
  }
  impl->file = io::File(fd);
  impl->buffer = state_->spare_buffer ? std::move(state_->spare_buffer)
                                      : std::unique_ptr<std::uint8_t[]>(new std::uint8_t[kWriteBuffer]);
  return FileWriter(std::move(impl));
}

io::Status Destination::write_file(const Target& target, io::Reader& data, const Job& job, const FileMeta& meta,
                                   OnReadError on_read_error) {
  return write_pieces(target, data, nullptr, job, meta, on_read_error);
}

io::Status Destination::write_file(const Target& target, io::HoleReader& data, const Job& job, const FileMeta& meta,
                                   OnReadError on_read_error) {
  return write_pieces(target, data, &data, job, meta, on_read_error);
}

io::Status Destination::write_pieces(const Target& target, io::Reader& data, io::HoleReader* holes, const Job& job,
                                     const FileMeta& meta, OnReadError on_read_error) {
  auto file = begin_file(target, meta);
  if (!file) return io::fail(file.error());
  FileWriter::Impl& w = *file->impl_;
  for (;;) {
    if (auto c = check_cancel(job); !c) return c;  // the writer's destructor drops the file
    if (holes && holes->hole_ahead() > 0) {
      if (auto h = w.leave_hole(holes->hole_ahead()); !h) return h;
      holes->pass_hole();
      continue;
    }
    if (w.used == kWriteBuffer)
      if (auto f = w.flush_buffer(); !f) return f;
    const std::size_t room = std::min(kPiece, kWriteBuffer - w.used);
    auto n = io::read_some(data, std::span(w.buffer.get() + w.used, room));
    if (!n) {
      if (on_read_error == OnReadError::KeepPartial && !n.error().is_cancellation() && !job.is_cancelled())
        (void)file->keep_partial();
      return io::fail(n.error());
    }
    if (*n == 0) break;
    w.used += *n;
  }
  return file->commit(meta);
}

io::Status Destination::make_symlink(const Target& target, std::string_view link_text, const FileMeta& meta,
                                     LinkReach reach) {
  if (link_text.empty()) return io::fail(io::ErrorKind::InvalidData, "symbolic link without a target");
  if (has_control_char(link_text)) return io::fail(refused(Refusal::ControlChar, link_text));
  if (reach == LinkReach::Below) {
    auto folder = entry_components(target.path_);
    if (!folder) return io::fail(folder.error());
    if (!folder->empty()) folder->pop_back();
    auto below = leads_below(state_->root->fd(), *folder, link_text);
    if (!below) return io::fail(below.error());
    if (!*below) return io::fail(refused(Refusal::SymlinkOutside, target.key_));
  }
  const std::string text(link_text);
  const int dir = target.folder_->fd();
  auto temp = state_->make_temp([&](const std::string& name) { return ::symlinkat(text.c_str(), dir, name.c_str()); });
  if (!temp) return io::fail(temp.error());
  if (meta.mtime) {
    // Some file systems keep no times on links; that is no failure.
    const timespec times[2] = {at_second(*meta.mtime), at_second(*meta.mtime)};
    ::utimensat(dir, temp->c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  Target placed = target;
  std::string left = *temp;
  auto moved = state_->move_into_place(placed, left, -1, placed.policy_ == Overwrite::Replace);
  if (!left.empty()) ::unlinkat(dir, left.c_str(), 0);
  if (!moved) return io::fail(moved.error());
  if (*moved) state_->remember_written(placed);
  return {};
}

io::Status Destination::make_hard_link(const Target& target, std::string_view source) {
  auto parts = entry_components(source);
  if (!parts) {
    if (is_refusal(parts.error())) return io::fail(refused(Refusal::LinkOutside, source));
    return io::fail(parts.error());
  }
  if (parts->empty()) return io::fail(refused(Refusal::LinkOutside, source));
  if (auto w = state_->written_as.find(joined(*parts)); w != state_->written_as.end()) {
    parts = entry_components(w->second);
    if (!parts || parts->empty()) return io::fail(refused(Refusal::LinkOutside, source));
  }
  const std::string leaf = std::move(parts->back());
  parts->pop_back();
  auto from = state_->folder_of(*parts, false, source);
  if (!from) return io::fail(from.error());
  const int dir = target.folder_->fd();
  // Without AT_SYMLINK_FOLLOW a source that is a link is linked itself.
  auto temp = state_->make_temp(
      [&](const std::string& name) { return ::linkat((*from)->fd(), leaf.c_str(), dir, name.c_str(), 0); });
  if (!temp) return io::fail(temp.error());
  Target placed = target;
  std::string left = *temp;
  auto moved = state_->move_into_place(placed, left, -1, placed.policy_ == Overwrite::Replace);
  // Renaming a link onto another link of the same file changes nothing and
  // leaves the temporary name: it goes after a success too. It stays only
  // where it holds what was there before.
  if (!left.empty() || (moved && *moved)) ::unlinkat(dir, temp->c_str(), 0);
  if (!moved) return io::fail(moved.error());
  if (*moved) state_->remember_written(placed);
  return {};
}

}  // namespace pz::read
