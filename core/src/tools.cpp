// Split and join: cutting a file into numbered parts beside it, and putting
// such a set back together.
#include "tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "concat.hpp"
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

io::Result<io::BufWriter> create_output(const fs::path& path) {
  auto file = io::File::create(path);
  if (!file) return io::fail(file.error());
  return io::BufWriter(std::make_unique<io::File>(std::move(*file)), kBufferSize);
}

// The first free name beside `taken`: the number goes before the extension
// (backup.zip -> backup (2).zip, notes -> notes (2)).
fs::path free_name(const fs::path& taken) {
  const fs::path folder = write::parent_of(taken).value_or(fs::path("."));
  const std::string name = write::last_normal_name(taken).value_or(taken.filename().native());
  const auto parts = write::split_extension(name);
  const std::string extension = parts.extension ? "." + *parts.extension : std::string();
  for (std::uint64_t n = 2;; ++n) {
    fs::path candidate = folder / (parts.stem + " (" + std::to_string(n) + ")" + extension);
    if (!write::exists_following_links(candidate)) return candidate;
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
  const std::string stem = write::lossy_utf8(path.native());

  std::vector<std::uint8_t> buffer;
  buffer.reserve(kBufferSize);
  std::vector<fs::path> parts;
  const auto remove_all = [&](const fs::path& current) {
    for (const auto& p : parts) remove_quietly(p);
    remove_quietly(current);
  };
  for (std::uint64_t i = 1;; ++i) {
    const fs::path part = concat::part_name(stem, i, width);
    job->set_current(part.filename().native());
    auto file = io::File::create(part);
    if (!file) return fail(CoreError::from_io(file.error()));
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

  fs::path output = concat::joined_name(parts->front());
  if (write::exists_following_links(output)) output = free_name(output);
  job->set_current(output.filename().native());

  auto out = create_output(output);
  if (!out) return fail(CoreError::from_io(out.error()));
  CountingWriter counted(*out, *job);
  auto copied = io::copy(*input, counted, kPiece);
  io::Status done = copied ? out->flush() : io::Status(std::unexpected(copied.error()));
  if (!done) {
    remove_quietly(output);
    return fail(CoreError::from_io(done.error()));
  }
  return output;
}

}  // namespace pz::tools
