/*
 * Tests the WinZip AES reader and cipher against archives that 7zz encrypts, and the cipher
 * against itself. first_entry reads the first local header of a 7zz-made ZIP at fixed offsets,
 * takes the AES strength from its 0x9901 extra field and returns the stored bytes. decrypt then
 * runs those bytes through open_aes_entry and AesDecryptReader and turns each outcome into a
 * string for the tests to compare. The 7zz archives are made with -mx0, so each entry is stored
 * before it is encrypted.
 */
#include <gtest/gtest.h>

#include "crypto/winzip_aes.hpp"
#include "test_support.hpp"
#include "zip/locate.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using crypto::AesStrength;
using test::run;
using test::TempDir;

// The strength stays Aes256 when no 0x9901 field is found.
struct StoredAesEntry {
  AesStrength strength = AesStrength::Aes256;
  std::vector<std::uint8_t> data;  // salt, verifier, ciphertext, code
};

// The first entry of a ZIP made by 7zz, found by hand: the local header, its
// 0x9901 extra field and the stored bytes that follow.
StoredAesEntry first_entry(const fs::path& zip) {
  // Offsets follow the ZIP local header: method at 8, compressed size at 18, name and extra
  // lengths at 26 and 28, and the name from 30.
  const std::string bytes = test::read_file(zip);
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  EXPECT_EQ(zip::le32(p), 0x04034b50u);
  EXPECT_EQ(zip::le16(p + 8), 99);  // method: AES
  const std::uint32_t packed = zip::le32(p + 18);
  const std::uint16_t name_len = zip::le16(p + 26), extra_len = zip::le16(p + 28);
  StoredAesEntry e;
  // Walks the extra fields as id, length and data, stopping when fewer than four bytes are left
  // for a field header.
  for (std::size_t i = 30 + name_len; i + 4 <= 30u + name_len + extra_len;) {
    const std::uint16_t id = zip::le16(p + i), len = zip::le16(p + i + 2);
    if (id == 0x9901) {
      // Within the AES field the data starts at i + 4: vendor letter at 6, strength byte at 8, and
      // the method used inside at 9.
      EXPECT_EQ(p[i + 6], 'A');
      EXPECT_TRUE(crypto::aes_strength_from_byte(p[i + 8], e.strength));
      EXPECT_EQ(zip::le16(p + i + 9), 0);  // stored inside
    }
    i += 4 + len;
  }
  // The encrypted bytes follow the name and extra field, and their length is the compressed size.
  const std::size_t start = 30 + name_len + extra_len;
  e.data.assign(p + start, p + start + packed);
  return e;
}

// Decrypts through the reader; "error: <text>" on failure, "wrong" for a bad verifier.
std::string decrypt(const StoredAesEntry& e, const std::string& password) {
  io::MemReader in(e.data);
  // Reads the salt and verifier from in; the result is an error, or empty when the verifier does
  // not match the password.
  auto cipher = crypto::open_aes_entry(in, password, e.strength);
  if (!cipher) return "error: " + cipher.error().text;
  if (!*cipher) return "wrong";
  // Ciphertext length alone: the entry's size minus the salt, verifier and code that aes_overhead
  // counts.
  const std::uint64_t ct = e.data.size() - crypto::aes_overhead(e.strength);
  // in is moved while positioned just past the salt and verifier.
  crypto::AesDecryptReader reader(std::make_unique<io::MemReader>(std::move(in)), std::move(**cipher), ct);
  std::vector<std::uint8_t> out;
  // A failed authentication check shows up here, as an error from reading.
  auto r = io::read_to_end(reader, out);
  if (!r) return "error: " + r.error().text;
  return std::string(out.begin(), out.end());
}

TEST(WinZipAes, DecryptsEntriesOf7zzAtEveryStrength) {
  PZ_REQUIRE_TOOL("7zz");
  TempDir dir;
  const std::string content = test::pseudo_random(100000, 4);  // spans many keystream batches
  test::write_file(dir / "f.bin", content);
  for (std::string s : {"AES128", "AES192", "AES256"}) {
    // One archive per strength, each named after it; -mx0 stores the file and -mem picks the
    // strength.
    ASSERT_EQ(run("7zz a -tzip -mx0 -psecret -mem=" + s + " " + s + ".zip f.bin", dir.path()), 0);
    const auto e = first_entry(dir / (s + ".zip"));
    EXPECT_EQ(decrypt(e, "secret"), content) << s;
    EXPECT_EQ(decrypt(e, "not the password"), "wrong") << s;
  }
}

TEST(WinZipAes, DamagedCiphertextFailsAuthentication) {
  PZ_REQUIRE_TOOL("7zz");
  TempDir dir;
  test::write_file(dir / "f.txt", "hello, authenticated world");
  ASSERT_EQ(run("7zz a -tzip -mx0 -psecret -mem=AES256 a.zip f.txt", dir.path()), 0);
  auto e = first_entry(dir / "a.zip");
  // Index 16 + 2 + 3 lies past AES-256's 16-byte salt and 2-byte verifier, so this flips the low
  // bit of the fourth ciphertext byte; decryption must then fail on the code rather than return
  // altered text.
  e.data[16 + 2 + 3] ^= 0x01;
  EXPECT_EQ(decrypt(e, "secret"), std::string("error: ") + crypto::kAesAuthFailure);
}

TEST(WinZipAes, PiecewiseEncryptionMatchesOneShotAndRoundTrips) {
  const std::vector<std::uint8_t> salt(16, 7);
  auto keys = crypto::derive_aes_keys("pw", salt, AesStrength::Aes256);
  ASSERT_TRUE(keys);
  const std::string text = test::pseudo_random(10000, 2);
  std::vector<std::uint8_t> whole(text.begin(), text.end()), pieces = whole;
  auto a = crypto::AesCipher::create(*keys);
  auto b = crypto::AesCipher::create(*keys);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->encrypt(whole));
  // Piece sizes run 1, 4, 13, 40, 121, 364, 1093, 3280, 1643, and so on, taken modulo 4099, and
  // the last piece is cut to what is left, so many uneven pieces are encrypted.
  for (std::size_t off = 0, step = 1; off < pieces.size(); off += step, step = step * 3 % 4099 + 1)
    ASSERT_TRUE(b->encrypt(std::span(pieces).subspan(off, std::min(step, pieces.size() - off))));
  EXPECT_EQ(whole, pieces);
  // Both ciphers must also give the same authentication code.
  EXPECT_EQ(*a->auth_code(), *b->auth_code());

  // A fresh cipher with the same keys decrypts the ciphertext in place back to the text.
  auto d = crypto::AesCipher::create(*keys);
  ASSERT_TRUE(d->decrypt(whole));
  EXPECT_EQ(std::string(whole.begin(), whole.end()), text);
}

}  // namespace
}  // namespace pz
