#include "sevenz/streams.hpp"

#include <algorithm>

namespace pz::sevenz {

io::Result<std::size_t> PackStreamReader::read(std::span<std::uint8_t> buf) {
  if (buf.empty() || pos_ == end_) return 0;
  if (shared_.pos != pos_) {
    shared_.pos = UINT64_MAX;
    auto at = shared_.input.seek(io::SeekFrom::start(pos_));
    if (!at) return at;
    shared_.pos = pos_;
  }
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end_ - pos_));
  auto n = io::read_some(shared_.input, buf.first(want));
  if (!n) {
    shared_.pos = UINT64_MAX;
    return n;
  }
  if (*n == 0) return io::fail(io::Error(io::ErrorKind::UnexpectedEof, "the archive ends inside packed data"));
  pos_ += *n;
  shared_.pos = pos_;
  return n;
}

io::Result<std::size_t> ExactSizeReader::read(std::span<std::uint8_t> buf) {
  if (buf.empty() || remaining_ == 0) return 0;
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), remaining_));
  auto n = inner_->read(buf.first(want));
  if (!n) return n;
  if (*n == 0) return io::fail(io::Error(io::ErrorKind::UnexpectedEof, "decoded data ends before its declared size"));
  remaining_ -= *n;
  return n;
}

}  // namespace pz::sevenz
