/*
 * Implements traditional PKWARE encryption. Three keys are seeded from the password and updated
 * with each plaintext byte; each keystream byte is derived from the third key.
 * open_zipcrypto_entry decrypts the 12-byte header to check the password and leaves the keys
 * positioned for the data, which ZipCryptoReader then decrypts as it is read.
 */
#include "crypto/zipcrypto.hpp"

#include <zlib.h>

namespace pz::crypto {
namespace {

// One step of CRC-32 as the key schedule uses it: crc32 table lookup on the
// low byte, without the usual pre- and post-inversion.
std::uint32_t crc_step(std::uint32_t crc, std::uint8_t b) {
  // zlib's own CRC-32 table, fetched once.
  static const z_crc_t* table = get_crc_table();
  return table[(crc ^ b) & 0xFF] ^ (crc >> 8);
}

}  // namespace

ZipCrypto::ZipCrypto(std::string_view password) {
  for (char c : password) update(static_cast<std::uint8_t>(c));
}

std::uint8_t ZipCrypto::stream_byte() const {
  // Uses only the low 16 bits of k2, with bit 1 forced on; the product's second byte is the
  // keystream byte.
  const std::uint32_t t = (k2_ | 2) & 0xFFFF;
  return static_cast<std::uint8_t>((t * (t ^ 1)) >> 8);
}

void ZipCrypto::update(std::uint8_t plain) {
  k0_ = crc_step(k0_, plain);
  k1_ = (k1_ + (k0_ & 0xFF)) * 134775813u + 1;
  k2_ = crc_step(k2_, static_cast<std::uint8_t>(k1_ >> 24));
}

void ZipCrypto::decrypt(std::span<std::uint8_t> data) {
  for (auto& b : data) {
    b ^= stream_byte();
    // The keys advance with the plaintext, so decryption updates with the byte only after it has
    // been XORed back.
    update(b);
  }
}

void ZipCrypto::encrypt(std::span<std::uint8_t> data) {
  for (auto& b : data) {
    // The plaintext is saved first because the XOR overwrites it, and the keys must see the
    // plaintext.
    const std::uint8_t plain = b;
    b ^= stream_byte();
    update(plain);
  }
}

io::Result<std::optional<ZipCrypto>> open_zipcrypto_entry(io::Reader& r, std::string_view password,
                                                          std::uint8_t check_byte) {
  std::array<std::uint8_t, kZipCryptoHeaderLen> header{};
  if (auto st = io::read_exact(r, header); !st) return io::fail(st.error());
  ZipCrypto keys(password);
  // Decrypting the header also advances the keys through its 12 bytes, which is the state the
  // entry's data expects.
  keys.decrypt(header);
  if (header[kZipCryptoHeaderLen - 1] != check_byte) return std::optional<ZipCrypto>{};
  return std::optional<ZipCrypto>(keys);
}

io::Result<std::size_t> ZipCryptoReader::read(std::span<std::uint8_t> buf) {
  auto n = inner_->read(buf);
  // Only the bytes actually read are decrypted, so the key state stays in step with the stream; on
  // an error nothing is touched.
  if (n) keys_.decrypt(buf.first(*n));
  return n;
}

}  // namespace pz::crypto
