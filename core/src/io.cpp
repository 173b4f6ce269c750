#include "io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace pz::io {

namespace {

ErrorKind kind_of_errno(int code) {
  switch (code) {
    case EINTR: return ErrorKind::Interrupted;
    case ENOENT: return ErrorKind::NotFound;
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    case EEXIST: return ErrorKind::AlreadyExists;
    case EINVAL: return ErrorKind::InvalidInput;
    default: return ErrorKind::Other;
  }
}

}  // namespace

Error Error::from_errno(int code) {
  char buf[256];
  const char* msg = strerror_r(code, buf, sizeof buf);  // GNU variant
  return Error(kind_of_errno(code), std::string(msg) + " (os error " + std::to_string(code) + ")", code);
}

Error Error::last_os_error() { return from_errno(errno); }

Error Error::cancelled() { return Error(ErrorKind::Cancelled, "cancelled"); }

Error Error::unexpected_eof() { return Error(ErrorKind::UnexpectedEof, "failed to fill whole buffer"); }

Error from_error_code(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return Error::from_errno(ec.value());
  return Error(ErrorKind::Other, ec.message());
}

// ---- Seek -------------------------------------------------------------------

Result<std::uint64_t> seek_target(const SeekFrom& to, std::uint64_t pos, std::uint64_t len) {
  const auto before_start = [] { return fail(ErrorKind::InvalidInput, "seek before start"); };
  if (to.whence == Whence::Start) {
    if (to.position > kMaxSeekPosition) return before_start();
    return to.position;
  }
  const std::uint64_t base = to.whence == Whence::Current ? pos : len;
  std::uint64_t target = 0;
  if (to.delta >= 0) {
    const auto d = static_cast<std::uint64_t>(to.delta);
    if (base > kMaxSeekPosition || d > kMaxSeekPosition - base) return before_start();
    target = base + d;
  } else {
    // The magnitude of a negative delta, without negating INT64_MIN.
    const std::uint64_t back = static_cast<std::uint64_t>(-(to.delta + 1)) + 1;
    if (back > base) return before_start();
    target = base - back;
    if (target > kMaxSeekPosition) return before_start();
  }
  return target;
}

Status Seek::rewind() {
  auto r = seek(SeekFrom::start(0));
  if (!r) return fail(r.error());
  return {};
}

Result<std::uint64_t> Seek::stream_len() {
  auto here = seek(SeekFrom::current(0));
  if (!here) return here;
  auto end = seek(SeekFrom::end(0));
  if (!end) return end;
  if (*here != *end) {
    auto back = seek(SeekFrom::start(*here));
    if (!back) return back;
  }
  return end;
}

Status WriteSeek::set_len(std::uint64_t) { return fail(ErrorKind::Unsupported, "stream cannot be truncated"); }

Status Seek::seek_relative(std::int64_t off) {
  auto r = seek(SeekFrom::current(off));
  if (!r) return fail(r.error());
  return {};
}

// ---- loops ------------------------------------------------------------------

Result<std::size_t> read_some(Reader& r, std::span<std::uint8_t> buf) {
  for (;;) {
    auto n = r.read(buf);
    if (!n && n.error().is_os_interrupt()) continue;
    return n;
  }
}

Status read_exact(Reader& r, std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = read_some(r, buf);
    if (!n) return fail(n.error());
    if (*n == 0) return fail(Error::unexpected_eof());
    buf = buf.subspan(*n);
  }
  return {};
}

Result<std::size_t> read_full(Reader& r, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = read_some(r, buf.subspan(got));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

Result<std::size_t> read_to_end(Reader& r, std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  // A small first probe keeps empty and tiny streams from allocating much.
  std::size_t chunk = 32;
  for (;;) {
    const std::size_t old = out.size();
    out.resize(old + chunk);
    auto n = read_some(r, std::span(out).subspan(old, chunk));
    if (!n) {
      out.resize(old);
      return fail(n.error());
    }
    out.resize(old + *n);
    if (*n == 0) break;
    chunk = std::min<std::size_t>(std::max(chunk * 2, out.size() - start), 1 << 20);
  }
  return out.size() - start;
}

Result<std::size_t> read_to_string(Reader& r, std::string& out) {
  std::vector<std::uint8_t> bytes;
  auto n = read_to_end(r, bytes);
  if (!n) return n;
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return n;
}

Status write_all(Writer& w, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto n = w.write(data);
    if (!n) {
      if (n.error().is_os_interrupt()) continue;
      return fail(n.error());
    }
    if (*n == 0) return fail(ErrorKind::WriteZero, "failed to write whole buffer");
    data = data.subspan(*n);
  }
  return {};
}

Result<std::uint64_t> copy(Reader& r, Writer& w, std::size_t piece) {
  std::vector<std::uint8_t> buf(piece);
  return copy_with(r, w, buf);
}

Result<std::uint64_t> copy_with(Reader& r, Writer& w, std::span<std::uint8_t> buf) {
  std::uint64_t total = 0;
  for (;;) {
    auto n = read_some(r, buf);
    if (!n) return fail(n.error());
    if (*n == 0) return total;
    auto ok = write_all(w, std::span(buf).first(*n));
    if (!ok) return fail(ok.error());
    total += *n;
  }
}

// ---- File -------------------------------------------------------------------

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
Result<File> open_with(const std::filesystem::path& p, int flags, mode_t mode = 0) {
  for (;;) {
    int fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return File(fd);
    if (errno == EINTR) continue;
    return fail(Error::last_os_error());
  }
}
}  // namespace

Result<File> File::open_read(const std::filesystem::path& p) { return open_with(p, O_RDONLY); }

Result<File> File::create(const std::filesystem::path& p) {
  return open_with(p, O_RDWR | O_CREAT | O_TRUNC, 0666);
}

Result<File> File::create_new(const std::filesystem::path& p) {
  return open_with(p, O_RDWR | O_CREAT | O_EXCL, 0666);
}

Result<std::size_t> File::read(std::span<std::uint8_t> buf) {
  ssize_t n = ::read(fd_, buf.data(), buf.size());
  if (n < 0) return fail(Error::last_os_error());
  return static_cast<std::size_t>(n);
}

Result<std::size_t> File::write(std::span<const std::uint8_t> data) {
  ssize_t n = ::write(fd_, data.data(), data.size());
  if (n < 0) return fail(Error::last_os_error());
  return static_cast<std::size_t>(n);
}

Result<std::uint64_t> File::seek(SeekFrom to) {
  off_t r = -1;
  if (to.whence == Whence::Start) {
    if (to.position > kMaxSeekPosition) return fail(ErrorKind::InvalidInput, "seek before start");
    r = ::lseek(fd_, static_cast<off_t>(to.position), SEEK_SET);
  } else {
    r = ::lseek(fd_, static_cast<off_t>(to.delta), to.whence == Whence::Current ? SEEK_CUR : SEEK_END);
  }
  if (r < 0) return fail(Error::last_os_error());
  return static_cast<std::uint64_t>(r);
}

Status File::sync() {
  if (::fsync(fd_) != 0) return fail(Error::last_os_error());
  return {};
}

Result<std::uint64_t> File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(Error::last_os_error());
  return static_cast<std::uint64_t>(st.st_size);
}

Status File::set_len(std::uint64_t len) {
  if (len > kMaxSeekPosition) return fail(ErrorKind::InvalidInput, "file length out of range");
  if (::ftruncate(fd_, static_cast<off_t>(len)) != 0) return fail(Error::last_os_error());
  return {};
}

Status File::close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return fail(Error::last_os_error());
  return {};
}

Result<std::uint64_t> file_size(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return fail(Error::last_os_error());
  return static_cast<std::uint64_t>(st.st_size);
}

// ---- buffering --------------------------------------------------------------

Result<std::size_t> ReadBuffer::read(Reader& inner, std::span<std::uint8_t> out) {
  if (pos_ == end_ && out.size() >= buf_.size()) return inner.read(out);
  if (pos_ == end_) {
    auto n = inner.read(buf_);
    if (!n) return n;
    pos_ = 0;
    end_ = *n;
  }
  std::size_t take = std::min(out.size(), end_ - pos_);
  std::memcpy(out.data(), buf_.data() + pos_, take);
  pos_ += take;
  return take;
}

BufReader::BufReader(ReaderBox inner, std::size_t capacity) : inner_(std::move(inner)), buf_(capacity) {}

Result<std::size_t> BufReader::read(std::span<std::uint8_t> out) { return buf_.read(*inner_, out); }

BufReadSeek::BufReadSeek(ReadSeekBox inner, std::size_t capacity) : inner_(std::move(inner)), buf_(capacity) {}

Result<std::size_t> BufReadSeek::read(std::span<std::uint8_t> out) { return buf_.read(*inner_, out); }

Result<std::uint64_t> BufReadSeek::seek(SeekFrom to) {
  if (to.whence == Whence::Current) {
    // The inner position is ahead of ours by what is still buffered.
    const auto buffered = static_cast<std::int64_t>(buf_.buffered());
    if (to.delta < INT64_MIN + buffered) return fail(ErrorKind::InvalidInput, "seek before start");
    to.delta -= buffered;
  }
  // A refused seek leaves the inner position, and so the buffer, as it was.
  auto r = inner_->seek(to);
  if (r) buf_.clear();
  return r;
}

// ---- BufWriter ------------------------------------------------------------------

BufWriter::BufWriter(WriterBox inner, std::size_t capacity) : inner_(std::move(inner)) { buf_.reserve(capacity); }

Status BufWriter::flush_buffer() {
  auto ok = write_all(*inner_, buf_);
  buf_.clear();
  return ok;
}

Result<std::size_t> BufWriter::write(std::span<const std::uint8_t> data) {
  if (buf_.size() + data.size() > buf_.capacity()) {
    auto ok = flush_buffer();
    if (!ok) return fail(ok.error());
  }
  if (data.size() >= buf_.capacity()) return inner_->write(data);
  buf_.insert(buf_.end(), data.begin(), data.end());
  return data.size();
}

Status BufWriter::flush() {
  auto ok = flush_buffer();
  if (!ok) return ok;
  return inner_->flush();
}

Result<std::uint64_t> BufWriter::seek(SeekFrom to) {
  auto ok = flush_buffer();
  if (!ok) return fail(ok.error());
  auto* s = seekable(inner_.get());
  if (!s) return fail(ErrorKind::Unsupported, "stream is not seekable");
  return s->seek(to);
}

Result<WriterBox> BufWriter::into_inner() {
  auto ok = flush_buffer();
  if (!ok) return fail(ok.error());
  return std::move(inner_);
}

// ---- memory ---------------------------------------------------------------------

Result<std::size_t> MemReader::read(std::span<std::uint8_t> buf) {
  if (pos_ >= data_.size()) return 0;
  std::size_t take = std::min<std::uint64_t>(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, take);
  pos_ += take;
  return take;
}

Result<std::uint64_t> MemReader::seek(SeekFrom to) {
  auto target = seek_target(to, pos_, data_.size());
  if (target) pos_ = *target;
  return target;
}

Result<std::size_t> VecWriter::write(std::span<const std::uint8_t> data) {
  out_.insert(out_.end(), data.begin(), data.end());
  return data.size();
}

}  // namespace pz::io
