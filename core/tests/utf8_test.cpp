#include <gtest/gtest.h>

#include "utf8.hpp"

namespace pz {
namespace {

TEST(Utf8, ValidityAndReplacement) {
  const std::string r = "\xEF\xBF\xBD";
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

}  // namespace
}  // namespace pz
