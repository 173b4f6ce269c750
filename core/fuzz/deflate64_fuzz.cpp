// The Deflate64 decoder. The first byte picks the variant; the rest is the
// raw stream. Read as plain Deflate, the decoder must agree with zlib: the
// same bytes when both reach the end of the final block, and a failure
// where zlib finds the stream damaged.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/deflate64.hpp"
#include "fuzz_support.hpp"

namespace {

constexpr std::uint64_t kCap = std::uint64_t{8} << 20;

enum class Outcome { Done, Damaged, TooLong };

// zlib's raw inflate of all of `in`, up to kCap bytes of output.
Outcome zlib_inflate(const std::uint8_t* in, std::size_t size, std::vector<std::uint8_t>& out) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) std::abort();
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = static_cast<uInt>(size);
  std::uint8_t buf[16384];
  Outcome outcome = Outcome::TooLong;
  while (out.size() < kCap) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    const int rc = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
    if (rc == Z_STREAM_END) {
      outcome = Outcome::Done;
      break;
    }
    if (rc != Z_OK) {  // damaged data, or the input ended (Z_BUF_ERROR)
      outcome = Outcome::Damaged;
      break;
    }
  }
  inflateEnd(&z);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool plain = (data[0] & 1) != 0;
  const std::uint8_t* stream = data + 1;
  const std::size_t n = size - 1;
  auto decoder = pz::codec::deflate64_decoder(
      pz::fuzz::memory_input(stream, n),
      plain ? pz::codec::DeflateVariant::Deflate : pz::codec::DeflateVariant::Deflate64);
  std::vector<std::uint8_t> ours;
  const bool ours_done = pz::fuzz::read_all(*decoder, ours, kCap);
  if (!plain) return 0;

  std::vector<std::uint8_t> theirs;
  const Outcome outcome = zlib_inflate(stream, n, theirs);
  if (outcome == Outcome::TooLong || (!ours_done && ours.size() >= kCap)) return 0;
  if (outcome == Outcome::Done && (!ours_done || ours != theirs)) std::abort();
  if (outcome == Outcome::Damaged && ours_done) std::abort();
  return 0;
}
