// 7z's AES-256 coder (method 06 F1 07 01): the key made from the password by
// SHA-256 over 2^power rounds of salt, UTF-16LE password and round counter,
// and AES-256 in CBC mode. Encrypted data is padded with zeros to whole
// 16-byte blocks; the folder's unpack sizes tell where it really ends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io.hpp"

namespace pz::crypto {

inline constexpr std::size_t kSevenZAesBlock = 16;
inline constexpr std::size_t kSevenZAesKeyLen = 32;
// Powers above this are refused: each step doubles the derivation time.
inline constexpr unsigned kSevenZMaxCyclesPower = 24;
// This power means no hashing: the key is the salt and password themselves.
inline constexpr unsigned kSevenZDirectKeyPower = 0x3F;

using SevenZAesKey = std::array<std::uint8_t, kSevenZAesKeyLen>;
using SevenZAesIv = std::array<std::uint8_t, kSevenZAesBlock>;

// The coder's properties: the power of two of the rounds, the salt and the IV
// (each at most 16 bytes; a shorter IV is padded with zeros).
struct SevenZAesParams {
  unsigned cycles_power = 19;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> iv;
};

// Reads the coder's property bytes; InvalidData when they are malformed or
// the power is one this program refuses.
io::Result<SevenZAesParams> parse_sevenz_aes_props(std::span<const std::uint8_t> props);
// The property bytes for `params` (salt and IV of at most 16 bytes).
std::vector<std::uint8_t> sevenz_aes_props(const SevenZAesParams& params);
// The IV of `params` padded to a whole block.
SevenZAesIv sevenz_aes_iv(const SevenZAesParams& params);

// The key for a UTF-8 password. Slow by design: 2^19 rounds take a good part
// of a second.
io::Result<SevenZAesKey> derive_sevenz_key(std::string_view password, std::span<const std::uint8_t> salt,
                                           unsigned cycles_power);

// Derived keys of one archive and password, so that blocks sharing a salt
// and power cost one derivation. Safe to use from several threads.
class SevenZKeyCache {
 public:
  explicit SevenZKeyCache(std::string password) : password_(std::move(password)) {}
  io::Result<SevenZAesKey> key(std::span<const std::uint8_t> salt, unsigned cycles_power);

 private:
  struct Known {
    std::vector<std::uint8_t> salt;
    unsigned power;
    SevenZAesKey key;
  };
  std::string password_;
  std::mutex lock_;
  std::vector<Known> known_;
};

// AES-256-CBC over whole blocks, in place, keeping the chaining value between
// calls.
class AesCbc {
 public:
  enum class Direction { Encrypt, Decrypt };
  static io::Result<AesCbc> create(const SevenZAesKey& key, const SevenZAesIv& iv, Direction direction);
  AesCbc(AesCbc&&) noexcept;
  AesCbc& operator=(AesCbc&&) noexcept;
  ~AesCbc();

  // `data.size()` must be a multiple of 16.
  io::Status process(std::span<std::uint8_t> data);

 private:
  struct State;
  explicit AesCbc(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Plaintext out of encrypted input. The input must end on a block boundary;
// the plaintext comes out with the padding (the caller cuts it at the size).
io::ReaderBox sevenz_aes_decoder(io::ReaderBox input, AesCbc cipher);

// Encrypts what is written to it into `inner`; finish() pads the last block
// with zeros and writes it out. Returns the number of plaintext bytes taken.
class SevenZAesEncryptWriter final : public io::Writer {
 public:
  SevenZAesEncryptWriter(io::Writer& inner, AesCbc cipher);
  io::Result<std::size_t> write(std::span<const std::uint8_t> data) override;
  // Pads, encrypts and writes the rest; call once, after the last write.
  io::Status finish();
  std::uint64_t plaintext_size() const { return taken_; }

 private:
  io::Status drain();
  io::Writer& inner_;
  AesCbc cipher_;
  std::vector<std::uint8_t> buf_;
  std::uint64_t taken_ = 0;
};

}  // namespace pz::crypto
