#include "codec/ppmd_common.hpp"

namespace pz::codec::ppmd {

std::uint8_t ByteInput::refill() {
  if (!stopped_) {
    auto n = io::read_some(*input_, buf_);
    if (n && *n > 0) {
      pos_ = buf_.data();
      end_ = pos_ + *n;
      return *pos_++;
    }
    if (!n) error_ = std::move(n.error());
    stopped_ = true;
  }
  return 0;
}

io::Error ByteInput::stop_error() const {
  if (error_) return *error_;
  return io::Error(io::ErrorKind::UnexpectedEof, "unexpected end of PPMd data");
}

}  // namespace pz::codec::ppmd
