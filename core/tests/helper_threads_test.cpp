// Helper threads that cannot start, and helper work that runs out of memory:
// each is the job's error (or, where the work can go on without the thread,
// no error at all), never the end of the process.
#include <gtest/gtest.h>
#include <lzma.h>

#include <cstring>
#include <new>

#include "codec/lzma2_parallel.hpp"
#include "helper_threads.hpp"
#include "ordered_work.hpp"
#include "read.hpp"
#include "read_ahead.hpp"
#include "sevenz/lzma2_chunks.hpp"
#include "streams_ahead.hpp"
#include "test_support.hpp"
#include "write.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using test::TempDir;

const std::string kNoMemory = "Cannot allocate memory (os error 12)";
const std::string kNoThread = "cannot start a thread: Resource temporarily unavailable (os error 11)";

// Sets the failures for one test and clears them at its end.
class InjectedFailures : public ::testing::Test {
 protected:
  void TearDown() override { clear(); }
  static void clear() {
    testing::fail_helper_thread_starts(0);
    testing::fail_helper_work(0);
  }
};

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Everything a reader gives, or the error it ends with, and what came before it.
struct ReadOut {
  std::string data;
  std::optional<io::Error> error;
};
ReadOut read_all(io::Reader& r, std::size_t piece = 10000) {
  ReadOut out;
  Bytes buf(piece);
  for (;;) {
    auto n = r.read(buf);
    if (!n) {
      out.error = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.data.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

TEST_F(InjectedFailures, OrderedWorkTaskOutOfMemoryIsItsError) {
  OrderedWork<int> work(3, 8);
  for (int i = 0; i < 6; ++i)
    work.submit([i] {
      if (i == 2) throw std::bad_alloc();
      return i * 10;
    });
  for (int i = 0; i < 6; ++i) {
    auto r = work.take();
    if (i == 2) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, kNoMemory);
    } else {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(*r, i * 10);
    }
  }
}

TEST_F(InjectedFailures, OrderedWorkWithThreadsThatDidNotStart) {
  struct Case {
    unsigned failing_starts;
    bool works;
  } cases[] = {{0, true}, {3, true}, {4, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing_starts);
    testing::fail_helper_thread_starts(c.failing_starts);
    {
      // Four threads asked; the failures hit the first starts.
      OrderedWork<int> work(4, 6);
      for (int i = 0; i < 5; ++i) work.submit([i] { return i + 1; });
      for (int i = 0; i < 5; ++i) {
        auto r = work.take();
        if (c.works) {
          ASSERT_TRUE(r);
          EXPECT_EQ(*r, i + 1);
        } else {
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().text, kNoThread);
        }
      }
    }
    clear();
  }
}

// Hands out `data`, then throws std::bad_alloc as a decoder that finds no memory would.
class ThrowsAfter final : public io::Reader {
 public:
  ThrowsAfter(std::string data, std::size_t good) : data_(std::move(data)), good_(good) {}
  io::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (pos_ == good_) throw std::bad_alloc();
    const std::size_t n = std::min(buf.size(), good_ - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t good_, pos_ = 0;
};

TEST_F(InjectedFailures, ReadAheadOutOfMemory) {
  const std::string data = test::pseudo_random(300000, 4);
  {
    // The reader below throws: the bytes before, then its error, for good.
    ReadAhead ahead(std::make_unique<ThrowsAfter>(data, 150000), 4096, 4);
    ReadOut out = read_all(ahead);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->text, kNoMemory);
    EXPECT_EQ(out.data, data.substr(0, 150000));
    Bytes buf(10);
    auto again = ahead.read(buf);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, kNoMemory);
  }
  {
    // The reading thread itself finds no memory.
    testing::fail_helper_work(1);
    ReadAhead ahead(std::make_unique<io::MemReader>(bytes_of(data)), 4096, 4);
    ReadOut out = read_all(ahead);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->text, kNoMemory);
  }
}

TEST_F(InjectedFailures, ReadAheadWithoutItsThreadReadsBelow) {
  const std::string data = test::pseudo_random(300000, 5);
  testing::fail_helper_thread_starts(1);
  ReadAhead ahead(std::make_unique<io::MemReader>(bytes_of(data)), 4096, 4);
  ReadOut out = read_all(ahead, 7777);
  EXPECT_FALSE(out.error);
  EXPECT_TRUE(out.data == data);
}

// Raw LZMA2 through the chunk pipeline, or its error.
io::Result<Bytes> chunked_lzma2(const std::string& data, std::uint32_t threads) {
  lzma_options_lzma options{};
  lzma_lzma_preset(&options, 1);
  options.dict_size = 1 << 20;
  Bytes packed;
  struct Sink final : io::Writer {
    Bytes& to;
    explicit Sink(Bytes& b) : to(b) {}
    io::Result<std::size_t> write(std::span<const std::uint8_t> d) override {
      to.insert(to.end(), d.begin(), d.end());
      return d.size();
    }
  } sink(packed);
  sevenz::Lzma2ChunkPool pool(threads, options);
  sevenz::ChunkPipeline pipeline(pool, 256 << 10);
  pipeline.begin_stream(sink, {});
  if (auto r = pipeline.write(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())); !r)
    return io::fail(r.error());
  if (auto r = pipeline.end_stream(); !r) return io::fail(r.error());
  if (auto r = pipeline.drain(); !r) return io::fail(r.error());
  return packed;
}

std::string unpacked_lzma2(const Bytes& packed, std::size_t size) {
  lzma_options_lzma options{};
  lzma_lzma_preset(&options, 1);
  options.dict_size = 1 << 20;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::string out(size, '\0');
  std::size_t in_pos = 0, out_pos = 0;
  const lzma_ret rc = lzma_raw_buffer_decode(filters, nullptr, packed.data(), &in_pos, packed.size(),
                                             reinterpret_cast<std::uint8_t*>(out.data()), &out_pos, out.size());
  EXPECT_EQ(rc, LZMA_OK);
  out.resize(out_pos);
  return out;
}

TEST_F(InjectedFailures, ChunkPipelineFailures) {
  const std::string data = test::pseudo_random(1 << 20, 6) + std::string(1 << 20, 'z');
  {
    testing::fail_helper_work(1);
    auto packed = chunked_lzma2(data, 3);
    ASSERT_FALSE(packed);
    EXPECT_EQ(packed.error().text, kNoMemory);
  }
  {
    testing::fail_helper_thread_starts(3);
    auto packed = chunked_lzma2(data, 3);
    ASSERT_FALSE(packed);
    EXPECT_EQ(packed.error().text, kNoThread);
  }
  {
    // One of three did not start: the two others do the work.
    testing::fail_helper_thread_starts(1);
    auto packed = chunked_lzma2(data, 3);
    ASSERT_TRUE(packed) << packed.error().text;
    EXPECT_TRUE(unpacked_lzma2(*packed, data.size()) == data);
  }
}

TEST_F(InjectedFailures, ParallelLzma2DecodingFailures) {
  std::string data;
  for (int i = 0; i < 4; ++i) data += std::string(300000, static_cast<char>('a' + i)) + test::pseudo_random(400000, i);
  auto packed = chunked_lzma2(data, 2);
  ASSERT_TRUE(packed);
  const std::uint8_t prop = 16;  // a dictionary of 1 MiB
  const codec::Lzma2HoldLimits unjoined{.join_below = 0};
  auto decoder = [&] {
    auto d = codec::parallel_lzma2_decoder(std::make_unique<io::MemReader>(*packed), std::span(&prop, 1), data.size(),
                                           std::uint64_t{1} << 30, 4, unjoined);
    EXPECT_TRUE(d);
    return std::move(*d);
  };
  {
    testing::fail_helper_work(1);
    auto d = decoder();
    ReadOut out = read_all(*d);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->text, kNoMemory);
    EXPECT_TRUE(data.starts_with(out.data));
  }
  {
    // No thread to be had: decoded on the calling thread.
    testing::fail_helper_thread_starts(100);
    auto d = decoder();
    ReadOut out = read_all(*d);
    EXPECT_FALSE(out.error);
    EXPECT_TRUE(out.data == data);
  }
}

TEST_F(InjectedFailures, StreamsAheadOutOfMemoryIsTheTakersError) {
  auto job = Job::create();
  testing::fail_helper_work(1);
  StreamsAhead ahead({{1000, false, false}, {1000, false, false}},
                     [](std::size_t) { return std::make_unique<io::MemReader>(Bytes(1000, 'x')); }, *job);
  auto taken = ahead.next();
  ASSERT_TRUE(taken);
  ReadOut out = read_all(*taken);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), kNoMemory);
}

// Whole jobs: a compression whose helpers fail ends with their error and
// leaves nothing; an extraction whose read-ahead has no thread still works.
TEST_F(InjectedFailures, JobsEndWithTheHelpersError) {
  TempDir t;
  test::write_file(t / "in/a.bin", test::pseudo_random(3 << 20, 7));
  // More than 32 MiB in all: 7z compresses on several threads only above that.
  test::write_file(t / "in/b.txt", std::string(31 << 20, 'b'));
  struct Case {
    ArchiveFormat format;
    const char* name;
  } cases[] = {{ArchiveFormat::Zip, "out.zip"}, {ArchiveFormat::SevenZ, "out.7z"}, {ArchiveFormat::TarGz, "out.tar.gz"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompressOptions options;
    options.format = c.format;
    options.level = 1;
    options.threads = 4;
    options.solid_block_mb = 1;
    for (int starts_fail : {0, 1}) {
      SCOPED_TRACE(starts_fail);
      if (starts_fail) testing::fail_helper_thread_starts(100);
      else testing::fail_helper_work(1);
      auto r = write::compress({t / "in"}, t / c.name, options, Job::create());
      clear();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, CoreError::Kind::Io);
      EXPECT_NE(r.error().display().find(starts_fail ? kNoThread : kNoMemory), std::string::npos)
          << r.error().display();
      EXPECT_EQ(test::files_in(t.path()), std::vector<std::string>{"in"});
    }
  }

  CompressOptions gz;
  gz.format = ArchiveFormat::TarGz;
  ASSERT_TRUE(write::compress({t / "in"}, t / "out.tar.gz", gz, Job::create()));
  testing::fail_helper_thread_starts(100);
  auto extracted = read::extract(t / "out.tar.gz", t / "x", {}, Job::create());
  clear();
  ASSERT_TRUE(extracted) << extracted.error().display();
  EXPECT_TRUE(test::read_file(t / "x/in/a.bin") == test::read_file(t / "in/a.bin"));
  EXPECT_TRUE(test::read_file(t / "x/in/b.txt") == test::read_file(t / "in/b.txt"));

  // The same for a 7z archive, whose folders are decoded ahead where a
  // thread can be had.
  CompressOptions sevenz;
  sevenz.format = ArchiveFormat::SevenZ;
  sevenz.level = 1;
  ASSERT_TRUE(write::compress({t / "in"}, t / "out.7z", sevenz, Job::create()));
  testing::fail_helper_thread_starts(100);
  auto from_7z = read::extract(t / "out.7z", t / "y", {}, Job::create());
  clear();
  ASSERT_TRUE(from_7z) << from_7z.error().display();
  EXPECT_TRUE(test::read_file(t / "y/in/a.bin") == test::read_file(t / "in/a.bin"));
  EXPECT_TRUE(test::read_file(t / "y/in/b.txt") == test::read_file(t / "in/b.txt"));
}

}  // namespace
}  // namespace pz
