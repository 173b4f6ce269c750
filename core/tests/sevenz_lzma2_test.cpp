// The 7z writer's LZMA2 pieces: the level table, the plan of threads, chunks
// and solid blocks, and chunked streams that decode as one.
#include <gtest/gtest.h>
#include <lzma.h>

#include "sevenz/incompressible.hpp"
#include "sevenz/lzma2_chunks.hpp"
#include "sevenz/lzma2_settings.hpp"
#include "test_support.hpp"

namespace pz::sevenz {
namespace {

// Byte sizes in the cases below are written as multiples of this.
constexpr std::uint64_t MiB = 1 << 20;

// Each level maps to a row, and the row to LZMA2 options. Levels 0 and 1 share a row, and level 12
// expects exactly what level 9 gives, so levels above 9 read as level 9.
TEST(SevenZPlan, LevelTableRows) {
  const struct {
    std::uint32_t level, preset, dictionary;
    lzma_mode mode;
    lzma_match_finder mf;
    // A depth of 0 is what every BT4 row expects, and only the HC4 rows give a nonzero depth.
    // `cap` is checked against the row's thread_cap.
    std::uint32_t nice, depth, cap;
  } rows[] = {
      {0, 1, 1 << 20, LZMA_MODE_FAST, LZMA_MF_HC4, 128, 8, 16},
      {1, 1, 1 << 20, LZMA_MODE_FAST, LZMA_MF_HC4, 128, 8, 16},
      {2, 3, 4 << 20, LZMA_MODE_FAST, LZMA_MF_HC4, 273, 48, 16},
      {3, 5, 8 << 20, LZMA_MODE_NORMAL, LZMA_MF_BT4, 32, 0, 16},
      {4, 6, 8 << 20, LZMA_MODE_NORMAL, LZMA_MF_BT4, 64, 0, 16},
      {5, 7, 16 << 20, LZMA_MODE_NORMAL, LZMA_MF_BT4, 64, 0, 16},
      {6, 7, 16 << 20, LZMA_MODE_NORMAL, LZMA_MF_BT4, 64, 0, 16},
      {7, 8, 32 << 20, LZMA_MODE_NORMAL, LZMA_MF_BT4, 64, 0, 8},
      {8, 9, 64 << 20, LZMA_MODE_NORMAL, LZMA_MF_BT4, 64, 0, 8},
      {9, 9, 64 << 20, LZMA_MODE_NORMAL, LZMA_MF_BT4, 64, 0, 8},
      {12, 9, 64 << 20, LZMA_MODE_NORMAL, LZMA_MF_BT4, 64, 0, 8},
  };
  for (const auto& r : rows) {
    const Lzma2Row& row = lzma2_row(r.level);
    EXPECT_EQ(row.preset, r.preset) << r.level;
    EXPECT_EQ(row.thread_cap, r.cap) << r.level;
    const lzma_options_lzma o = lzma2_options(row);
    EXPECT_EQ(o.dict_size, r.dictionary) << r.level;
    EXPECT_EQ(o.mode, r.mode) << r.level;
    EXPECT_EQ(o.mf, r.mf) << r.level;
    EXPECT_EQ(o.nice_len, r.nice) << r.level;
    EXPECT_EQ(o.depth, r.depth) << r.level;
    // The literal and position bits are the same in every row, whatever the level.
    EXPECT_EQ(o.lc, 3u);
    EXPECT_EQ(o.lp, 0u);
    EXPECT_EQ(o.pb, 2u);
    // Each row is its named preset.
    lzma_options_lzma preset{};
    // Only the dictionary, nice length and match finder are compared with liblzma's preset; mode
    // and depth are checked against the table alone.
    lzma_lzma_preset(&preset, r.preset);
    EXPECT_EQ(preset.dict_size, o.dict_size) << r.level;
    EXPECT_EQ(preset.nice_len, o.nice_len) << r.level;
    EXPECT_EQ(preset.mf, o.mf) << r.level;
  }
}

// Worked from the first row: level 5, 8 requested threads and 100 MiB of input give 8 threads, 32
// MiB chunks and a 256 MiB solid limit. An input of at most 32 MiB, or a single requested thread,
// gives one thread.
TEST(SevenZPlan, ThreadsChunksAndSolidLimits) {
  // No chunk text at all, so the plan uses its default; the unreadable and too large texts are
  // expected to fall back to the same 32 MiB.
  const std::optional<std::string_view> unset;
  const struct {
    const char* what;
    std::uint32_t level, requested;
    std::uint64_t total;
    std::optional<std::string_view> chunk_mb;
    std::optional<std::uint32_t> solid_mb;
    std::uint32_t threads;
    std::uint64_t chunk, solid;
  } cases[] = {
      {"level 5, 100 MiB, 8 processors", 5, 8, 100 * MiB, unset, {}, 8, 32 * MiB, 256 * MiB},
      {"level 9 caps at 8", 9, 16, 100 * MiB, unset, {}, 8, 64 * MiB, 256 * MiB},
      {"level 5 caps at 16", 5, 16, 100 * MiB, unset, {}, 16, 32 * MiB, 512 * MiB},
      {"20 MiB: one thread", 5, 8, 20 * MiB, unset, {}, 1, 0, 256 * MiB},
      {"exactly 32 MiB: one thread", 5, 8, 32 * MiB, unset, {}, 1, 0, 256 * MiB},
      {"one requested thread", 5, 1, 100 * MiB, unset, {}, 1, 0, 256 * MiB},
      {"large input: chunks of 64 MiB", 5, 4, 4096 * MiB, unset, {}, 4, 64 * MiB, 256 * MiB},
      {"2 GiB limit", 5, 16, 100000 * MiB, "200", {}, 16, 200 * MiB, 2048 * MiB},
      {"QUARN_CHUNK_MB 8 at level 9", 9, 8, 100 * MiB, "8", {}, 8, 64 * MiB, 256 * MiB},
      {"QUARN_CHUNK_MB +40 at level 5", 5, 8, 100 * MiB, "+40", {}, 8, 40 * MiB, 320 * MiB},
      {"QUARN_CHUNK_MB unreadable", 5, 8, 100 * MiB, "12k", {}, 8, 32 * MiB, 256 * MiB},
      {"QUARN_CHUNK_MB too large", 5, 8, 100 * MiB, "99999999999999999999", {}, 8, 32 * MiB, 256 * MiB},
      {"solid_block_mb 0", 5, 8, 100 * MiB, unset, 0u, 8, 32 * MiB, 1 * MiB},
      {"solid_block_mb 5", 5, 8, 100 * MiB, unset, 5u, 8, 32 * MiB, 5 * MiB},
      {"level 1: chunks of K, not of the dictionary", 1, 8, 100 * MiB, unset, {}, 8, 32 * MiB, 256 * MiB},
      {"level 2: chunks of K", 2, 8, 100 * MiB, unset, {}, 8, 32 * MiB, 256 * MiB},
      {"level 1, large input: chunks of 64 MiB", 1, 4, 4096 * MiB, unset, {}, 4, 64 * MiB, 256 * MiB},
      {"QUARN_CHUNK_MB 0 at level 1: the dictionary", 1, 8, 100 * MiB, "0", {}, 8, 1 * MiB, 256 * MiB},
      {"QUARN_CHUNK_MB 40 at level 1", 1, 8, 100 * MiB, "40", {}, 8, 40 * MiB, 320 * MiB},
  };
  for (const auto& c : cases) {
    const CompressionPlan p = plan_compression(c.level, c.requested, c.total, c.chunk_mb, c.solid_mb);
    EXPECT_EQ(p.threads, c.threads) << c.what;
    // One thread means no chunking, so one-thread rows write 0 as the chunk and it is never
    // compared.
    if (c.threads > 1) {
      EXPECT_EQ(p.chunk_size, c.chunk) << c.what;
    }
    EXPECT_EQ(p.solid_limit, c.solid) << c.what;
  }
}

// The text is whole MiB in plain decimal digits, with at most one leading plus and with leading
// zeros allowed. 17592186044415 is the largest accepted count: one more is 2^44 MiB, which is 2^64
// bytes and does not fit in 64 bits.
TEST(SevenZPlan, ChunkSizeText) {
  EXPECT_EQ(parse_chunk_mb("8"), 8 * MiB);
  EXPECT_EQ(parse_chunk_mb("+8"), 8 * MiB);
  EXPECT_EQ(parse_chunk_mb("0"), 0u);
  EXPECT_EQ(parse_chunk_mb("007"), 7 * MiB);
  for (const char* bad : {"", "+", "-8", " 8", "8 ", "8.5", "0x10", "++8", "17592186044416"})
    EXPECT_EQ(parse_chunk_mb(bad), std::nullopt) << bad;
  EXPECT_EQ(parse_chunk_mb("17592186044415"), 17592186044415ull * MiB);
}

// The LZMA2 property p stands for a dictionary of (2 + p % 2) << (p / 2 + 11) bytes. The result is
// the smallest p whose size is at least the request: 1 MiB + 1 skips p 16 (1 MiB) and lands on p
// 17 (1.5 MiB).
TEST(SevenZPlan, DictionaryProperty) {
  EXPECT_EQ(lzma2_dictionary_property(4096), 0);
  EXPECT_EQ(lzma2_dictionary_property(1 << 20), 16);
  EXPECT_EQ(lzma2_dictionary_property(3 << 20), 19);
  EXPECT_EQ(lzma2_dictionary_property((1 << 20) + 1), 17);
  EXPECT_EQ(lzma2_dictionary_property(16 << 20), 24);
  EXPECT_EQ(lzma2_dictionary_property(64 << 20), 28);
}

// A view of the string's own bytes with no copy, so the string must outlive the span.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Which slices are stored: random ones, in runs worth a fresh encoder, and
// never random bytes that later ones repeat within the dictionary.
TEST(SevenZIncompressible, SlicesToStore) {
  // Slice size: every expected vector holds one flag per 64 KiB slice, with a partial last slice
  // counted as one.
  constexpr std::size_t S = 64 * 1024;
  std::string text;
  // Numbers that repeat every 1201 lines give text that compresses well throughout.
  for (int i = 0; text.size() < 8 * S; ++i) text += "entry " + std::to_string(i * 7 % 1201) + " of a list\n";
  std::string sixteen_letters = test::pseudo_random(S, 9);
  // Only 4 bits per byte are random, which is still compressible, so the slice is kept for the
  // encoder.
  for (char& c : sixteen_letters) c = static_cast<char>('a' + (c & 0x0F));
  const std::string r = test::pseudo_random(8 * S, 1);
  const auto txt = [&](std::size_t n) { return text.substr(0, n); };
  const struct {
    const char* what;
    std::string input;
    std::uint32_t dictionary;
    std::vector<bool> store;
  } cases[] = {
      {"random", r.substr(0, 3 * S), 1 << 20, {true, true, true}},
      {"text", txt(3 * S), 1 << 20, {false, false, false}},
      {"16 letters", sixteen_letters, 1 << 20, {false}},
      {"a short random tail", txt(S) + r.substr(0, 4095), 1 << 20, {false, false}},
      {"random at both ends", r.substr(0, S) + txt(S) + r.substr(S, S), 1 << 20, {true, false, true}},
      {"a short run inside", txt(S) + r.substr(0, 3 * S) + txt(S), 1 << 20, {false, false, false, false, false}},
      {"a long run inside", txt(S) + r.substr(0, 4 * S) + txt(S), 1 << 20,
       {false, true, true, true, true, false}},
      {"a repeat", r.substr(0, 2 * S) + txt(S) + r.substr(0, 2 * S), 1 << 20, {false, false, false, false, false}},
      {"a repeat beyond the dictionary", r.substr(0, S) + txt(2 * S) + r.substr(0, S), 2 * S,
       {true, false, false, true}},
  };
  // Traced from the cases: with 4 as the last argument, three random slices between text are not
  // stored and four are. A random repeat within the 1 MiB dictionary stores nothing. With a
  // 2-slice dictionary, the repeat three slices later is out of reach, so both copies are stored.
  for (const auto& c : cases)
    EXPECT_EQ(slices_to_store(bytes_of(c.input), S, c.dictionary, 4), c.store) << c.what;
}

// Decodes a bare LZMA2 stream with no container around it. The output doubles whenever it fills,
// and the test fails unless the end marker is reached with no input left over.
std::vector<std::uint8_t> raw_lzma2_decode(const std::vector<std::uint8_t>& in, std::uint32_t dictionary) {
  lzma_options_lzma o{};
  o.dict_size = dictionary;
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream s = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_raw_decoder(&s, filters), LZMA_OK);
  std::vector<std::uint8_t> out(1 << 16);
  std::size_t used = 0;
  s.next_in = in.data();
  s.avail_in = in.size();
  lzma_ret rc = LZMA_OK;
  while (rc == LZMA_OK) {
    // Grows before each call, so lzma_code always has room to write.
    if (used == out.size()) out.resize(out.size() * 2);
    s.next_out = out.data() + used;
    s.avail_out = out.size() - used;
    rc = lzma_code(&s, LZMA_FINISH);
    used = out.size() - s.avail_out;
  }
  EXPECT_EQ(rc, LZMA_STREAM_END);
  EXPECT_EQ(s.avail_in, 0u) << "bytes after the end marker";
  lzma_end(&s);
  out.resize(used);
  return out;
}

// Streams of sizes around the chunk size, one after another through one
// pipeline and written in odd pieces, each decode to their input; each
// stream's end is told once, in order, after its last byte.
TEST(SevenZLzma2Chunks, JoinedChunksDecodeAsOneStreamEach) {
  // A 64 KiB dictionary, smaller than the 100 000-byte chunk, so each chunk spans more than one
  // dictionary.
  lzma_options_lzma options = lzma2_options(lzma2_row(1));
  options.dict_size = 64 * 1024;
  constexpr std::size_t kChunk = 100 * 1000;
  Lzma2ChunkPool pool(3, options);
  ChunkPipeline pipeline(pool, kChunk);
  std::string text;
  for (int i = 0; text.size() < 900000; ++i) text += "line " + std::to_string(i % 977) + " of some text\n";
  const std::string all = text + test::pseudo_random(400000, 7);
  // Sizes on and around the chunk boundary, several whole chunks, an odd multi-chunk size, and an
  // empty stream.
  const std::vector<std::size_t> sizes = {0, 1, kChunk - 1, kChunk, kChunk + 1, 2 * kChunk, 3 * kChunk, 850001, 5};
  // Sized once and never resized, so the references held by the sinks and the callbacks stay
  // valid.
  std::vector<std::vector<std::uint8_t>> packed(sizes.size());
  // Each writer lives on the heap, so the reference the pipeline holds to it survives the vector
  // growing.
  std::vector<std::unique_ptr<io::VecWriter>> sinks;
  std::vector<std::size_t> ended;
  for (std::size_t s = 0; s < sizes.size(); ++s) {
    sinks.push_back(std::make_unique<io::VecWriter>(packed[s]));
    // `s` is copied into the callback and `ended` is shared. The decode here shows the stream's
    // bytes are all written by the time its end is reported.
    pipeline.begin_stream(*sinks.back(), [&, s] {
      ended.push_back(s);
      // Whole by now: the stream decodes.
      const auto decoded = raw_lzma2_decode(packed[s], options.dict_size);
      EXPECT_EQ(decoded.size(), sizes[s]) << s;
      return io::Status();
    });
    // Each stream starts 1000 bytes further into the text, so no two inputs are the same.
    const std::string input = all.substr(s * 1000, sizes[s]);
    for (std::size_t at = 0; at < input.size();) {
      // Piece sizes wander: at 0 the piece is 4096 bytes, at 4096 it is 8192, and at 8192 it is
      // 4096 + 3192 = 7288, never past the input's end.
      const std::size_t n = std::min<std::size_t>(input.size() - at, 4096 + at % 5000);
      ASSERT_TRUE(pipeline.write(std::span(reinterpret_cast<const std::uint8_t*>(input.data() + at), n)));
      at += n;
    }
    // One stream is all out before it ends: its end marker comes alone.
    if (sizes[s] == 2 * kChunk) {
      ASSERT_TRUE(pipeline.drain());
    }
    ASSERT_TRUE(pipeline.end_stream());
  }
  // Waits for every chunk, then requires the end reports in stream order 0 to 8.
  ASSERT_TRUE(pipeline.drain());
  std::vector<std::size_t> in_order(sizes.size());
  for (std::size_t i = 0; i < in_order.size(); ++i) in_order[i] = i;
  EXPECT_EQ(ended, in_order);
  for (std::size_t s = 0; s < sizes.size(); ++s) {
    const auto decoded = raw_lzma2_decode(packed[s], options.dict_size);
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), all.substr(s * 1000, sizes[s])) << sizes[s];
  }
  // An empty stream is only the LZMA2 end-of-stream control byte.
  EXPECT_EQ(packed[0], std::vector<std::uint8_t>{0x00});
}

// An incompressible chunk comes out in stored LZMA2 chunks, each a little
// larger than its input: a large one needs room beyond any tight bound
// reckoned from its input size.
TEST(SevenZLzma2Chunks, LargeIncompressibleChunk) {
  // The quickest settings: the stored chunks are the same.
  lzma_options_lzma options = lzma2_options(lzma2_row(1));
  // Random data gets stored chunks whatever the match search does, so the cheapest search saves
  // time without changing the output.
  options.nice_len = 8;
  options.depth = 1;
  // 40 MiB plus 1000 bytes of random input: one full chunk and a small second one.
  constexpr std::size_t kChunk = 40 << 20;
  Lzma2ChunkPool pool(2, options);
  ChunkPipeline pipeline(pool, kChunk);
  const std::string input = test::pseudo_random(kChunk + 1000, 11);
  std::vector<std::uint8_t> packed;
  io::VecWriter sink(packed);
  pipeline.begin_stream(sink, [] { return io::Status(); });
  ASSERT_TRUE(pipeline.write(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size())));
  ASSERT_TRUE(pipeline.end_stream());
  const auto drained = pipeline.drain();
  ASSERT_TRUE(drained) << drained.error().message();
  // Stored chunks add their own headers, so the output is larger than the input.
  EXPECT_GT(packed.size(), input.size());
  const auto decoded = raw_lzma2_decode(packed, options.dict_size);
  EXPECT_TRUE(std::string(decoded.begin(), decoded.end()) == input);
}

// The single encoder needs no pool; finish() is what writes the last chunk and the end marker.
TEST(SevenZLzma2Chunks, SingleEncoderDecodes) {
  const lzma_options_lzma options = lzma2_options(lzma2_row(5));
  const std::string input = test::pseudo_random(300000, 2) + std::string(300000, 'z');
  std::vector<std::uint8_t> packed;
  io::VecWriter sink(packed);
  auto encoder = single_lzma2_encoder(sink, options);
  ASSERT_TRUE(encoder);
  ASSERT_TRUE(io::write_all(**encoder, std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size())));
  ASSERT_TRUE((*encoder)->finish());
  const auto decoded = raw_lzma2_decode(packed, options.dict_size);
  EXPECT_EQ(std::string(decoded.begin(), decoded.end()), input);
}

// A pipeline dropped in the middle gives its running chunks up and waits for them.
TEST(SevenZLzma2Chunks, DroppedPipelineStopsItsChunks) {
  const lzma_options_lzma options = lzma2_options(lzma2_row(5));
  Lzma2ChunkPool pool(2, options);
  const std::string input = test::pseudo_random(3 << 19, 3);
  std::vector<std::uint8_t> packed;
  io::VecWriter sink(packed);
  bool ended = false;
  {
    // The pipeline is destroyed at the end of this scope with no drain, while its chunks may still
    // be running.
    ChunkPipeline pipeline(pool, 1 << 19);
    pipeline.begin_stream(sink, [&] { return ended = true, io::Status(); });
    ASSERT_TRUE(pipeline.write(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size())));
    ASSERT_TRUE(pipeline.end_stream());
  }
  // The stream's end was never reached, so its callback must not have run.
  EXPECT_FALSE(ended);
  // The pool is still usable afterwards.
  ChunkPipeline pipeline(pool, 1 << 19);
  packed.clear();
  pipeline.begin_stream(sink, [] { return io::Status(); });
  ASSERT_TRUE(pipeline.write(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), 1000)));
  ASSERT_TRUE(pipeline.end_stream());
  ASSERT_TRUE(pipeline.drain());
  const auto decoded = raw_lzma2_decode(packed, options.dict_size);
  EXPECT_EQ(decoded.size(), 1000u);
}

}  // namespace
}  // namespace pz::sevenz
