// Crafting 7z archives byte by byte for the reader's tests: the format's
// numbers, and a whole archive around a packed part and a header.
#pragma once

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <lzma.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "sevenz/ids.hpp"

namespace pz::test::sevenz_craft {

using Bytes = std::vector<std::uint8_t>;

inline const Bytes kEnd{sevenz::prop::kEnd};

// The format's variable-length number.
inline Bytes num(std::uint64_t v) {
  for (int extra = 0; extra < 8; ++extra) {
    // `extra` bytes follow; the first byte keeps 7 - extra bits of the value.
    if (v < (std::uint64_t{1} << (8 * extra + 7 - extra))) {
      Bytes out;
      const std::uint8_t mask = static_cast<std::uint8_t>(0xFF00 >> extra);
      out.push_back(static_cast<std::uint8_t>(mask | (v >> (8 * extra))));
      for (int i = 0; i < extra; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
      return out;
    }
  }
  Bytes out{0xFF};
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline void put_le(Bytes& b, std::size_t at, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline Bytes le32(std::uint32_t v) {
  Bytes b(4);
  put_le(b, 0, v, 4);
  return b;
}

inline std::uint32_t crc32(const Bytes& b) { return static_cast<std::uint32_t>(libdeflate_crc32(0, b.data(), b.size())); }

// A whole archive: signature header, `packed` data, then `header`; the
// header's offset and size can be overridden to lie.
inline Bytes archive(const Bytes& packed, const Bytes& header, std::optional<std::uint64_t> offset = {},
                     std::optional<std::uint64_t> size = {}) {
  Bytes out{'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0, 4};
  out.resize(32, 0);
  put_le(out, 12, offset.value_or(packed.size()), 8);
  put_le(out, 20, size.value_or(header.size()), 8);
  put_le(out, 28, crc32(header), 4);
  put_le(out, 8, libdeflate_crc32(0, out.data() + 12, 20), 4);
  out.insert(out.end(), packed.begin(), packed.end());
  out.insert(out.end(), header.begin(), header.end());
  return out;
}

constexpr std::uint8_t kDictionary1MiB = 16;  // LZMA2's property byte for a 1 MiB dictionary

// `plain` as a raw LZMA2 stream (1 MiB dictionary, fastest preset).
inline Bytes lzma2(const Bytes& plain) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 0);
  opt.dict_size = 1 << 20;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  Bytes out(plain.size() / 2 + 4096);
  std::size_t pos = 0;
  EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, plain.data(), plain.size(), out.data(), &pos, out.size()), LZMA_OK);
  out.resize(pos);
  return out;
}

// An LZMA2 stream's chunks, each with its decoded size; the end mark is left out.
inline std::vector<std::pair<Bytes, std::uint64_t>> lzma2_chunks(const Bytes& stream) {
  std::vector<std::pair<Bytes, std::uint64_t>> chunks;
  std::size_t at = 0;
  while (at < stream.size() && stream[at] != 0x00) {
    const std::uint8_t control = stream[at];
    std::uint64_t unpacked = 0;
    std::size_t length = 0;
    if (control <= 0x02) {
      unpacked = ((stream[at + 1] << 8) | stream[at + 2]) + 1;
      length = 3 + unpacked;
    } else {
      unpacked = (((control & 0x1Fu) << 16) | (stream[at + 1] << 8) | stream[at + 2]) + 1;
      length = (control >= 0xC0 ? 6 : 5) + ((stream[at + 3] << 8) | stream[at + 4]) + 1;
    }
    chunks.emplace_back(Bytes(stream.begin() + at, stream.begin() + at + length), unpacked);
    at += length;
  }
  return chunks;
}

// `prefix` followed by zeros, about `size` bytes in all, as LZMA2. Zeros
// settle the coder into a state where every full chunk of them is coded
// the same, so the stream is made by repeating one such chunk rather than
// by coding a gigabyte. Answers the stream and its exact decoded size.
inline std::pair<Bytes, std::uint64_t> lzma2_of_zeros_after(const Bytes& prefix, std::uint64_t size) {
  Bytes start = prefix;
  start.resize(8 << 20, 0);
  auto chunks = lzma2_chunks(lzma2(start));
  EXPECT_GE(chunks.size(), 4u);
  const auto last = chunks.back();
  chunks.pop_back();
  const auto repeated = chunks.back();
  EXPECT_EQ(repeated.first, chunks[chunks.size() - 2].first) << "full chunks of zeros are coded alike";
  Bytes stream;
  std::uint64_t decoded = 0;
  for (const auto& [bytes, unpacked] : chunks) {
    stream.insert(stream.end(), bytes.begin(), bytes.end());
    decoded += unpacked;
  }
  while (decoded + repeated.second + last.second <= size) {
    stream.insert(stream.end(), repeated.first.begin(), repeated.first.end());
    decoded += repeated.second;
  }
  stream.insert(stream.end(), last.first.begin(), last.first.end());
  stream.push_back(0x00);
  return {stream, decoded + last.second};
}

}  // namespace pz::test::sevenz_craft
