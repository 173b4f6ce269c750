// Reading entries from their local headers alone, as the repair does.
#include <gtest/gtest.h>

#include "zip/local_stream.hpp"
#include "zip_read_support.hpp"

namespace pz {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Copies the whole file into a byte vector so that a zip::SpanReader can walk it from offset 0.
std::vector<std::uint8_t> file_bytes(const fs::path& p) {
  const std::string s = test::read_file(p);
  return {s.begin(), s.end()};
}

// Drains the entry's reader to its end. A failure comes back as "error: " plus its text, so one
// EXPECT_EQ can check either the content or the error, as the damaged-data check at the end does.
std::string read_all(io::Reader& r) {
  std::vector<std::uint8_t> out;
  auto ok = io::read_to_end(r, out);
  if (!ok) return "error: " + ok.error().text;
  return {out.begin(), out.end()};
}

TEST(ZipReadStream, ReadsConsecutiveEntriesFromTheirHeaders) {
  TempDir dir;
  test::write_file(dir / "one.txt", std::string(5000, '1'));
  test::write_file(dir / "two.bin", test::pseudo_random(3000, 2));
  // Both files go into one archive, so the second local header starts right after the first
  // entry's data.
  ASSERT_EQ(test::run("zip -q s.zip one.txt two.bin", dir.path()), 0);
  const auto bytes = file_bytes(dir / "s.zip");

  zip::SpanReader first(bytes);
  auto one = zip::read_local_entry(first, {});
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(one->info.name, "one.txt");
  EXPECT_EQ(read_all(*one->data), std::string(5000, '1'));
  // The reader must stop exactly at the end of the header plus data. The second entry's offset is
  // derived from total_len, so a reader that overran or stopped short would break the next step.
  EXPECT_EQ(first.position(), one->total_len());

  // A fresh reader over the rest of the buffer; read_local_entry expects a header at the reader's
  // current position.
  zip::SpanReader second{std::span(bytes).subspan(one->total_len())};
  auto two = zip::read_local_entry(second, {});
  ASSERT_TRUE(two) << two.error().text();
  EXPECT_EQ(two->info.name, "two.bin");
  EXPECT_EQ(read_all(*two->data), test::pseudo_random(3000, 2));
}

TEST(ZipReadStream, HeaderFailuresAndTheirTexts) {
  TempDir dir;
  test::write_file(dir / "a.txt", "some text");
  // label names the case in failure output; text is the exact error text expected from
  // read_local_entry.
  struct Case {
    const char* label;
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> password;
    std::string text;
  };
  std::vector<Case> cases;
  // The cases built from zip's output are added only when that tool is present, so the loop can
  // run with just the encrypted case.
  if (test::case_has_tool("zip")) {
    // Writing to "-" makes zip stream to a pipe. It then keeps the sizes in a data descriptor
    // after the data, which gives the "length not available" failure.
    ASSERT_EQ(test::run("zip -q -0 s.zip a.txt && zip -q -r - a.txt | cat > d.zip", dir.path()), 0);
    const auto sound = file_bytes(dir / "s.zip");
    // Keeps the first n bytes of the sound archive; n must not exceed its size.
    auto cut = [&](std::size_t n) { return std::vector<std::uint8_t>(sound.begin(), sound.begin() + n); };
    auto not_header = sound;
    // Byte 3 is the last byte of the local header signature, so the header is no longer
    // recognised.
    not_header[3] = 9;
    // The fixed part of a local header is 30 bytes, so cut(20) ends inside it and surfaces as a
    // raw read error. The name "a.txt" fills bytes 30 to 34, so cut(33) ends within it. 30 + 5 + 4
    // ends four bytes into the extra field.
    cases.insert(cases.end(), {
        {"cut in the fixed part", cut(20), {}, "i/o error: failed to fill whole buffer"},
        {"cut in the name", cut(33), {}, "invalid Zip archive: File name extends beyond file boundary"},
        {"cut in the extra field", cut(30 + 5 + 4), {}, "invalid Zip archive: Extra field extends beyond file boundary"},
        {"no signature", not_header, {}, "invalid Zip archive: Invalid local file header"},
        {"data descriptor", file_bytes(dir / "d.zip"), {},
         "unsupported Zip archive: The file length is not available in the local header"},
    });
  }
  // Info-ZIP encrypts with a data descriptor; 7-Zip keeps the sizes in the header.
  const bool encrypted = test::case_has_tool("7zz");
  if (encrypted) {
    ASSERT_EQ(test::run("7zz a -tzip -ppw -mem=ZipCrypto e.zip a.txt >/dev/null", dir.path()), 0);
    cases.push_back({"encrypted, no password", file_bytes(dir / "e.zip"), {},
                     "unsupported Zip archive: Password required to decrypt file"});
  }
  // Every case, with its own password or none, must fail, and with exactly its expected text.
  for (const auto& c : cases) {
    zip::SpanReader in(c.bytes);
    auto entry = zip::read_local_entry(in, c.password);
    ASSERT_FALSE(entry) << c.label;
    EXPECT_EQ(entry.error().text(), c.text) << c.label;
  }
  // Without 7zz there is no e.zip, so the decrypting check is skipped.
  if (!encrypted) return;
  const auto enc = file_bytes(dir / "e.zip");
  zip::SpanReader in(enc);
  // The same entry that failed without a password opens with the right one, and its data decrypts
  // to the original text.
  auto entry = zip::read_local_entry(in, "pw");
  ASSERT_TRUE(entry) << entry.error().text();
  EXPECT_EQ(read_all(*entry->data), "some text");
}

TEST(ZipReadStream, WrongAesPasswordAndDamagedData) {
  PZ_REQUIRE_TOOL("7zz");
  TempDir dir;
  test::write_file(dir / "a.txt", "aes text aes text");
  ASSERT_EQ(test::run("7zz a -tzip -psecret -mem=AES256 a.zip a.txt >/dev/null && zip -q -0 s.zip a.txt", dir.path()),
            0);
  const auto aes = file_bytes(dir / "a.zip");
  zip::SpanReader wrong(aes);
  // The wrong AES password is rejected by read_local_entry itself, before any data is read.
  auto w = zip::read_local_entry(wrong, "nope");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "provided password is incorrect");

  auto stored = file_bytes(dir / "s.zip");
  // 30 fixed bytes, 5 for the name and 28 of extra field put the first data byte at 63. Adding 3
  // flips the fourth byte of the stored text.
  stored[30 + 5 + 28 + 3] ^= 1;  // Info-ZIP adds a 28-byte extra field
  zip::SpanReader in(stored);
  // The header is untouched, so the entry still opens. The damage only shows as a checksum error
  // once the data is read to its end.
  auto e = zip::read_local_entry(in, {});
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(read_all(*e->data), "error: Invalid checksum");
}

}  // namespace
}  // namespace pz
