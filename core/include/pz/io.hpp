// The engine's input/output basics: error values, stream interfaces, files
// and the loops that drive streams (exact reads, copies, ...).
//
// Failures are values: every operation returns io::Result<T>.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pz::io {

enum class ErrorKind {
  Interrupted,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  Unsupported,
  WriteZero,
  // The job's cancel flag was set: the one sign of a cancellation, whatever
  // any text says.
  Cancelled,
  // Encrypted data whose authentication code does not match, after the
  // password passed its verification value: the data is damaged. (A wrong
  // password is told by the verification value, not by this code.)
  AuthenticationFailed,
  Other,
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string text;  // the layer's own words: the only text searched for words
  int os_code = 0;   // errno when the operating system reported it, else 0
  // The name or path the error is about, as the archive or the user gave it;
  // shown after the text, never searched for words.
  std::string subject;

  Error() = default;
  Error(ErrorKind k, std::string t, int code = 0) : kind(k), text(std::move(t)), os_code(code) {}

  // The system's message for `code` followed by " (os error N)".
  static Error from_errno(int code);
  // Same, for the current errno.
  static Error last_os_error();
  // The job cancellation error: the Cancelled kind, text "cancelled".
  static Error cancelled();
  static Error unexpected_eof();  // "failed to fill whole buffer"

  bool is_cancellation() const { return kind == ErrorKind::Cancelled; }
  // An interruption that the system reported (EINTR): the only error that
  // read/write loops retry.
  bool is_os_interrupt() const { return os_code == EINTR; }

  Error with_subject(std::string s) && {
    subject = std::move(s);
    return std::move(*this);
  }
  // The text, then ": " and the subject when there is one.
  std::string message() const { return subject.empty() ? text : text + ": " + subject; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> fail(ErrorKind k, std::string text) {
  return std::unexpected(Error(k, std::move(text)));
}

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes; 0 means end of stream (or an empty buffer).
  virtual Result<std::size_t> read(std::span<std::uint8_t> buf) = 0;
};

// A reader of data that can hold holes, as a sparse file's: runs of zeros
// that read() hands out like any other bytes, and that a consumer able to
// leave a hole (a file on disk, a check of the stored data) can pass over.
class HoleReader : public Reader {
 public:
  // The bytes of hole that begin at the current position: 0 where data or
  // the end comes next.
  virtual std::uint64_t hole_ahead() const = 0;
  // Moves the position past those bytes.
  virtual void pass_hole() = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes some of `data`; returns how many bytes were taken.
  virtual Result<std::size_t> write(std::span<const std::uint8_t> data) = 0;
  virtual Status flush() { return {}; }
};

enum class Whence { Start, Current, End };

// Where a seek goes: a position from the start, or a signed distance from
// the current position or the end. The two are kept apart so that no
// position passes through a signed type.
struct SeekFrom {
  Whence whence = Whence::Start;
  std::uint64_t position = 0;  // Start
  std::int64_t delta = 0;      // Current, End
  static SeekFrom start(std::uint64_t pos) { return {Whence::Start, pos, 0}; }
  static SeekFrom current(std::int64_t d) { return {Whence::Current, 0, d}; }
  static SeekFrom end(std::int64_t d) { return {Whence::End, 0, d}; }
};

// The largest position a stream can seek to (the system's file offsets are
// signed 64-bit numbers).
inline constexpr std::uint64_t kMaxSeekPosition = INT64_MAX;

// The position that `to` names in a stream at `pos` of `len` bytes, without
// wrapping: fails with "seek before start" (InvalidInput) when it would be
// negative or beyond kMaxSeekPosition. A position beyond `len` is allowed.
Result<std::uint64_t> seek_target(const SeekFrom& to, std::uint64_t pos, std::uint64_t len);

class Seek {
 public:
  virtual ~Seek() = default;
  // Moves the position; returns the new position from the start.
  virtual Result<std::uint64_t> seek(SeekFrom to) = 0;

  Status rewind();
  Result<std::uint64_t> stream_position() { return seek(SeekFrom::current(0)); }
  Result<std::uint64_t> stream_len();
  Status seek_relative(std::int64_t off);
};

class ReadSeek : public Reader, public Seek {};
class WriteSeek : public Writer, public Seek {
 public:
  // Cuts the stream (or lengthens it) to `len` bytes; not every stream can.
  virtual Status set_len(std::uint64_t len);
};

// The seekable side of a stream known only by one of its bases, or null.
// (A File has Seek twice, through ReadSeek and WriteSeek, so a plain cast to
// Seek* would fail for it.)
template <class Stream>
Seek* seekable(Stream* s) {
  if (auto* rs = dynamic_cast<ReadSeek*>(s)) return rs;
  if (auto* ws = dynamic_cast<WriteSeek*>(s)) return ws;
  return dynamic_cast<Seek*>(s);
}

using ReaderBox = std::unique_ptr<Reader>;
using ReadSeekBox = std::unique_ptr<ReadSeek>;
using WriterBox = std::unique_ptr<Writer>;

// ---- loops over streams ---------------------------------------------------
// Each retries only interruptions reported by the system; the cancellation
// error and every other error end the loop and are passed up unchanged.

// One read that retries system interruptions.
Result<std::size_t> read_some(Reader& r, std::span<std::uint8_t> buf);
// Fills `buf` completely or fails with "failed to fill whole buffer".
Status read_exact(Reader& r, std::span<std::uint8_t> buf);
// Appends everything up to the end of the stream; returns the count appended.
Result<std::size_t> read_to_end(Reader& r, std::vector<std::uint8_t>& out);
Result<std::size_t> read_to_string(Reader& r, std::string& out);
// Reads until `buf` is full or the stream ends; returns the count.
Result<std::size_t> read_full(Reader& r, std::span<std::uint8_t> buf);
Status write_all(Writer& w, std::span<const std::uint8_t> data);
inline Status write_all(Writer& w, std::string_view s) {
  return write_all(w, std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}
// Copies until the end of `r` in pieces of `piece` bytes; returns bytes copied.
Result<std::uint64_t> copy(Reader& r, Writer& w, std::size_t piece = 8192);
// The same through a buffer the caller owns (and may reuse): one read per piece.
Result<std::uint64_t> copy_with(Reader& r, Writer& w, std::span<std::uint8_t> buf);

// ---- files ------------------------------------------------------------------

class File final : public ReadSeek, public WriteSeek {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  static Result<File> open_read(const std::filesystem::path& p);
  // Created if missing, emptied if present, mode 0666 before the umask.
  static Result<File> create(const std::filesystem::path& p);
  // Fails with AlreadyExists when the path exists.
  static Result<File> create_new(const std::filesystem::path& p);

  Result<std::size_t> read(std::span<std::uint8_t> buf) override;
  Result<std::size_t> write(std::span<const std::uint8_t> data) override;
  Result<std::uint64_t> seek(SeekFrom to) override;
  Status sync();
  Result<std::uint64_t> size() const;
  Status set_len(std::uint64_t len) override;
  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  Status close();

 private:
  int fd_ = -1;
};

// Path helpers --------------------------------------------------------------

// Size of the file at `p` following links, or the system's error.
Result<std::uint64_t> file_size(const std::filesystem::path& p);
// The system error from a std::error_code, in the engine's text form.
Error from_error_code(const std::error_code& ec);

}  // namespace pz::io
