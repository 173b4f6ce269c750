// A PPMd model driven as a stream: decodes a known number of symbols into the
// caller's buffer. Shared by variants H and I; the model type brings its range
// decoder and reads its input through the ByteInput given to it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "codec/ppmd_common.hpp"
#include "io.hpp"

namespace pz::codec::ppmd {

inline io::Error damaged() { return io::Error(io::ErrorKind::InvalidData, "corrupt PPMd data"); }

// Model needs: bool start_decoder(), int decode_symbol() (-1 for the end
// mark, -2 for damage), bool finished_cleanly().
template <class Model>
class SymbolStream final : public io::Reader {
 public:
  // With `check_end`, the range decoder must end with a clean code after the
  // last symbol (7z streams carry no end mark).
  template <class... ModelArgs>
  SymbolStream(io::ReaderBox input, std::uint64_t size, bool check_end, ModelArgs&&... model_args)
      : in_(std::move(input)), model_(in_, std::forward<ModelArgs>(model_args)...), left_(size), check_end_(check_end) {}

  io::Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (error_) return io::fail(*error_);
    if (out.empty()) return 0;
    if (!started_) {
      if (left_ == 0) return 0;
      started_ = true;
      const bool ok = model_.start_decoder();
      if (in_.stopped()) return stop(in_.stop_error());
      if (!ok) return stop(damaged());
    }
    if (left_ == 0) {
      if (check_end_ && !model_.finished_cleanly()) return stop(damaged());
      return 0;
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
    std::uint8_t* dst = out.data();
    std::size_t n = 0;
    while (n < want) {
      const int symbol = model_.decode_symbol();
      if (in_.stopped()) [[unlikely]] {
        error_ = in_.stop_error();
        break;
      }
      if (symbol < 0) [[unlikely]] {
        error_ = symbol == -1 ? io::Error(io::ErrorKind::InvalidData, "PPMd data ends before its declared size")
                              : damaged();
        break;
      }
      dst[n++] = static_cast<std::uint8_t>(symbol);
    }
    left_ -= n;
    if (n == 0 && error_) return io::fail(*error_);
    return n;
  }

 private:
  io::Result<std::size_t> stop(io::Error e) {
    error_ = e;
    return io::fail(std::move(e));
  }

  ByteInput in_;
  Model model_;
  std::uint64_t left_;
  bool check_end_;
  bool started_ = false;
  std::optional<io::Error> error_;
};

// Drives `decoder` until `out` is full and then to its end.
inline io::Status decode_all(io::Reader& decoder, std::span<std::uint8_t> out) {
  auto n = io::read_full(decoder, out);
  if (!n) return io::fail(n.error());
  if (*n != out.size()) return io::fail(io::ErrorKind::UnexpectedEof, "unexpected end of PPMd data");
  std::uint8_t extra;
  if (auto end = decoder.read(std::span(&extra, 1)); !end) return io::fail(end.error());
  return {};
}

}  // namespace pz::codec::ppmd
