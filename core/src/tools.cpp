// Split and join: cutting a file into numbered parts beside it, and putting
// such a set back together.
#include "pz/tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "concat.hpp"
#include "write/new_file.hpp"
#include "write/path_text.hpp"

namespace pz::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBufferSize = 1 << 20;
constexpr std::size_t kPiece = 8192;
constexpr std::uint64_t kMinPartSize = 1024;

std::size_t decimal_digits(std::uint64_t n) {
  std::size_t digits = 1;
  while (n >= 10) n /= 10, ++digits;
  return digits;
}

void remove_quietly(const fs::path& p) { ::unlink(p.c_str()); }

// A part file behind a write buffer that is shared by all the parts of one
// split, so that a set of many small parts does not allocate a buffer each.
class PartWriter final : public io::Writer {
 public:
  PartWriter(io::File file, std::vector<std::uint8_t>& buffer) : file_(std::move(file)), buf_(buffer) { buf_.clear(); }

  io::Result<std::size_t> write(std::span<const std::uint8_t> data) override {
    if (buf_.size() + data.size() > buf_.capacity()) {
      if (auto ok = flush(); !ok) return io::fail(ok.error());
    }
    if (data.size() >= buf_.capacity()) return file_.write(data);
    buf_.insert(buf_.end(), data.begin(), data.end());
    return data.size();
  }

  io::Status flush() override {
    auto ok = io::write_all(file_, buf_);
    buf_.clear();
    return ok;
  }

 private:
  io::File file_;
  std::vector<std::uint8_t>& buf_;
};

// Whether anything is at `p`, a link that points nowhere included.
bool anything_at(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// The stem of the parts: the input's path, or the first numbered name beside
// it (movie.mkv -> movie (2).mkv) for which parts 1 to count + 1 are all
// free, so that no part of an older set is overwritten or read as part of
// the new one.
io::Result<std::string> free_set_stem(const fs::path& input, std::uint64_t count, std::size_t width,
                                      const Job& job) {
  for (std::uint64_t n = 1;; ++n) {
    const std::string stem = write::lossy_utf8((n == 1 ? input : write::numbered_name(input, n)).native());
    bool free = true;
    for (std::uint64_t i = 1; free && i <= count + 1; ++i) free = !anything_at(concat::part_name(stem, i, width));
    if (free) return stem;
    if (auto ok = check_cancel(job); !ok) return io::fail(ok.error());
  }
}

// A writer that checks for cancellation before each write and counts what
// it wrote into `done`.
class CountingWriter final : public io::Writer {
 public:
  CountingWriter(io::Writer& inner, Job& job) : inner_(inner), job_(job) {}
  io::Result<std::size_t> write(std::span<const std::uint8_t> data) override {
    if (auto ok = check_cancel(job_); !ok) return io::fail(ok.error());
    if (auto ok = io::write_all(inner_, data); !ok) return io::fail(ok.error());
    job_.add_done(data.size());
    return data.size();
  }

 private:
  io::Writer& inner_;
  Job& job_;
};

}  // namespace

CoreResult<std::vector<fs::path>> split(const fs::path& path, std::uint64_t part_size, const JobRef& job) {
  if (part_size < kMinPartSize) return fail(CoreError::other("Part size is too small"));
  auto size = io::file_size(path);
  if (!size) return fail(CoreError::from_io(size.error()));
  job->set_total(*size);

  auto file = io::File::open_read(path);
  if (!file) return fail(CoreError::from_io(file.error()));
  Counting input(std::make_unique<io::BufReader>(std::make_unique<io::File>(std::move(*file)), kBufferSize), job);

  const std::uint64_t count = *size == 0 ? 1 : *size / part_size + (*size % part_size ? 1 : 0);
  const std::size_t width = std::max<std::size_t>(3, decimal_digits(count));
  auto stem = free_set_stem(path, count, width, *job);
  if (!stem) return fail(CoreError::from_io(stem.error()));

  std::vector<std::uint8_t> buffer;
  buffer.reserve(kBufferSize);
  std::vector<fs::path> parts;
  const auto remove_all = [&](const fs::path& current) {
    for (const auto& p : parts) remove_quietly(p);
    remove_quietly(current);
  };
  for (std::uint64_t i = 1;; ++i) {
    const fs::path part = concat::part_name(*stem, i, width);
    job->set_current(part.filename().native());
    auto file = io::File::create_new(part);
    if (!file && i == 1 && file.error().kind == io::ErrorKind::AlreadyExists) {
      // Another split chose the same set at the same moment and made its
      // first part first: the set is its own, and this one looks again.
      stem = free_set_stem(path, count, width, *job);
      if (!stem) return fail(CoreError::from_io(stem.error()));
      --i;
      continue;
    }
    if (!file) {
      // Something took the name after the set was chosen (or the input grew
      // past it). That file is not ours and would join with the parts made
      // so far as if it belonged to them: those parts go.
      if (file.error().kind == io::ErrorKind::AlreadyExists)
        for (const auto& p : parts) remove_quietly(p);
      return fail(CoreError::from_io(file.error()));
    }
    PartWriter out(std::move(*file), buffer);
    Limited limited(input, part_size);
    auto copied = io::copy(limited, out, kPiece);
    if (!copied) {
      remove_all(part);
      return fail(CoreError::from_io(copied.error()));
    }
    if (auto ok = out.flush(); !ok) return fail(CoreError::from_io(ok.error()));
    if (*copied == 0 && i > 1) {
      if (::unlink(part.c_str()) != 0) return fail(CoreError::from_io(io::Error::last_os_error()));
      break;
    }
    parts.push_back(part);
    if (*copied < part_size) break;
  }
  return parts;
}

CoreResult<fs::path> join(const fs::path& path, const JobRef& job) {
  auto parts = concat::volume_parts(path);
  if (!parts) return fail(CoreError::other("Pick the .001 file of a split set"));
  auto input = concat::ConcatReader::open(*parts);
  if (!input) return fail(CoreError::from_io(input.error()));
  job->set_total(input->len());

  auto created = write::create_new_file(concat::joined_name(parts->front()), *job);
  if (!created) return fail(CoreError::from_io(created.error()));
  const fs::path output = created->path;
  job->set_current(output.filename().native());

  io::BufWriter out(std::make_unique<io::File>(std::move(created->file)), kBufferSize);
  CountingWriter counted(out, *job);
  auto copied = io::copy(*input, counted, kPiece);
  io::Status done = copied ? out.flush() : io::Status(std::unexpected(copied.error()));
  if (!done) {
    remove_quietly(output);
    return fail(CoreError::from_io(done.error()));
  }
  return output;
}

}  // namespace pz::tools
