// Sizes and offsets read from an archive that point far beyond its end, and
// seeks whose arithmetic could wrap.
#include <gtest/gtest.h>

#include <limits>

#include "concat.hpp"
#include "read.hpp"
#include "tar/tar_reader.hpp"
#include "test_support.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A pax tar (made by Python's tarfile) of big.bin, whose pax record says
// `pax_size` though 5 bytes follow, then after.txt.
void pax_size_tar(const fs::path& archive, std::uint64_t pax_size) {
  const fs::path py = archive.string() + ".py";
  test::write_file(py,
                   "import io, sys, tarfile\n"
                   "t = tarfile.open(sys.argv[1], 'w', format=tarfile.PAX_FORMAT)\n"
                   "i = tarfile.TarInfo('big.bin'); i.size = 5; i.pax_headers = {'size': sys.argv[2]}\n"
                   "t.addfile(i, io.BytesIO(b'hello'))\n"
                   "i = tarfile.TarInfo('after.txt'); i.size = 3\n"
                   "t.addfile(i, io.BytesIO(b'abc'))\n"
                   "t.close()\n");
  ASSERT_EQ(test::run("/usr/bin/python3 " + test::sh_quote(py.string()) + " " + test::sh_quote(archive.string()) +
                      " " + std::to_string(pax_size)),
            0);
}

std::vector<std::uint8_t> bytes_of(const fs::path& p) {
  const std::string s = test::read_file(p);
  return {s.begin(), s.end()};
}

// Sizes whose skip, taken as a signed number, would step backwards (onto the
// same header, or before it) or wrap around to a small step.
const std::uint64_t kHugeSizes[] = {kMax - 6, kMax - 511, kMax - 1023, kMax - 2047, std::uint64_t{1} << 63,
                                    (std::uint64_t{1} << 63) + 512};

TEST(HostileSizes, TarPaxSizeNearTwoToTheSixtyFourEndsTheWalk) {
  TempDir dir;
  for (const std::uint64_t size : kHugeSizes) {
    const fs::path archive = dir / ("huge" + std::to_string(size) + ".tar");
    pax_size_tar(archive, size);
    for (const bool seeking : {true, false}) {
      io::MemReader input(bytes_of(archive));
      const std::uint64_t len = fs::file_size(archive);
      auto reader = seeking ? std::make_unique<tar::TarReader>(input, input, len)
                            : std::make_unique<tar::TarReader>(input);
      // The first member, then an error; never the same member again.
      auto first = reader->next();
      ASSERT_TRUE(first && *first) << size;
      EXPECT_EQ((*first)->path, "big.bin");
      EXPECT_EQ((*first)->stored, size);
      auto second = reader->next();
      ASSERT_FALSE(second) << size << " seeking " << seeking << " gave "
                           << (*second ? (*second)->path : std::string("the end"));
      EXPECT_EQ(second.error().kind, io::ErrorKind::UnexpectedEof) << size;
    }
  }
}

TEST(HostileSizes, ListingAndTestOfSuchATarFailAsDamage) {
  TempDir dir;
  const fs::path archive = dir / "huge.tar";
  pax_size_tar(archive, kMax - 511);
  // As one file, as a split set, and behind gzip.
  const std::string bytes = test::read_file(archive);
  test::write_file(dir / "split.tar.001", bytes.substr(0, 1000));
  test::write_file(dir / "split.tar.002", bytes.substr(1000));
  ASSERT_EQ(test::run("gzip -k -n huge.tar", dir.path()), 0);
  for (const char* name : {"huge.tar", "split.tar.001", "huge.tar.gz"}) {
    auto listed = read::list(dir / name, std::nullopt);
    ASSERT_FALSE(listed) << name;
    EXPECT_EQ(listed.error().kind, CoreError::Kind::Io) << name;
    auto tested = read::test(dir / name, std::nullopt, Job::create());
    ASSERT_TRUE(tested) << name;
    EXPECT_EQ(tested->ok, 0u) << name;
    ASSERT_EQ(tested->bad.size(), 1u) << name;
    EXPECT_EQ(tested->bad[0].first, "big.bin") << name;
  }
}

// Every kind of seekable input refuses a seek that would land before the
// start or beyond the largest position, and stays where it was.
TEST(HostileSizes, SeeksThatWouldWrapAreRefused) {
  TempDir dir;
  test::write_file(dir / "ten.bin", "0123456789");
  test::write_file(dir / "set.001", "01234");
  test::write_file(dir / "set.002", "56789");
  struct Input {
    const char* what;
    std::unique_ptr<io::ReadSeek> stream;
  };
  std::vector<Input> inputs;
  inputs.push_back({"memory", std::make_unique<io::MemReader>(std::vector<std::uint8_t>(10, 'x'))});
  inputs.push_back({"file", std::make_unique<io::File>(*io::File::open_read(dir / "ten.bin"))});
  inputs.push_back({"split set", std::make_unique<concat::ConcatReader>(
                                     *concat::ConcatReader::open({dir / "set.001", dir / "set.002"}))});
  inputs.push_back({"buffered", std::make_unique<io::BufReadSeek>(
                                    std::make_unique<io::MemReader>(std::vector<std::uint8_t>(10, 'x')), 4)});
  const io::SeekFrom refused[] = {
      io::SeekFrom::start(kMax),
      io::SeekFrom::start(std::uint64_t{1} << 63),
      io::SeekFrom::current(std::numeric_limits<std::int64_t>::max()),
      io::SeekFrom::current(std::numeric_limits<std::int64_t>::min()),
      io::SeekFrom::current(-4),
      io::SeekFrom::end(std::numeric_limits<std::int64_t>::max()),
      io::SeekFrom::end(std::numeric_limits<std::int64_t>::min()),
      io::SeekFrom::end(-11),
  };
  for (auto& in : inputs) {
    std::uint8_t three[3];
    ASSERT_TRUE(io::read_exact(*in.stream, three)) << in.what;
    for (const auto& to : refused) {
      auto r = in.stream->seek(to);
      EXPECT_FALSE(r) << in.what << " whence " << static_cast<int>(to.whence) << " " << to.position << " "
                      << to.delta;
      auto here = in.stream->stream_position();
      ASSERT_TRUE(here) << in.what;
      EXPECT_EQ(*here, 3u) << in.what;
    }
    EXPECT_EQ(*in.stream->seek(io::SeekFrom::end(-1)), 9u) << in.what;
    EXPECT_EQ(*in.stream->seek(io::SeekFrom::current(-9)), 0u) << in.what;
    EXPECT_EQ(*in.stream->seek(io::SeekFrom::start(25)), 25u) << in.what;
  }
  EXPECT_EQ(io::seek_target(io::SeekFrom::current(-1), 0, 0).error().text, "seek before start");
}

}  // namespace
}  // namespace pz
