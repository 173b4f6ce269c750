/*
 * Serves a folder's packed streams out of one shared input and holds each coder's output to its
 * declared size. PackStreamReader keeps the input's position in SharedInput, so it seeks only when
 * another stream has moved the input. ExactSizeReader counts down the declared size; once the
 * count reaches zero, it asks its inner reader for one byte more to tell an exact end from an
 * overrun.
 */
#include "sevenz/streams.hpp"

#include <algorithm>

namespace pz::sevenz {

io::Result<std::size_t> PackStreamReader::read(std::span<std::uint8_t> buf) {
  if (buf.empty() || pos_ == end_) return 0;
  if (shared_.pos != pos_) {
    // The position is cleared before seeking, so a failed seek leaves it unknown and the next read
    // seeks again.
    shared_.pos = UINT64_MAX;
    auto at = shared_.input.seek(io::SeekFrom::start(pos_));
    if (!at) return at;
    shared_.pos = pos_;
  }
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end_ - pos_));
  auto n = io::read_some(shared_.input, buf.first(want));
  if (!n) {
    // After a failed read the input's position is unknown.
    shared_.pos = UINT64_MAX;
    return n;
  }
  // A zero read before `end_` means the input is shorter than the packed stream's declared range.
  if (*n == 0) return io::fail(io::Error(io::ErrorKind::UnexpectedEof, "the archive ends inside packed data"));
  pos_ += *n;
  shared_.pos = pos_;
  return n;
}

io::Result<std::size_t> ExactSizeReader::read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return 0;
  // Once the count is spent, reads go to at_end. After one clean probe, end_checked_ makes later
  // reads return 0 without asking the coder again.
  if (remaining_ == 0) return at_end();
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), remaining_));
  auto n = inner_->read(buf.first(want));
  if (!n) return n;
  if (*n == 0) return io::fail(io::Error(io::ErrorKind::UnexpectedEof, "decoded data ends before its declared size"));
  remaining_ -= *n;
  return n;
}

io::Result<std::size_t> ExactSizeReader::at_end() {
  // Padding coders are never probed, since AES output may go on with padding that is dropped.
  if (past_ == PastTheEnd::Padding || end_checked_) return 0;
  std::uint8_t more = 0;
  auto n = inner_->read(std::span(&more, 1));
  // A stream cut right after its last byte, without its end mark, has
  // given all that was declared; other errors there are damage.
  if (!n && n.error().kind != io::ErrorKind::UnexpectedEof) return n;
  if (n && *n > 0) return io::fail(io::Error(io::ErrorKind::InvalidData, "decoded data runs past its declared size"));
  end_checked_ = true;
  return 0;
}

io::Status expect_end(io::Reader& data) {
  std::uint8_t more = 0;
  auto n = data.read(std::span(&more, 1));
  if (!n) return io::fail(n.error());
  if (*n > 0) return io::fail(io::Error(io::ErrorKind::InvalidData, "decoded data runs past its declared size"));
  return {};
}

}  // namespace pz::sevenz
