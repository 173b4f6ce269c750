#include "rar/whole_archive.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "concat.hpp"

namespace pz::rar {

namespace fs = std::filesystem;

namespace {

// Bytes copied between two looks at the cancel flag.
constexpr std::size_t kCopyStep = 8u << 20;
constexpr std::size_t kBufferSize = 1u << 20;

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

// Beside the pieces when their folder allows it, else in the temporary folder.
io::Result<io::File> joined_file_for(const fs::path& first_piece) {
  const fs::path beside = first_piece.has_parent_path() ? first_piece.parent_path() : fs::path(".");
  if (auto file = unnamed_file_in(beside)) return file;
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return io::fail(io::from_error_code(ec));
  return unnamed_file_in(temp);
}

bool kernel_copy_refused(int error) {
  return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EBADF;
}

// Appends the `size` bytes of `in` to `out`: in the kernel while it takes
// them (sharing the blocks where the file system can), else through a buffer.
io::Status append(io::File& in, std::uint64_t size, io::File& out, Job* job, bool& kernel_copy,
                  std::vector<std::uint8_t>& buffer) {
  std::uint64_t left = size;
  while (left > 0) {
    if (job && job->is_cancelled()) return io::fail(io::Error::cancelled());
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyStep));
    std::uint64_t moved = 0;
    if (kernel_copy) {
      const ssize_t n = ::copy_file_range(in.fd(), nullptr, out.fd(), nullptr, step, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && !kernel_copy_refused(errno)) return io::fail(io::Error::last_os_error());
      if (n < 0) {
        kernel_copy = false;
        continue;
      }
      moved = static_cast<std::uint64_t>(n);
    } else {
      if (buffer.empty()) buffer.resize(kBufferSize);
      auto n = io::read_some(in, std::span(buffer).first(std::min(step, buffer.size())));
      if (!n) return io::fail(n.error());
      if (auto w = io::write_all(out, std::span(buffer).first(*n)); !w) return w;
      moved = *n;
    }
    if (moved == 0) break;  // the piece is shorter than when it was measured
    left -= std::min(left, moved);
    if (job) job->add_done(moved);
  }
  return {};
}

}  // namespace

io::Result<WholeArchive> WholeArchive::open(const fs::path& path, Job* job) {
  const auto pieces = concat::volume_parts(path);
  if (!pieces || pieces->size() < 2) return WholeArchive(path, io::File());

  std::vector<std::pair<io::File, std::uint64_t>> inputs;
  std::uint64_t total = 0;
  for (const fs::path& piece : *pieces) {
    auto in = io::File::open_read(piece);
    if (!in) return io::fail(in.error());
    auto size = in->size();
    if (!size) return io::fail(size.error());
    total += *size;
    inputs.emplace_back(std::move(*in), *size);
  }
  auto joined = joined_file_for(pieces->front());
  if (!joined) return io::fail(joined.error());
  if (job) {
    job->set_total(total);
    job->set_done(0);
  }
  bool kernel_copy = true;
  std::vector<std::uint8_t> buffer;
  for (auto& [in, size] : inputs)
    if (auto a = append(in, size, *joined, job, kernel_copy, buffer); !a) return io::fail(a.error());
  if (job) job->set_done(0);
  fs::path through = "/proc/self/fd/" + std::to_string(joined->fd());
  return WholeArchive(std::move(through), std::move(*joined));
}

}  // namespace pz::rar
