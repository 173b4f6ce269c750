#include "rar/piece_join.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

namespace pz::rar {

namespace fs = std::filesystem;

namespace {

// Bytes copied between two looks at the cancel flag.
constexpr std::size_t kCopyStep = 8u << 20;
constexpr std::size_t kBufferSize = 1u << 20;
// The largest file that a FAT file system holds.
constexpr std::uint64_t kFatFileLimit = 0xFFFF'FFFFu;

PieceStamp stamp_of(const struct stat& st) {
  return PieceStamp{st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec,
                    st.st_mtim.tv_nsec};
}

struct Piece {
  io::File file;
  std::uint64_t size = 0;
};

io::Result<std::vector<Piece>> open_pieces(const std::vector<fs::path>& paths) {
  std::vector<Piece> pieces;
  for (const fs::path& path : paths) {
    auto file = io::File::open_read(path);
    if (!file) return io::fail(file.error());
    auto size = file->size();
    if (!size) return io::fail(size.error());
    pieces.push_back(Piece{std::move(*file), *size});
  }
  return pieces;
}

// An unnamed file for reading and writing in `folder`; where the folder's
// file system makes no unnamed files, a named one removed at once.
io::Result<io::File> unnamed_file_in(const fs::path& folder) {
  int fd;
  do fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd >= 0) return io::File(fd);
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return io::fail(io::Error::last_os_error());
  std::string pattern = (folder / ".pz-join-XXXXXX").native();
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return io::fail(io::Error::last_os_error());
  ::unlink(pattern.c_str());
  return io::File(fd);
}

// Beside the pieces, then the temporary folder when it is another folder.
std::vector<fs::path> places_for(const fs::path& first_piece) {
  std::vector<fs::path> places{first_piece.has_parent_path() ? first_piece.parent_path() : fs::path(".")};
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (!ec && !fs::equivalent(places.front(), temp, ec)) places.push_back(temp);
  return places;
}

// Whether the file system that holds `file` can take `size` bytes more for
// it: free room that an unprivileged user may take, and a largest file (4 GiB
// on FAT) at least that large. What cannot be asked is left to the copy.
bool has_room(const io::File& file, std::uint64_t size) {
  struct statvfs room;
  if (::fstatvfs(file.fd(), &room) == 0 && room.f_frsize != 0) {
    const std::uint64_t blocks = (size + room.f_frsize - 1) / room.f_frsize;
    if (room.f_bavail < blocks) return false;
  }
  struct statfs system;
  if (::fstatfs(file.fd(), &system) == 0 && system.f_type == MSDOS_SUPER_MAGIC && size > kFatFileLimit) return false;
  return true;
}

// An error that says the place cannot hold the file: full, over the user's
// quota, or a file larger than its file system holds.
bool out_of_room(const io::Error& e) { return e.os_code == ENOSPC || e.os_code == EDQUOT || e.os_code == EFBIG; }

bool kernel_copy_refused(int error) {
  return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EBADF;
}

// Appends a piece to `out`: in the kernel while it takes it (sharing the
// blocks where the file system can), else through a buffer. The piece is read
// from its start whatever its file's position, so that a second place can
// be tried with the same pieces.
io::Status append(const Piece& piece, io::File& out, Job* job, bool& kernel_copy, std::vector<std::uint8_t>& buffer) {
  loff_t at = 0;
  while (static_cast<std::uint64_t>(at) < piece.size) {
    if (job && job->is_cancelled()) return io::fail(io::Error::cancelled());
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size - at, kCopyStep));
    ssize_t moved;
    if (kernel_copy) {
      moved = ::copy_file_range(piece.file.fd(), &at, out.fd(), nullptr, step, 0);
      if (moved < 0 && errno == EINTR) continue;
      if (moved < 0 && kernel_copy_refused(errno)) {
        kernel_copy = false;
        continue;
      }
      if (moved < 0) return io::fail(io::Error::last_os_error());
    } else {
      if (buffer.empty()) buffer.resize(kBufferSize);
      moved = ::pread(piece.file.fd(), buffer.data(), std::min(step, buffer.size()), at);
      if (moved < 0 && errno == EINTR) continue;
      if (moved < 0) return io::fail(io::Error::last_os_error());
      if (auto w = io::write_all(out, std::span(buffer).first(static_cast<std::size_t>(moved))); !w) return w;
      at += moved;
    }
    if (moved == 0) break;  // the piece is shorter than when it was measured
    if (job) job->add_done(static_cast<std::uint64_t>(moved));
  }
  return {};
}

io::Status copy_pieces(const std::vector<Piece>& pieces, std::uint64_t total, io::File& out, Job* job) {
  if (job) {
    job->set_total(total);
    job->set_done(0);
  }
  bool kernel_copy = true;
  std::vector<std::uint8_t> buffer;
  for (const Piece& piece : pieces)
    if (auto a = append(piece, out, job, kernel_copy, buffer); !a) return a;
  if (job) job->set_done(0);
  return {};
}

// A size as a person reads it: MiB below 1 GiB, else GiB to a tenth; rounded up.
std::string room_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1u << 20, kGiB = 1u << 30;
  if (bytes < kGiB) return std::to_string(std::max<std::uint64_t>(1, (bytes + kMiB - 1) / kMiB)) + " MiB";
  const std::uint64_t tenths = (bytes * 10 + kGiB - 1) / kGiB;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " GiB";
}

}  // namespace

io::Result<SetStamp> stamp_pieces(const std::vector<fs::path>& pieces) {
  SetStamp stamps;
  for (const fs::path& piece : pieces) {
    struct stat st;
    if (::stat(piece.c_str(), &st) != 0) return io::fail(io::Error::last_os_error());
    stamps.push_back(stamp_of(st));
  }
  return stamps;
}

io::Error no_room_to_join(std::uint64_t size) {
  return io::Error(io::ErrorKind::Other,
                   "Reading this archive needs " + room_text(size) +
                       " of free space: its pieces are joined into one file, beside them or in the temporary folder",
                   ENOSPC);
}

JoinedCopy::JoinedCopy(io::File file)
    : file_(std::move(file)), path_("/proc/self/fd/" + std::to_string(file_.fd())) {}

io::Result<JoinedCopy> JoinedCopy::join(const std::vector<fs::path>& paths, Job* job) {
  auto pieces = open_pieces(paths);
  if (!pieces) return io::fail(pieces.error());
  std::uint64_t total = 0;
  for (const Piece& piece : *pieces) total += piece.size;

  bool short_of_room = false;
  std::optional<io::Error> refused;  // the last place's reason, when it was not room
  for (const fs::path& place : places_for(paths.front())) {
    auto file = unnamed_file_in(place);
    if (!file) {
      short_of_room = short_of_room || out_of_room(file.error());
      refused = file.error();
      continue;
    }
    if (!has_room(*file, total)) {
      short_of_room = true;
      continue;
    }
    auto copied = copy_pieces(*pieces, total, *file, job);
    if (copied) return JoinedCopy(std::move(*file));
    if (!out_of_room(copied.error())) return io::fail(copied.error());
    // The place filled up while the copy was written (or its file system
    // holds no file this large): the unnamed file goes, and its room with it.
    short_of_room = true;
  }
  if (job) job->set_done(0);
  if (short_of_room || !refused) return io::fail(no_room_to_join(total));
  return io::fail(*refused);
}

}  // namespace pz::rar
