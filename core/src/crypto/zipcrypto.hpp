// Traditional PKWARE encryption of ZIP entries ("ZipCrypto"): three 32-bit
// keys updated with every plaintext byte, a 12-byte encryption header in
// front of the data whose last byte checks the password.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "io.hpp"

namespace pz::crypto {

inline constexpr std::size_t kZipCryptoHeaderLen = 12;

class ZipCrypto {
 public:
  // Keys initialised from the password's bytes.
  explicit ZipCrypto(std::string_view password);

  void decrypt(std::span<std::uint8_t> data);
  void encrypt(std::span<std::uint8_t> data);

 private:
  std::uint8_t stream_byte() const;
  void update(std::uint8_t plain);
  std::uint32_t k0_ = 0x12345678, k1_ = 0x23456789, k2_ = 0x34567890;
};

// Reads and decrypts the 12-byte header from `r`. `check_byte` is the high
// byte of the entry's CRC-32, or of its DOS time when the sizes follow the
// data (flag bit 3). Returns the keys ready for the data, or nothing when the
// check byte does not match (a wrong password). I/O errors pass up.
io::Result<std::optional<ZipCrypto>> open_zipcrypto_entry(io::Reader& r, std::string_view password,
                                                          std::uint8_t check_byte);

// Decrypts a borrowed or owned reader's bytes as they are read.
class ZipCryptoReader final : public io::Reader {
 public:
  ZipCryptoReader(io::ReaderBox inner, ZipCrypto keys) : inner_(std::move(inner)), keys_(keys) {}
  io::Result<std::size_t> read(std::span<std::uint8_t> buf) override;

 private:
  io::ReaderBox inner_;
  ZipCrypto keys_;
};

}  // namespace pz::crypto
