// Streams read ahead on a thread of their own: the taker reads what reading
// each stream itself gives, memory stays within the bound, the next stream is
// opened early only where allowed, and a cancel ends both sides.
#include "streams_ahead.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>

#include "helper_threads.hpp"
#include "test_support.hpp"

namespace pz {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The byte at `pos` of a pattern stream.
std::uint8_t pattern_byte(std::uint64_t pos) { return static_cast<std::uint8_t>((pos * 131) ^ (pos >> 11)); }

// `size` bytes of the pattern; each read started is noted in `log` as `name`.
class PatternReader final : public io::Reader {
 public:
  PatternReader(std::uint64_t size, std::string name = {}, std::vector<std::string>* log = nullptr)
      : size_(size), name_(std::move(name)), log_(log) {}
  io::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (log_) log_->push_back("read " + name_);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size_ - pos_));
    for (std::size_t i = 0; i < n; ++i) buf[i] = pattern_byte(pos_ + i);
    pos_ += n;
    return n;
  }

 private:
  std::uint64_t size_, pos_ = 0;
  std::string name_;
  std::vector<std::string>* log_;
};

// Gives its script one step a read: bytes (cut to the buffer, the rest kept
// for the next read) or an error; past the script, its last step again.
class ScriptedReader final : public io::Reader {
 public:
  struct Step {
    std::string bytes;
    std::optional<io::Error> error;
  };
  explicit ScriptedReader(std::vector<Step> script) : script_(std::move(script)) {}
  io::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    Step& s = script_[std::min(at_, script_.size() - 1)];
    if (s.error) {
      ++at_;
      return io::fail(*s.error);
    }
    const std::size_t n = std::min(buf.size(), s.bytes.size());
    std::memcpy(buf.data(), s.bytes.data(), n);
    s.bytes.erase(0, n);
    if (s.bytes.empty()) ++at_;
    return n;
  }

 private:
  std::vector<Step> script_;
  std::size_t at_ = 0;
};

// What a taker reads from `r` as a 7z walk does: up to `bytes`, in reads of
// `piece`, no further than an error; then, with `probe_end`, one read of a
// byte. Each result as a line.
std::string transcript(io::Reader& r, std::uint64_t bytes, bool probe_end, std::size_t piece = 70000) {
  std::string out;
  std::uint64_t got = 0;
  Bytes buf(piece);
  while (got < bytes) {
    auto n = r.read(std::span(buf).first(static_cast<std::size_t>(std::min<std::uint64_t>(piece, bytes - got))));
    if (!n) return out + "error " + n.error().message() + "\n";
    if (*n == 0) return out + "end\n";
    for (std::size_t i = 0; i < *n; ++i) out += static_cast<char>(buf[i]);
    got += *n;
  }
  if (probe_end) {
    auto n = r.read(std::span(buf).first(1));
    out += !n ? "probe error " + n.error().message() : "probe " + std::to_string(*n);
  }
  return out;
}

const io::Error kDamaged(io::ErrorKind::InvalidData, "damaged");
const io::Error kCut(io::ErrorKind::UnexpectedEof, "cut");

TEST(StreamsAhead, TheTakerReadsWhatTheStreamsThemselvesGive) {
  struct Case {
    const char* label;
    StreamsAhead::Stream stream;
    std::function<io::ReaderBox()> make;
  };
  const std::vector<Case> cases = {
      {"read to its end, which is checked",
       {1 << 20, true, false},
       [] { return std::make_unique<PatternReader>(1 << 20); }},
      {"read in part", {500000, false, true}, [] { return std::make_unique<PatternReader>(600000); }},
      {"going on past its end", {100000, true, true}, [] { return std::make_unique<PatternReader>(100001); }},
      {"ending short", {300000, true, false}, [] { return std::make_unique<PatternReader>(200000); }},
      {"failing",
       {1 << 20, true, true},
       [] {
         return std::make_unique<ScriptedReader>(
             std::vector<ScriptedReader::Step>{{"abc", {}}, {{}, kDamaged}, {"def", {}}, {{}, kCut}});
       }},
      {"failing at its end check",
       {3, true, false},
       [] {
         return std::make_unique<ScriptedReader>(std::vector<ScriptedReader::Step>{{"xyz", {}}, {{}, kDamaged}});
       }},
      {"empty", {0, true, true}, [] { return std::make_unique<PatternReader>(0); }},
  };
  auto job = Job::create();
  std::vector<StreamsAhead::Stream> streams;
  for (const auto& c : cases) streams.push_back(c.stream);
  // With a bound of two pieces, every stream goes through in many rounds.
  StreamsAhead ahead(
      streams, [&](std::size_t k) { return cases[k].make(); }, *job, 1);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].label);
    io::ReaderBox own = cases[k].make();
    const std::string want = transcript(*own, cases[k].stream.bytes, cases[k].stream.probe_end);
    io::ReaderBox taken = ahead.next();
    ASSERT_TRUE(taken);
    EXPECT_TRUE(transcript(*taken, cases[k].stream.bytes, cases[k].stream.probe_end) == want);
    // An error is given for good.
    if (want.ends_with("error damaged\n")) {
      std::uint8_t b[10];
      auto again = taken->read(b);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().message(), "damaged");
    }
  }
}

TEST(StreamsAhead, AStreamThatCannotBeOpenedIsTheLastOpened) {
  auto job = Job::create();
  std::vector<std::size_t> opened;
  std::mutex lock;
  StreamsAhead ahead(
      std::vector<StreamsAhead::Stream>(3, {1000, false, true}),
      [&](std::size_t k) -> io::ReaderBox {
        std::lock_guard hold(lock);
        opened.push_back(k);
        if (k == 1) return nullptr;
        return std::make_unique<PatternReader>(1000);
      },
      *job);
  auto first = ahead.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(transcript(*first, 1000, false).size(), 1000u);
  first.reset();
  EXPECT_FALSE(ahead.next());
  std::lock_guard hold(lock);
  EXPECT_EQ(opened, (std::vector<std::size_t>{0, 1}));
}

// Memory: one stream much larger than the bound goes through, whole, with
// no more than the bound held at any time.
TEST(StreamsAhead, AHugeStreamGoesThroughWithinTheBound) {
  constexpr std::uint64_t kSize = std::uint64_t{256} << 20;
  constexpr std::size_t kBound = 1 << 20;
  auto job = Job::create();
  StreamsAhead ahead(
      {{kSize, true, false}}, [&](std::size_t) { return std::make_unique<PatternReader>(kSize); }, *job, kBound);
  auto taken = ahead.next();
  ASSERT_TRUE(taken);
  Bytes buf(65536);
  std::uint64_t pos = 0;
  bool same = true;
  for (;;) {
    auto n = taken->read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    for (std::size_t i = 0; i < *n; ++i) same = same && buf[i] == pattern_byte(pos + i);
    pos += *n;
  }
  EXPECT_EQ(pos, kSize);
  EXPECT_TRUE(same);
  EXPECT_LE(ahead.peak_held(), kBound);
  EXPECT_GT(ahead.peak_held(), 0u);
}

// The next stream is opened, and its first piece read, while the one before
// is read, where that is allowed; otherwise only after that one's last read.
// All reading is on the one reading thread, so the order is fixed.
TEST(StreamsAhead, TheNextStreamIsOpenedEarlyWhereAllowed) {
  auto job = Job::create();
  std::vector<std::string> log;  // the reading thread's own until it is joined
  const std::vector<StreamsAhead::Stream> streams = {
      {2 << 20, true, false}, {2 << 20, true, true}, {1000, true, false}};
  {
    StreamsAhead ahead(
        streams,
        [&](std::size_t k) {
          log.push_back("open " + std::to_string(k));
          return std::make_unique<PatternReader>(streams[k].bytes, std::to_string(k), &log);
        },
        *job);
    for (const auto& s : streams) {
      auto taken = ahead.next();
      ASSERT_TRUE(taken);
      EXPECT_EQ(transcript(*taken, s.bytes, s.probe_end),
                transcript(*std::make_unique<PatternReader>(s.bytes), s.bytes, s.probe_end));
    }
  }
  auto at = [&](const std::string& line, bool last = false) {
    auto it = last ? std::find(log.rbegin(), log.rend(), line).base() - 1 : std::find(log.begin(), log.end(), line);
    return it - log.begin();
  };
  EXPECT_GT(at("open 1"), at("read 0"));
  EXPECT_LT(at("open 1"), at("read 0", true));
  EXPECT_LT(at("read 1"), at("read 0", true));  // its first piece
  EXPECT_GT(at("open 2"), at("read 1", true));
}

// A reader that blocks in its first read until released.
class BlockingReader final : public io::Reader {
 public:
  struct Gate {
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
    void release() {
      {
        std::lock_guard hold(lock);
        open = true;
      }
      opened.notify_all();
    }
  };
  explicit BlockingReader(Gate& gate) : gate_(gate) {}
  io::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    std::unique_lock hold(gate_.lock);
    gate_.opened.wait(hold, [&] { return gate_.open; });
    buf[0] = 'x';
    return 1;
  }

 private:
  Gate& gate_;
};

TEST(StreamsAhead, ACancelEndsTheTakersWait) {
  auto job = Job::create();
  BlockingReader::Gate gate;
  StreamsAhead ahead(
      {{100, false, false}}, [&](std::size_t) { return std::make_unique<BlockingReader>(gate); }, *job);
  auto taken = ahead.next();
  ASSERT_TRUE(taken);
  job->cancel();
  std::uint8_t b[10];
  auto n = taken->read(b);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is_cancellation());
  gate.release();  // the reading thread ends its read, and stops
}

TEST(StreamsAhead, ACancelStopsTheReadingThread) {
  constexpr std::size_t kBound = 4 << 20;
  // What can be read at the cancel: the taker's piece, the pieces ahead, the
  // one being read and one whose cancel test came just before the cancel.
  constexpr std::uint64_t kMost = kBound + 3 * StreamsAhead::kPiece;
  auto job = Job::create();
  std::vector<std::string> log;
  {
    StreamsAhead ahead(
        {{std::uint64_t{1} << 30, true, false}},
        [&](std::size_t) { return std::make_unique<PatternReader>(std::uint64_t{1} << 30, "s", &log); }, *job, kBound);
    auto taken = ahead.next();
    ASSERT_TRUE(taken);
    Bytes buf(65536);
    ASSERT_TRUE(taken->read(buf));
    job->cancel();
    std::uint64_t after = 0;
    for (;;) {
      auto n = taken->read(buf);
      if (!n) {
        EXPECT_TRUE(n.error().is_cancellation());
        break;
      }
      ASSERT_GT(*n, 0u);
      after += *n;
      ASSERT_LE(after, kMost);
    }
  }
  EXPECT_LE(log.size() * StreamsAhead::kPiece, kMost);
}

// Without a thread, each stream is opened and read by the taker itself.
TEST(StreamsAhead, WithoutAThreadTheTakerReadsItself) {
  auto job = Job::create();
  std::vector<std::string> log;
  testing::fail_helper_thread_starts(1);
  StreamsAhead ahead(
      {{1000, false, true}, {2000, true, true}},
      [&](std::size_t k) {
        log.push_back("open " + std::to_string(k));
        return std::make_unique<PatternReader>(3000);
      },
      *job);
  testing::fail_helper_thread_starts(0);
  EXPECT_TRUE(log.empty());
  auto first = ahead.next();
  EXPECT_EQ(log, std::vector<std::string>{"open 0"});
  EXPECT_EQ(transcript(*first, 1000, false), transcript(*std::make_unique<PatternReader>(3000), 1000, false));
  first.reset();
  auto second = ahead.next();
  EXPECT_EQ(log, (std::vector<std::string>{"open 0", "open 1"}));
  EXPECT_EQ(transcript(*second, 2000, true), transcript(*std::make_unique<PatternReader>(3000), 2000, true));
}

}  // namespace
}  // namespace pz
