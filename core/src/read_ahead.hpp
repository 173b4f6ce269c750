// A reader that reads the reader below it on a thread of its own, a few
// pieces ahead. Extraction puts it over a decompressor, so that decoding runs
// beside the writing of the files already decoded (as `tar -z` runs the
// decompressor in a process of its own) instead of taking turns with it.
// Without a thread (the system gave none) it reads the reader below itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "io.hpp"

namespace pz {

class ReadAhead final : public io::Reader {
 public:
  // At most `pieces` pieces of up to `piece` bytes are read ahead.
  ReadAhead(io::ReaderBox inner, std::size_t piece, std::size_t pieces);
  // Stops the reading thread (after the read it is in, if any).
  ~ReadAhead() override;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The bytes of the reader below, in order; its error where it failed (the
  // bytes before it first), and the same error on every later read. Reading
  // ahead that runs out of memory fails the same way.
  io::Result<std::size_t> read(std::span<std::uint8_t> buf) override;

 private:
  struct Piece {
    std::vector<std::uint8_t> data;
    std::size_t size = 0;
    std::optional<io::Error> error;  // the reader below failed here
    bool end = false;                // the reader below ended here
  };
  void run();
  // Reads one piece ahead; false when the reading is over.
  bool read_one_piece();

  io::ReaderBox inner_;
  const std::size_t piece_size_, max_pieces_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Piece> ready_;                     // read ahead, oldest first
  std::vector<std::vector<std::uint8_t>> spare_;  // buffers given back
  bool stopping_ = false;
  std::optional<io::Error> failure_;  // the reading thread's own, after the pieces ready
  // The consumer's side.
  Piece current_;
  std::size_t pos_ = 0;
  std::thread thread_;  // last: it starts once the rest is set up; none: reads go straight below
};

}  // namespace pz
