// The PPMd decoders on their own: variant H on the packed streams of 7z
// archives made by 7-Zip (located with py7zr), variant I on ZIP entries;
// damaged and cut streams, refused properties and model sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "codec/ppmd_h.hpp"
#include "codec/ppmd_i.hpp"
#include "codec/ppmd_memory.hpp"
#include "job.hpp"
#include "ppmd_test_data.hpp"
#include "test_support.hpp"

namespace pz {
namespace {

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

bool same(const std::vector<std::uint8_t>& a, const std::string& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// The one packed stream of a 7z archive of one PPMd folder.
struct PackedStream {
  std::vector<std::uint8_t> packed;
  std::vector<std::uint8_t> props;
  std::uint64_t size = 0;
};

PackedStream packed_stream_of(const std::filesystem::path& archive) {
  const std::string out = test::run_output(
      "/usr/bin/python3 -c \"import py7zr,sys\n"
      "z = py7zr.SevenZipFile(sys.argv[1]); h = z.header\n"
      "f = h.main_streams.unpackinfo.folders[0]\n"
      "print(32 + h.main_streams.packinfo.packpos, h.main_streams.packinfo.packsizes[0], "
      "f.coders[0]['properties'].hex(), f.unpacksizes[-1])\" " +
      test::sh_quote(archive.string()));
  std::istringstream in(out);
  std::uint64_t pos = 0, len = 0;
  std::string props_hex;
  PackedStream p;
  in >> pos >> len >> props_hex >> p.size;
  const std::string file = test::read_file(archive);
  if (!in || pos + len > file.size()) return {};
  p.packed = bytes_of(file.substr(pos, len));
  for (std::size_t i = 0; i + 1 < props_hex.size(); i += 2)
    p.props.push_back(static_cast<std::uint8_t>(std::stoi(props_hex.substr(i, 2), nullptr, 16)));
  return p;
}

std::string corpus_blob(const std::filesystem::path& dir) {
  std::string all;
  for (const auto& [name, content] : test::ppmd_corpus(dir)) all += content;
  return all;
}

TEST(PpmdH, DecodesSevenZipStreamsOfEveryOrderAndModelSize) {
  PZ_REQUIRE_TOOL("7zz");
  test::TempDir dir;
  const std::string data = corpus_blob(dir / "src");
  test::write_file(dir / "all.bin", data);
  // Orders 2 to 32 (the most 7-Zip writes); models smaller than the data (restarts) and larger.
  for (const std::string m : {"o=2:mem=1m", "o=6:mem=16m", "o=16:mem=1m", "o=32:mem=3m"}) {
    SCOPED_TRACE(m);
    std::filesystem::remove(dir / "a.7z");
    ASSERT_EQ(test::run("7zz a -t7z -m0=PPMd:" + m + " a.7z all.bin >/dev/null", dir.path()), 0);
    const PackedStream p = packed_stream_of(dir / "a.7z");
    ASSERT_EQ(p.size, data.size());
    auto props = codec::ppmd_h_props(p.props);
    ASSERT_TRUE(props) << props.error().text;
    std::vector<std::uint8_t> out(p.size);
    auto ok = codec::ppmd_h_decode(p.packed, *props, out);
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_TRUE(same(out, data));
  }
}

TEST(PpmdH, DamagedOrCutStreamsFailWithoutCrashing) {
  PZ_REQUIRE_TOOL("7zz");
  test::TempDir dir;
  const std::string data = test::prose(200000, 3) + test::pseudo_random(20000, 4);
  test::write_file(dir / "d.bin", data);
  ASSERT_EQ(test::run("7zz a -t7z -m0=PPMd:o=8:mem=1m a.7z d.bin >/dev/null", dir.path()), 0);
  const PackedStream p = packed_stream_of(dir / "a.7z");
  auto props = codec::ppmd_h_props(p.props);
  ASSERT_TRUE(props);
  std::vector<std::uint8_t> out(p.size);

  for (std::size_t cut : {std::size_t{0}, std::size_t{3}, p.packed.size() / 2, p.packed.size() - 1}) {
    auto r = codec::ppmd_h_decode(std::span(p.packed).first(cut), *props, out);
    ASSERT_FALSE(r) << "cut at " << cut;
    EXPECT_EQ(r.error().kind, io::ErrorKind::UnexpectedEof) << r.error().text;
  }
  for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{7}, p.packed.size() / 3, p.packed.size() - 2}) {
    auto flipped = p.packed;
    flipped[at] ^= 0x5A;
    auto r = codec::ppmd_h_decode(flipped, *props, out);
    if (r) {
      EXPECT_FALSE(same(out, data)) << "flip at " << at;
    } else {
      EXPECT_TRUE(r.error().kind == io::ErrorKind::InvalidData || r.error().kind == io::ErrorKind::UnexpectedEof)
          << r.error().text;
    }
  }
  // More output asked for than the stream holds.
  std::vector<std::uint8_t> longer(p.size + 100);
  EXPECT_FALSE(codec::ppmd_h_decode(p.packed, *props, longer));
}

TEST(PpmdH, PropertiesOutsideTheFormatOrAboveTheLimitAreRefused) {
  struct Case {
    std::vector<std::uint8_t> props;
    io::ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {{6, 0, 0, 0}, io::ErrorKind::InvalidData},                // too short
      {{1, 0, 0, 0, 1}, io::ErrorKind::Unsupported},             // order 1
      {{65, 0, 0, 0, 1}, io::ErrorKind::Unsupported},            // order 65
  };
  for (const auto& c : cases) {
    auto r = codec::ppmd_h_props(c.props);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
  }
  // Sizes the model allocator refuses before allocating anything.
  for (std::uint32_t memory : {0u, 2047u, 0x80000001u, 0xFFFFFFFFu}) {
    auto d = codec::ppmd_h_decoder(std::make_unique<io::MemReader>(std::vector<std::uint8_t>{}), {6, memory}, 10);
    ASSERT_FALSE(d) << memory;
    EXPECT_EQ(d.error().kind, io::ErrorKind::Unsupported) << d.error().text;
  }
  auto huge = codec::ppmd_h_decoder(std::make_unique<io::MemReader>(std::vector<std::uint8_t>{}), {6, 0xFFFFFFFFu}, 10);
  EXPECT_EQ(huge.error().text, "PPMd model memory of 4096 MiB is above the limit of 2048 MiB");
  EXPECT_TRUE(codec::ppmd::ModelMemory::allocate(codec::ppmd::kMinModelMemory));
}

TEST(PpmdI, ZipParameterWord) {
  auto p = codec::ppmd_i_zip_props(0x10F7);  // order 8, 16 MiB, cut-off
  ASSERT_TRUE(p);
  EXPECT_EQ(p->order, 8u);
  EXPECT_EQ(p->memory, 16u << 20);
  EXPECT_EQ(p->restore, codec::PpmdRestore::CutOff);
  auto biggest = codec::ppmd_i_zip_props(0x0FFF);
  ASSERT_TRUE(biggest);
  EXPECT_EQ(biggest->order, 16u);
  EXPECT_EQ(biggest->memory, 256u << 20);
  for (std::uint16_t w : {std::uint16_t{0x0000}, std::uint16_t{0x2007}, std::uint16_t{0xF007}}) {
    auto r = codec::ppmd_i_zip_props(w);
    ASSERT_FALSE(r) << w;
    EXPECT_EQ(r.error().kind, io::ErrorKind::Unsupported);
  }
}

TEST(PpmdI, ModelsTooSmallToBeCutBackAreRefused) {
  // Range-coded noise that fills a small model at once, so that it is cut
  // back again and again.
  const std::vector<std::uint8_t> noise = {
      0x71, 0x9c, 0x01, 0x9e, 0x6b, 0x4b, 0x25, 0x59, 0x1c, 0xb5, 0x7a, 0x92, 0xa0, 0x12, 0xdb, 0x44,
      0x89, 0x4e, 0xf1, 0xf1, 0xf1, 0xf1, 0xf1, 0x2d, 0xf1, 0xf1, 0xff, 0xf1, 0xf1, 0x03, 0x00, 0xf1,
      0xf1, 0xf1, 0xf1, 0x00, 0x6b, 0xfb, 0xe9, 0x71, 0x02, 0x80, 0xa4, 0x61, 0x4f, 0x79, 0x15, 0xc6,
      0x33, 0x0f, 0x35, 0xc1, 0xa0, 0xa4, 0x12, 0xdb, 0x03, 0x00, 0x00, 0x6b, 0xfb, 0x40, 0x79, 0x71};
  struct Case {
    std::uint32_t memory;
    codec::PpmdRestore restore;
    bool accepted;
  } cases[] = {
      {2048, codec::PpmdRestore::CutOff, false},   // the order-0 context fills more than 3/4 of it
      {4095, codec::PpmdRestore::CutOff, false},
      {2048, codec::PpmdRestore::Restart, true},
      {4096, codec::PpmdRestore::CutOff, true},
  };
  for (const auto& c : cases) {
    auto d = codec::ppmd_i_decoder(std::make_unique<io::MemReader>(noise), {16, c.memory, c.restore}, 66043);
    ASSERT_EQ(d.has_value(), c.accepted) << c.memory;
    if (!d) {
      EXPECT_EQ(d.error().kind, io::ErrorKind::Unsupported);
      EXPECT_EQ(d.error().text, "PPMd model memory of " + std::to_string(c.memory) + " bytes is too small to be cut back");
      continue;
    }
    std::vector<std::uint8_t> piece(4096);
    io::Result<std::size_t> r = 0;
    while ((r = (*d)->read(piece)) && *r > 0) {
    }
  }
}

TEST(PpmdI, DamagedOrCutZipDataFailsWithoutCrashing) {
  PZ_REQUIRE_TOOL("7zz");
  test::TempDir dir;
  const std::string data = test::prose(200000, 5) + test::pseudo_random(100000, 6);
  test::write_file(dir / "d.bin", data);
  ASSERT_EQ(test::run("7zz a -tzip -mm=PPMd:o=8:mem=1m:a=1 z.zip d.bin >/dev/null", dir.path()), 0);
  // A lone entry: its data follows the 30-byte local header and the name.
  const std::string zip = test::read_file(dir / "z.zip");
  const std::size_t name_len = static_cast<unsigned char>(zip[26]) | static_cast<unsigned char>(zip[27]) << 8;
  const std::size_t extra_len = static_cast<unsigned char>(zip[28]) | static_cast<unsigned char>(zip[29]) << 8;
  const std::size_t packed_len = static_cast<unsigned char>(zip[18]) | static_cast<unsigned char>(zip[19]) << 8 |
                                 static_cast<std::size_t>(static_cast<unsigned char>(zip[20])) << 16;
  const auto stored = bytes_of(zip.substr(30 + name_len + extra_len, packed_len));
  std::vector<std::uint8_t> out(data.size());
  ASSERT_TRUE(codec::ppmd_zip_decode(stored, out));
  EXPECT_TRUE(same(out, data));

  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{4}, stored.size() / 2}) {
    auto r = codec::ppmd_zip_decode(std::span(stored).first(cut), out);
    ASSERT_FALSE(r) << "cut at " << cut;
    EXPECT_EQ(r.error().kind, io::ErrorKind::UnexpectedEof) << r.error().text;
  }
  // (The last bytes carry the end mark after the data; a flip there changes
  // nothing that is read.)
  for (std::size_t at : {std::size_t{2}, std::size_t{5}, stored.size() / 3, stored.size() * 9 / 10}) {
    auto flipped = stored;
    flipped[at] ^= 0xA5;
    auto r = codec::ppmd_zip_decode(flipped, out);
    if (r) EXPECT_FALSE(same(out, data)) << "flip at " << at;
  }

  // A job cancelled while its data is decoded ends the decoding with the
  // cancellation that its counting input reports.
  auto job = Job::create();
  auto decoder = codec::ppmd_zip_decoder(
      std::make_unique<Counting>(std::make_unique<io::MemReader>(stored), job), data.size());
  std::vector<std::uint8_t> piece(4096);
  ASSERT_TRUE(decoder->read(piece));
  job->cancel();
  io::Result<std::size_t> r = 0;
  while ((r = decoder->read(piece)) && *r > 0) {
  }
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancellation()) << r.error().text;
}

}  // namespace
}  // namespace pz
