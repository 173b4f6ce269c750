#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "job.hpp"

namespace pz {
namespace {

// A reader that serves a fixed pattern and counts how often it was asked.
class ScriptedReader : public io::ReadSeek {
 public:
  explicit ScriptedReader(std::size_t total, std::size_t per_read = 1000) : total_(total), per_read_(per_read) {}
  io::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    ++calls;
    if (fail_next) return io::fail(io::ErrorKind::Other, "disk on fire");
    if (interrupt_next > 0) {
      --interrupt_next;
      return io::fail(io::Error::from_errno(EINTR));
    }
    std::size_t n = std::min({buf.size(), per_read_, total_ - pos_});
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<std::uint8_t>((pos_ + i) & 0xFF);
    pos_ += n;
    return n;
  }
  io::Result<std::uint64_t> seek(io::SeekFrom to) override {
    ++seeks;
    pos_ = static_cast<std::size_t>(to.position);
    return pos_;
  }
  int calls = 0, seeks = 0, interrupt_next = 0;
  bool fail_next = false;

 private:
  std::size_t total_, per_read_, pos_ = 0;
};

TEST(Job, NewJobSnapshotsEmpty) {
  auto job = Job::create();
  auto p = job->snapshot();
  EXPECT_EQ(p.done, 0u);
  EXPECT_EQ(p.total, 0u);
  EXPECT_EQ(p.current, "");
  EXPECT_FALSE(job->is_cancelled());
}

TEST(Job, SetCurrentReplacesAndEmpties) {
  auto job = Job::create();
  job->set_current("a/long/name.txt");
  EXPECT_EQ(job->snapshot().current, "a/long/name.txt");
  job->set_current("b");
  EXPECT_EQ(job->snapshot().current, "b");
  job->set_current("");
  EXPECT_EQ(job->snapshot().current, "");
}

TEST(Counting, CountsReadsAndPassesErrorsUnchanged) {
  auto job = Job::create();
  auto inner = std::make_unique<ScriptedReader>(2500);
  auto* raw = inner.get();
  Counting c(std::move(inner), job);
  std::vector<std::uint8_t> buf(4096);
  EXPECT_EQ(*c.read(buf), 1000u);
  EXPECT_EQ(job->done(), 1000u);
  raw->fail_next = true;
  auto bad = c.read(buf);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "disk on fire");
  EXPECT_EQ(job->done(), 1000u);
  raw->fail_next = false;
  EXPECT_EQ(*c.read(std::span(buf).first(0)), 0u);
  EXPECT_EQ(job->done(), 1000u);
}

TEST(Counting, CancelledReadFailsWithoutTouchingInner) {
  auto job = Job::create();
  auto inner = std::make_unique<ScriptedReader>(5000);
  auto* raw = inner.get();
  Counting c(std::move(inner), job);
  std::vector<std::uint8_t> buf(100);
  ASSERT_TRUE(c.read(buf));
  job->cancel();
  const int calls = raw->calls;
  auto r = c.read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancellation());
  EXPECT_EQ(r.error().kind, io::ErrorKind::Cancelled);
  EXPECT_EQ(raw->calls, calls);
  EXPECT_EQ(job->done(), 100u);
  // Seeks pass through, uncounted and unchecked.
  EXPECT_EQ(*c.seek(io::SeekFrom::start(7)), 7u);
  EXPECT_EQ(raw->seeks, 1);
  EXPECT_EQ(job->done(), 100u);
}

TEST(Limited, AtItsLimitAnswersEndEvenWhenCancelled) {
  auto job = Job::create();
  Counting c(std::make_unique<ScriptedReader>(5000), job);
  Limited view(c, 150);
  std::vector<std::uint8_t> buf(4096);
  EXPECT_EQ(*io::read_to_end(view, buf), 150u);
  job->cancel();
  EXPECT_EQ(*view.read(buf), 0u);
  EXPECT_EQ(job->done(), 150u);
}

TEST(Loops, RetryOnlySystemInterruptions) {
  auto job = Job::create();
  auto inner = std::make_unique<ScriptedReader>(3000);
  inner->interrupt_next = 2;
  Counting c(std::move(inner), job);
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(io::read_to_end(c, out));
  EXPECT_EQ(out.size(), 3000u);
  EXPECT_EQ(job->done(), 3000u);
}

TEST(Loops, CancellationEndsEveryLoop) {
  // exact read, read to end and copy each stop at the next read once the
  // flag is set, and report the cancellation error unchanged.
  for (int which = 0; which < 3; ++which) {
    auto job = Job::create();
    // Cancel from inside the stream after the second read.
    class CancelAfter : public io::Reader {
     public:
      explicit CancelAfter(Job& j) : job(j) {}
      io::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (++calls == 2) job.cancel();
        const std::size_t n = std::min<std::size_t>(buf.size(), 100);
        std::fill_n(buf.begin(), n, 1);
        return n;
      }
      Job& job;
      int calls = 0;
    };
    Counting c(std::make_unique<CancelAfter>(*job), job);
    io::Error err;
    if (which == 0) {
      std::vector<std::uint8_t> big(1 << 20);
      Limited small(c, 10);  // exact reads of a limited view go through the counter
      std::vector<std::uint8_t> b(8);
      (void)io::read_exact(small, b);
      auto r = io::read_exact(c, big);
      err = r ? io::Error() : r.error();
    } else if (which == 1) {
      std::vector<std::uint8_t> out;
      auto r = io::read_to_end(c, out);
      err = r ? io::Error() : r.error();
    } else {
      std::vector<std::uint8_t> sink;
      io::VecWriter w(sink);
      auto r = io::copy(c, w);
      err = r ? io::Error() : r.error();
    }
    EXPECT_TRUE(err.is_cancellation()) << "loop " << which << ": " << err.text;
  }
}

TEST(Loops, ReadExactAtEndOfStream) {
  io::MemReader r(std::vector<std::uint8_t>(5, 1));
  std::vector<std::uint8_t> buf(6);
  auto e = io::read_exact(r, buf);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, io::ErrorKind::UnexpectedEof);
  EXPECT_EQ(e.error().text, "failed to fill whole buffer");
}

TEST(Job, CountsFromManyThreadsAreNotLost) {
  auto job = Job::create();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        job->add_done(3);
        if (i % 1000 == 0) job->set_current("item" + std::to_string(i));
      }
    });
  for (int i = 0; i < 100; ++i) (void)job->snapshot();
  for (auto& t : threads) t.join();
  EXPECT_EQ(job->done(), 4u * 10000u * 3u);
}

TEST(IoError, OsErrorText) {
  auto e = io::Error::from_errno(13);
  EXPECT_EQ(e.kind, io::ErrorKind::PermissionDenied);
  EXPECT_EQ(e.text, "Permission denied (os error 13)");
  auto missing = io::File::open_read("/definitely/not/here");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, io::ErrorKind::NotFound);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
}

TEST(BufWriter, FlushesInOrderAndSeeks) {
  std::vector<std::uint8_t> sink;
  io::BufWriter w(std::make_unique<io::VecWriter>(sink), 16);
  ASSERT_TRUE(io::write_all(w, std::string_view("hello ")));
  EXPECT_TRUE(sink.empty());
  ASSERT_TRUE(io::write_all(w, std::string_view("a rather long text")));
  ASSERT_TRUE(w.flush());
  EXPECT_EQ(std::string(sink.begin(), sink.end()), "hello a rather long text");
}

TEST(BufReadSeek, SeekCurrentAccountsForBuffer) {
  std::vector<std::uint8_t> data(100);
  for (int i = 0; i < 100; ++i) data[i] = static_cast<std::uint8_t>(i);
  io::BufReadSeek r(std::make_unique<io::MemReader>(data), 32);
  std::uint8_t b[4];
  ASSERT_TRUE(io::read_exact(r, b));
  EXPECT_EQ(*r.stream_position(), 4u);
  ASSERT_TRUE(r.seek_relative(10));
  ASSERT_TRUE(io::read_exact(r, b));
  EXPECT_EQ(b[0], 14);
}

}  // namespace
}  // namespace pz

namespace pz {
namespace {

TEST(Counting, SeeksReachAFileBelowIt) {
  char name[] = "/tmp/pz-count-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  io::File raw(fd);
  ASSERT_TRUE(io::write_all(raw, std::string_view("0123456789")));
  auto job = Job::create();
  Counting c(std::make_unique<io::File>(std::move(raw)), job);
  EXPECT_EQ(*c.seek(io::SeekFrom::start(4)), 4u);
  std::uint8_t b[2];
  ASSERT_TRUE(io::read_exact(c, b));
  EXPECT_EQ(b[0], '4');
  EXPECT_EQ(job->done(), 2u);
  // A write buffer over a file seeks it too.
  auto again = io::File::open_read(name);
  io::BufWriter w(std::make_unique<io::File>(std::move(*again)), 16);
  EXPECT_EQ(*w.seek(io::SeekFrom::start(3)), 3u);
  ::unlink(name);
}

}  // namespace
}  // namespace pz
