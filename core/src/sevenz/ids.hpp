// The numbers of the 7z format shared by its reader and writer: the
// signature, the property ids of the header and the coder method ids.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace pz::sevenz {

inline constexpr std::array<std::uint8_t, 6> kSignature{'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
inline constexpr std::uint8_t kMajorVersion = 0;
// Signature (6), version (2), start-header CRC (4), next-header offset (8),
// size (8) and CRC (4).
inline constexpr std::size_t kSignatureHeaderSize = 32;

// Property ids of the header.
namespace prop {
inline constexpr std::uint8_t kEnd = 0x00;
inline constexpr std::uint8_t kHeader = 0x01;
inline constexpr std::uint8_t kArchiveProperties = 0x02;
inline constexpr std::uint8_t kAdditionalStreamsInfo = 0x03;
inline constexpr std::uint8_t kMainStreamsInfo = 0x04;
inline constexpr std::uint8_t kFilesInfo = 0x05;
inline constexpr std::uint8_t kPackInfo = 0x06;
inline constexpr std::uint8_t kUnpackInfo = 0x07;
inline constexpr std::uint8_t kSubStreamsInfo = 0x08;
inline constexpr std::uint8_t kSize = 0x09;
inline constexpr std::uint8_t kCrc = 0x0A;
inline constexpr std::uint8_t kFolder = 0x0B;
inline constexpr std::uint8_t kCodersUnpackSize = 0x0C;
inline constexpr std::uint8_t kNumUnpackStream = 0x0D;
inline constexpr std::uint8_t kEmptyStream = 0x0E;
inline constexpr std::uint8_t kEmptyFile = 0x0F;
inline constexpr std::uint8_t kAnti = 0x10;
inline constexpr std::uint8_t kName = 0x11;
inline constexpr std::uint8_t kCTime = 0x12;
inline constexpr std::uint8_t kATime = 0x13;
inline constexpr std::uint8_t kMTime = 0x14;
inline constexpr std::uint8_t kWinAttributes = 0x15;
inline constexpr std::uint8_t kComment = 0x16;
inline constexpr std::uint8_t kEncodedHeader = 0x17;
inline constexpr std::uint8_t kStartPos = 0x18;
inline constexpr std::uint8_t kDummy = 0x19;
}  // namespace prop

// Coder method ids, as stored (big-endian bytes, 1 to 4 of them).
namespace method {
inline constexpr std::array<std::uint8_t, 1> kCopy{0x00};
inline constexpr std::array<std::uint8_t, 1> kDelta{0x03};
inline constexpr std::array<std::uint8_t, 1> kArm64{0x0A};
inline constexpr std::array<std::uint8_t, 1> kRiscV{0x0B};
inline constexpr std::array<std::uint8_t, 1> kLzma2{0x21};
inline constexpr std::array<std::uint8_t, 3> kLzma{0x03, 0x01, 0x01};
inline constexpr std::array<std::uint8_t, 4> kX86{0x03, 0x03, 0x01, 0x03};
inline constexpr std::array<std::uint8_t, 4> kBcj2{0x03, 0x03, 0x01, 0x1B};
inline constexpr std::array<std::uint8_t, 4> kPowerPc{0x03, 0x03, 0x02, 0x05};
inline constexpr std::array<std::uint8_t, 4> kIa64{0x03, 0x03, 0x04, 0x01};
inline constexpr std::array<std::uint8_t, 4> kArm{0x03, 0x03, 0x05, 0x01};
inline constexpr std::array<std::uint8_t, 4> kArmThumb{0x03, 0x03, 0x07, 0x01};
inline constexpr std::array<std::uint8_t, 4> kSparc{0x03, 0x03, 0x08, 0x05};
inline constexpr std::array<std::uint8_t, 3> kPpmd{0x03, 0x04, 0x01};
inline constexpr std::array<std::uint8_t, 3> kDeflate{0x04, 0x01, 0x08};
inline constexpr std::array<std::uint8_t, 3> kDeflate64{0x04, 0x01, 0x09};
inline constexpr std::array<std::uint8_t, 3> kBzip2{0x04, 0x02, 0x02};
inline constexpr std::array<std::uint8_t, 4> kZstd{0x04, 0xF7, 0x11, 0x01};
inline constexpr std::array<std::uint8_t, 4> kAes{0x06, 0xF1, 0x07, 0x01};
}  // namespace method

// Whether a stored method id is `id`.
template <std::size_t N>
constexpr bool is_method(std::span<const std::uint8_t> stored, const std::array<std::uint8_t, N>& id) {
  if (stored.size() != N) return false;
  for (std::size_t i = 0; i < N; ++i)
    if (stored[i] != id[i]) return false;
  return true;
}

// Whether a stored method id is Copy. The id is a number written in as many
// bytes as it needs, so Copy's 0 may also be stored in none at all.
constexpr bool is_copy(std::span<const std::uint8_t> stored) {
  return stored.empty() || is_method(stored, method::kCopy);
}

}  // namespace pz::sevenz
