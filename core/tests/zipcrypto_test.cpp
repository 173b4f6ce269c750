/*
 * Tests ZipCrypto decryption against an archive written by the 7zz tool and against data encrypted
 * by the library's own ZipCrypto. Each test checks that the right password yields the plaintext
 * and that wrong passwords are turned away by the header's check byte.
 */
#include <gtest/gtest.h>

#include "crypto/zipcrypto.hpp"
#include "test_support.hpp"
#include "zip/locate.hpp"

namespace pz {
namespace {

using test::run;
using test::TempDir;

// Builds a stored (-mx0), ZipCrypto-encrypted one-entry archive with 7zz and reads its first local
// header directly, so the entry's header starts at offset 0.
TEST(ZipCrypto, DecryptsStoredEntryOf7zzAndChecksThePassword) {
  PZ_REQUIRE_TOOL("7zz");
  TempDir dir;
  const std::string content = test::pseudo_random(5000, 8);
  test::write_file(dir / "f.bin", content);
  ASSERT_EQ(run("7zz a -tzip -mx0 -psecret -mem=ZipCrypto z.zip f.bin", dir.path()), 0);
  const std::string bytes = test::read_file(dir / "z.zip");
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  // Bit 0 of the general-purpose flags marks the entry as encrypted.
  ASSERT_EQ(zip::le16(p + 6) & 1, 1);
  // The check byte is taken as the high byte of the CRC-32 at offset 14.
  const std::uint8_t check = static_cast<std::uint8_t>(zip::le32(p + 14) >> 24);
  // Data begins after the 30-byte fixed header, the name and the extra field, whose lengths sit at
  // offsets 26 and 28.
  const std::size_t start = 30 + zip::le16(p + 26) + zip::le16(p + 28);
  // The size at offset 18 counts the 12-byte encryption header together with the data.
  const std::vector<std::uint8_t> stored(p + start, p + start + zip::le32(p + 18));

  // 7zz's header is random and one wrong password in 256 passes the one-byte
  // check, so only a run of wrong passwords all passing would be a fault.
  int passed = 0;
  for (const char* pw : {"a", "b", "c", "d"}) {
    io::MemReader wrong_in(stored);
    auto wrong = crypto::open_zipcrypto_entry(wrong_in, pw, check);
    // The outer result is the read itself; the inner value is empty when the check byte does not
    // match.
    ASSERT_TRUE(wrong);
    passed += wrong->has_value();
  }
  EXPECT_LT(passed, 4);

  auto in = std::make_unique<io::MemReader>(stored);
  auto keys = crypto::open_zipcrypto_entry(*in, "secret", check);
  ASSERT_TRUE(keys && keys->has_value());
  // The reader decrypts what follows the header, from where open_zipcrypto_entry left the stream,
  // using the keys it returned.
  crypto::ZipCryptoReader reader(std::move(in), **keys);
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(io::read_to_end(reader, out));
  EXPECT_EQ(std::string(out.begin(), out.end()), content);
}

TEST(ZipCrypto, EncryptedHeaderAndDataRoundTrip) {
  const std::string text = "some text to hide";
  // A fixed header makes the outcome for a given password repeatable, so the single wrong password
  // below can be required to fail.
  std::vector<std::uint8_t> data(crypto::kZipCryptoHeaderLen, 0x55);
  data.back() = 0xC3;  // the check byte
  data.insert(data.end(), text.begin(), text.end());
  // Encrypts the header and the text in place under the password's keys.
  crypto::ZipCrypto("pw").encrypt(data);

  io::MemReader wrong_in(data);
  auto wrong = crypto::open_zipcrypto_entry(wrong_in, "pW", 0xC3);
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(wrong->has_value());

  auto in = std::make_unique<io::MemReader>(data);
  auto keys = crypto::open_zipcrypto_entry(*in, "pw", 0xC3);
  ASSERT_TRUE(keys && keys->has_value());
  crypto::ZipCryptoReader reader(std::move(in), **keys);
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(io::read_to_end(reader, out));
  EXPECT_EQ(std::string(out.begin(), out.end()), text);
}

}  // namespace
}  // namespace pz
