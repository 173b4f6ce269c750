/*
 * Checks the UTF-8 helpers against tables: validity and lossy repair of byte strings, conversion
 * to and from UTF-16 little-endian, and splitting into code points. Each row is checked with
 * EXPECT, so every failing row is reported, with its input as the message.
 */
#include <gtest/gtest.h>

#include "utf8.hpp"

namespace pz {
namespace {

TEST(Utf8, ValidityAndReplacement) {
  // The UTF-8 form of U+FFFD, the replacement that the CodePoints table expects for bad bytes.
  const std::string r = "\xEF\xBF\xBD";
  // In the rows, each byte of an ill-formed sequence gets one replacement, while a sequence cut
  // off at the end gets one for the whole prefix. The literal "a\xFF" "b" is split because a hex
  // escape would otherwise take the b as another digit.
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"", true, ""},
      {"plain.txt", true, "plain.txt"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xA6", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xA6"},
      {"a\xFF" "b", false, "a" + r + "b"},
      {"\xC0\xAF", false, r + r},                 // overlong "/"
      {"\xED\xA0\x80", false, r + r + r},         // a surrogate
      {"\xF4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
      {"x\xE2\x82", false, "x" + r},              // cut sequence: one replacement
      {"\x80", false, r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(lossy_utf8(c.in), c.lossy) << c.in;
  }
}

TEST(Utf8, Utf16LittleEndianBothWays) {
  const std::string r = "\xEF\xBF\xBD";
  // Writes each 16-bit unit low byte first: 0x20AC becomes AC 20.
  auto le = [](std::initializer_list<std::uint16_t> units) {
    std::vector<std::uint8_t> out;
    for (auto u : units) {
      out.push_back(static_cast<std::uint8_t>(u));
      out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
  };
  // These rows must convert the same way in both directions; the checks after the loop go one way
  // only, because the repaired output would not convert back to its input.
  struct Case {
    std::vector<std::uint8_t> utf16;
    std::string utf8;
  } both_ways[] = {
      {le({}), ""},
      {le({'a', '/', 'b'}), "a/b"},
      {le({0xE9, 0x20AC, 0x4E2D}), "\xC3\xA9\xE2\x82\xAC\xE4\xB8\xAD"},
      {le({0xD83D, 0xDCE6}), "\xF0\x9F\x93\xA6"},  // a surrogate pair
  };
  for (const auto& c : both_ways) {
    EXPECT_EQ(utf16le_to_utf8(c.utf16), c.utf8);
    EXPECT_EQ(utf8_to_utf16le(c.utf8), c.utf16);
  }
  EXPECT_EQ(utf16le_to_utf8(le({0xD83D, 'x'})), r + "x");  // unpaired high surrogate
  EXPECT_EQ(utf16le_to_utf8(le({0xDC00})), r);            // lone low surrogate
  // An invalid UTF-8 byte becomes the single unit 0xFFFD.
  EXPECT_EQ(utf8_to_utf16le("a\xFF"), le({'a', 0xFFFD}));
}

TEST(Utf8, CodePoints) {
  struct Case {
    std::string in;
    std::u32string points;
  } cases[] = {
      {"", U""},
      {"a/b", U"a/b"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xA6", U"caf\u00E9 \u20AC \U0001F4E6"},
      {"a\xFF" "b", U"a\uFFFDb"},
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // a surrogate
      {"x\xE2\x82", U"x\uFFFD"},               // cut sequence
  };
  // Bad bytes become U+FFFD here, with the same counts that lossy_utf8 uses in the first table.
  for (const auto& c : cases) EXPECT_EQ(code_points(c.in), c.points) << c.in;
}

}  // namespace
}  // namespace pz
