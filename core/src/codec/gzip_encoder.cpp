// gzip writing on every requested thread: one gzip member whose Deflate
// stream is made of independently compressed pieces (the way parallel gzip
// tools make it), compressed by worker threads and written in order.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "codec/deflate_pieces.hpp"
#include "codec/encoders.hpp"
#include "ordered_work.hpp"

namespace pz::codec {
namespace {

// The uncompressed size of one piece. Small pieces keep memory low (a few
// pieces per thread are held at once) at a small cost in ratio.
constexpr std::size_t kGzipPiece = 128 * 1024;
constexpr std::size_t kWindowPerThread = 2;

struct GzipPiece {
  io::Status status;
  ByteBuffer packed;
  std::uint32_t crc = 0;
  std::size_t size = 0;
};

class ParallelGzipEncoder final : public StreamEncoder {
 public:
  ParallelGzipEncoder(io::WriterBox out, int level, std::uint32_t threads)
      : out_(std::move(out)), level_(level), work_(threads, kWindowPerThread * threads + 1) {
    piece_.reserve(kGzipPiece);
  }

  io::Status start() {
    const std::uint8_t extra_flags = level_ == 9 ? 2 : level_ == 1 ? 4 : 0;
    const std::uint8_t header[10] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, extra_flags, 255};
    return io::write_all(*out_, header);
  }

  io::Result<std::size_t> write(std::span<const std::uint8_t> data) override {
    if (finished_) return io::fail(io::ErrorKind::Other, "write after the end of the compressed stream");
    const std::size_t taken = data.size();
    while (!data.empty()) {
      const std::size_t n = std::min(data.size(), kGzipPiece - piece_.size());
      const std::size_t had = piece_.size();
      piece_.resize(had + n);
      std::memcpy(piece_.data() + had, data.data(), n);
      data = data.subspan(n);
      if (piece_.size() == kGzipPiece) {
        if (auto ok = submit(false); !ok) return io::fail(ok.error());
      }
    }
    return taken;
  }

  // Ends the current piece on a byte boundary and writes out everything so far.
  io::Status flush() override {
    if (!finished_ && !piece_.empty()) {
      if (auto ok = submit(false); !ok) return ok;
    }
    if (auto ok = drain(); !ok) return ok;
    return out_->flush();
  }

  CoreStatus finish() override {
    if (!finished_) {
      if (auto ok = submit(true); !ok) return fail(CoreError::from_io(ok.error()));
      if (auto ok = drain(); !ok) return fail(CoreError::from_io(ok.error()));
      std::uint8_t trailer[8];
      for (int i = 0; i < 4; ++i) {
        trailer[i] = static_cast<std::uint8_t>(crc_ >> (8 * i));
        trailer[4 + i] = static_cast<std::uint8_t>(size_ >> (8 * i));
      }
      if (auto ok = io::write_all(*out_, trailer); !ok) return fail(CoreError::from_io(ok.error()));
      finished_ = true;
    }
    if (auto ok = out_->flush(); !ok) return fail(CoreError::from_io(ok.error()));
    return {};
  }

 private:
  io::Status submit(bool last) {
    while (!work_.has_room()) {
      if (auto ok = write_oldest(); !ok) return ok;
    }
    auto data = std::make_shared<ByteBuffer>(std::move(piece_));
    piece_ = ByteBuffer();
    piece_.reserve(kGzipPiece);
    work_.submit([data, last, level = level_] {
      thread_local std::unique_ptr<DeflatePieceCompressor> compressor;
      if (!compressor || compressor->level() != level) compressor = std::make_unique<DeflatePieceCompressor>(level);
      GzipPiece p;
      p.size = data->size();
      p.crc = libdeflate_crc32(0, data->data(), data->size());
      p.status = compressor->compress(*data, last, p.packed);
      return p;
    });
    return {};
  }

  io::Status write_oldest() {
    auto taken = work_.take();
    if (!taken) return io::fail(taken.error());
    GzipPiece& p = *taken;
    if (!p.status) return p.status;
    crc_ = static_cast<std::uint32_t>(crc32_combine64(crc_, p.crc, static_cast<z_off64_t>(p.size)));
    size_ += p.size;
    return io::write_all(*out_, p.packed);
  }

  io::Status drain() {
    while (!work_.empty()) {
      if (auto ok = write_oldest(); !ok) return ok;
    }
    return {};
  }

  io::WriterBox out_;
  int level_;
  ByteBuffer piece_;
  std::uint32_t crc_ = 0;
  std::uint64_t size_ = 0;
  bool finished_ = false;
  OrderedWork<GzipPiece> work_;  // last: its threads stop before the rest goes
};

}  // namespace

io::Result<std::unique_ptr<StreamEncoder>> gzip_encoder(io::WriterBox out, int level, std::uint32_t threads) {
  auto e = std::make_unique<ParallelGzipEncoder>(std::move(out), level, std::max<std::uint32_t>(threads, 1));
  if (auto ok = e->start(); !ok) return io::fail(ok.error());
  return std::unique_ptr<StreamEncoder>(std::move(e));
}

}  // namespace pz::codec
