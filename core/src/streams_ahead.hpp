// Streams read one after another on a thread of their own, ahead of the one
// thread that takes them in turn. The 7z extraction reads the folders of an
// archive through it: their decoding runs beside the writing of the files
// already decoded instead of taking turns with it, and the next folder starts
// decoding while the last files of the one before are still being written.
//
// The taker reads from each stream exactly what reading the stream itself
// would give it: the same bytes, and an error at the same place, which the
// stream then gives for good (a stream is not read past its first error;
// the reading goes on with the next stream, unless the error is the job's
// cancellation). Each stream is read up to the bytes the taker will want of
// it and, where the taker will ask whether the stream ends there, by one
// read of a byte more.
//
// Memory stays within a bound of pieces read ahead, whatever the sizes of the
// streams: a large stream goes through in pieces. The stream after the one
// being read may be opened early and read by one piece (that starts its
// decoders), so that it is under way when its turn comes.
//
// The job's cancel flag is tested by both threads: by the reading thread
// before each piece, and by the taker while it waits for one. Without a
// thread (the system gave none) each stream is opened and read by the taker,
// as it would be without this.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "io.hpp"
#include "job.hpp"

namespace pz {

class StreamsAhead {
 public:
  struct Stream {
    std::uint64_t bytes = 0;  // the most the taker reads of it
    bool probe_end = false;   // after those bytes the taker reads once more to learn that it ends there
    bool open_early = false;  // it may be opened, and its first piece read, while the one before is read
  };
  // Opens stream `k`, on the reading thread; null when it cannot be opened
  // (the caller keeps why). Streams are opened in order, and none after one
  // that cannot be.
  using Open = std::function<io::ReaderBox(std::size_t k)>;

  static constexpr std::size_t kPiece = 64 << 10;  // as the taker reads
  static constexpr std::size_t kDefaultBound = 8 << 20;

  // `bound`: the most bytes of pieces read ahead and not yet taken (two
  // pieces at least).
  StreamsAhead(std::vector<Stream> streams, Open open, const Job& job, std::size_t bound = kDefaultBound);
  // Stops the reading thread after the read it is in.
  ~StreamsAhead();
  StreamsAhead(const StreamsAhead&) = delete;
  StreamsAhead& operator=(const StreamsAhead&) = delete;

  // The reader of the next stream, in order; null when that stream could not
  // be opened. A reader is dropped before the next call, and before this.
  io::ReaderBox next();

  // The most bytes of pieces that were held at once.
  std::uint64_t peak_held() const;

 private:
  class Taken;
  struct Item {
    enum Kind { Opened, NotOpened, Data, Error, End } kind = Data;
    std::size_t stream = 0;
    std::vector<std::uint8_t> bytes;
    std::size_t size = 0;
    std::optional<io::Error> error;

    static Item marker(Kind kind, std::size_t stream) {
      Item item;
      item.kind = kind;
      item.stream = stream;
      return item;
    }
    static Item failure(std::size_t stream, io::Error e) {
      Item item = marker(Error, stream);
      item.error = std::move(e);
      return item;
    }
  };
  struct Early {
    std::size_t stream = 0;
    io::ReaderBox reader;
    std::optional<Item> first;
  };

  void run();
  // Reads stream k ahead; false when nothing more is to be read after it.
  bool read_stream(std::size_t k);
  // One read of `reader` into a piece of at most `want` bytes.
  Item read_piece(std::size_t k, io::Reader& reader, std::size_t want);
  void open_early(std::size_t k);
  void push(Item item);
  // Waits for room for a piece; false when stopping.
  bool wait_for_room();
  std::vector<std::uint8_t> spare_buffer();
  void recycle(std::vector<std::uint8_t> buffer);
  void keep_spare(std::vector<std::uint8_t> buffer);  // with the lock held
  // The taker's side: the next item of stream k (`used` is the buffer of the
  // one before), or the cancellation that ends the waiting.
  io::Result<Item> take(std::size_t k, std::vector<std::uint8_t> used);

  const std::vector<Stream> streams_;
  const Open open_;
  const Job& job_;
  const std::size_t bound_;
  std::optional<Early> early_;  // the reading thread's own

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> ready_;
  std::vector<std::vector<std::uint8_t>> spare_;
  std::uint64_t queued_ = 0;      // bytes of the pieces in ready_
  std::uint64_t early_held_ = 0;  // bytes of a piece read early
  std::uint64_t peak_held_ = 0;
  bool stopping_ = false;  // the taker is gone
  bool finished_ = false;  // the reading thread has read all it will

  std::size_t next_stream_ = 0;  // the taker's own
  std::thread thread_;           // last: it starts once the rest is set up; none: the taker reads itself
};

}  // namespace pz
