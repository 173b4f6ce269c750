#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/sevenz_aes.hpp"
#include "test_support.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using crypto::AesCbc;
using test::TempDir;

struct StoredAes {
  std::vector<std::uint8_t> props;
  std::vector<std::uint8_t> ciphertext;
};

// The AES coder's properties and the one packed stream of a 7z archive that
// 7zz wrote with the Copy method and a plain header, found by hand: the coder
// record is its flag byte 0x24, the method id and the property size.
StoredAes stored_aes(const fs::path& archive, std::size_t plain_len) {
  const std::string bytes = test::read_file(archive);
  const std::string coder = std::string("\x24\x06\xF1\x07\x01", 5);
  const auto at = bytes.find(coder);
  EXPECT_NE(at, std::string::npos);
  StoredAes s;
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t props_len = p[at + coder.size()];
  s.props.assign(p + at + coder.size() + 1, p + at + coder.size() + 1 + props_len);
  const std::size_t padded = (plain_len + 15) / 16 * 16;
  s.ciphertext.assign(p + 32, p + 32 + padded);  // packed data follows the signature header
  return s;
}

std::string decrypt(const StoredAes& s, const std::string& password) {
  auto params = crypto::parse_sevenz_aes_props(s.props);
  if (!params) return "error: " + params.error().text;
  auto key = crypto::derive_sevenz_key(password, params->salt, params->cycles_power);
  if (!key) return "error: " + key.error().text;
  auto cipher = AesCbc::create(*key, crypto::sevenz_aes_iv(*params), AesCbc::Direction::Decrypt);
  if (!cipher) return "error: " + cipher.error().text;
  auto reader = crypto::sevenz_aes_decoder(std::make_unique<io::MemReader>(s.ciphertext), std::move(*cipher));
  std::vector<std::uint8_t> out;
  if (auto r = io::read_to_end(*reader, out); !r) return "error: " + r.error().text;
  return std::string(out.begin(), out.end());
}

TEST(SevenZAes, DecryptsWhat7zzEncrypted) {
  PZ_REQUIRE_TOOL("7zz");
  TempDir dir;
  for (const std::size_t len : {std::size_t{1000}, std::size_t{4096}, std::size_t{70000}}) {
    const std::string plain = test::pseudo_random(len, static_cast<std::uint32_t>(len));
    test::write_file(dir / "f.bin", plain);
    fs::remove(dir / "x.7z");
    ASSERT_EQ(test::run("7zz a -t7z -m0=Copy -mhc=off -mhe=off -psecret x.7z f.bin", dir.path()), 0);
    const StoredAes s = stored_aes(dir / "x.7z", len);
    auto params = crypto::parse_sevenz_aes_props(s.props);
    ASSERT_TRUE(params) << params.error().text;
    EXPECT_EQ(crypto::sevenz_aes_props(*params), s.props);
    const std::string out = decrypt(s, "secret");
    ASSERT_EQ(out.size(), (len + 15) / 16 * 16) << out.substr(0, 80);
    EXPECT_TRUE(out.starts_with(plain)) << len;
    EXPECT_FALSE(decrypt(s, "secreT").starts_with(plain.substr(0, 64)));
  }
}

TEST(SevenZAes, PropertiesAndPowers) {
  struct Case {
    std::vector<std::uint8_t> props;
    bool ok;
    unsigned power;
    std::size_t salt, iv;
  } cases[] = {
      {{0x13}, true, 19, 0, 0},                           // neither salt nor IV
      {{0x53, 0x0F}, false, 0, 0, 0},                     // IV of 16 announced, none given
      {{0xD3, 0x00, 1, 2}, true, 19, 1, 1},               // one byte each
      {{0x13, 0x00}, false, 0, 0, 0},                     // stray byte
      {{0x19}, false, 0, 0, 0},                           // power 25: refused
      {{0x3F}, true, crypto::kSevenZDirectKeyPower, 0, 0},  // the direct key
      {{}, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto p = crypto::parse_sevenz_aes_props(c.props);
    ASSERT_EQ(p.has_value(), c.ok) << testing::PrintToString(c.props);
    if (!c.ok) continue;
    EXPECT_EQ(p->cycles_power, c.power);
    EXPECT_EQ(p->salt.size(), c.salt);
    EXPECT_EQ(p->iv.size(), c.iv);
    EXPECT_EQ(crypto::sevenz_aes_props(*p), c.props);
  }
  // The direct key is salt then UTF-16LE password, zero-padded.
  const std::vector<std::uint8_t> salt{9, 8};
  auto key = crypto::derive_sevenz_key("ab", salt, crypto::kSevenZDirectKeyPower);
  ASSERT_TRUE(key);
  crypto::SevenZAesKey want{};
  want[0] = 9, want[1] = 8, want[2] = 'a', want[4] = 'b';
  EXPECT_EQ(*key, want);
  EXPECT_FALSE(crypto::derive_sevenz_key("ab", salt, 40));
}

TEST(SevenZAes, EncryptWriterRoundTripsAndCacheAgrees) {
  crypto::SevenZKeyCache cache("pässword");
  const std::vector<std::uint8_t> salt{1, 2, 3};
  auto key = cache.key(salt, 6);
  ASSERT_TRUE(key);
  EXPECT_EQ(*cache.key(salt, 6), *key);
  EXPECT_EQ(*crypto::derive_sevenz_key("pässword", salt, 6), *key);
  EXPECT_NE(*cache.key(salt, 7), *key);
  const crypto::SevenZAesIv iv{7};
  for (const std::size_t len : {std::size_t{0}, std::size_t{15}, std::size_t{16}, std::size_t{200001}}) {
    const std::string plain = test::pseudo_random(len, 3);
    std::vector<std::uint8_t> sealed;
    io::VecWriter sink(sealed);
    auto enc = AesCbc::create(*key, iv, AesCbc::Direction::Encrypt);
    ASSERT_TRUE(enc);
    crypto::SevenZAesEncryptWriter w(sink, std::move(*enc));
    // Odd piece sizes cross the block and buffer boundaries.
    for (std::size_t at = 0; at < len;) {
      const std::size_t n = std::min<std::size_t>(len - at, 777);
      ASSERT_TRUE(io::write_all(w, std::string_view(plain).substr(at, n)));
      at += n;
    }
    ASSERT_TRUE(w.finish());
    EXPECT_EQ(w.plaintext_size(), len);
    ASSERT_EQ(sealed.size(), (len + 15) / 16 * 16);
    auto dec = AesCbc::create(*key, iv, AesCbc::Direction::Decrypt);
    ASSERT_TRUE(dec);
    auto reader = crypto::sevenz_aes_decoder(std::make_unique<io::MemReader>(sealed), std::move(*dec));
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(io::read_to_end(*reader, out));
    ASSERT_EQ(out.size(), sealed.size());
    EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(len)), plain);
    EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(len), out.end(), [](auto b) { return b == 0; }));
  }
  // Input cut inside a block is refused.
  auto dec = AesCbc::create(*key, iv, AesCbc::Direction::Decrypt);
  ASSERT_TRUE(dec);
  auto reader = crypto::sevenz_aes_decoder(std::make_unique<io::MemReader>(std::vector<std::uint8_t>(40)),
                                           std::move(*dec));
  std::vector<std::uint8_t> out;
  EXPECT_FALSE(io::read_to_end(*reader, out));
}

}  // namespace
}  // namespace pz
