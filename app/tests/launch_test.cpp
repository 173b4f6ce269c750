#include <gtest/gtest.h>

#include "launch.hpp"
#include "text.hpp"

namespace pz::app {
namespace {

TEST(LaunchArgs, FlagsPathsAndSkippedOptions) {
  struct Case {
    std::vector<std::string> args;
    LaunchRequest want;
  };
  const std::vector<Case> cases = {
      {{"/app"}, {"open", {}}},
      {{"/app", "--test", "a.zip", "--extract-here", "b.zip"}, {"extract-here", {"a.zip", "b.zip"}}},
      {{"/app", "--Open", "x"}, {"open", {"x"}}},
      {{"/app", "--compress", "--open=1", "--verbose", "--", "-psn_0_1234", "-x", "-", ""},
       {"compress", {"-x", "-", ""}}},
      {{"/archive.zip", "--extract-folder"}, {"extract-folder", {}}},
      {{"/app", "--compress-7z", "--compress-zip", "--extract-to", "--extract-smart"}, {"extract-smart", {}}},
      // Documents the desktop opens arrive as URLs; one on a server names no local file.
      {{"/app", "file:///tmp/My%20File.zip", "file://server/c.zip", "FILE://localhost/b.7z", "sftp://host/x.zip",
        "file:/rel.zip", "notes:today.txt", "./a://b"},
       {"open", {"/tmp/My File.zip", "/b.7z", "/rel.zip", "notes:today.txt", "./a://b"}}},
      {{"/app", "--test", "file://server/c.zip"}, {"test", {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_launch_args(c.args), c.want) << c.args.size();
}

TEST(LaunchArgs, CompactJson) {
  EXPECT_EQ(write_launch_request_json({"compress-zip", {"a", "b"}}), R"({"action":"compress-zip","paths":["a","b"]})");
  EXPECT_EQ(write_launch_request_json({}), R"({"action":"","paths":[]})");
  EXPECT_EQ(write_launch_request_json({"open", {"q\"\\\n"}}), R"({"action":"open","paths":["q\"\\\n"]})");
  // Bytes that are not UTF-8 do not break the answer.
  EXPECT_EQ(write_launch_request_json({"open", {"a\xff"}}), "{\"action\":\"open\",\"paths\":[\"a\xEF\xBF\xBD\"]}");
}

TEST(LaunchState, TakeLeavesTheEmptyRequest) {
  LaunchState state({"test", {"x.zip"}});
  EXPECT_EQ(state.take(), (LaunchRequest{"test", {"x.zip"}}));
  EXPECT_EQ(state.take(), LaunchRequest{});
  state.replace({"open", {}});
  EXPECT_EQ(state.take(), (LaunchRequest{"open", {}}));
}

TEST(OpenedUrl, FileUrlRules) {
  struct Case {
    std::string url;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"file:///Users/me/My%20File.zip", "/Users/me/My File.zip"},
      {"file://localhost/Users/me/My%20File.zip", "/Users/me/My File.zip"},
      {"file://LOCALHOST/a", "/a"},
      {"file://server/share/a.zip", std::nullopt},
      {"file://127.0.0.1/a.zip", std::nullopt},
      {"file://[::1]/a.zip", std::nullopt},
      {"x-other:/abs/path", "/abs/path"},
      {"mailto:someone@example.com", std::nullopt},
      {"file:///a/b/../c/./d", "/a/c/d"},
      {"file:///a%2Fb?q=1#frag", "/a/b"},
      {"file:///caf%C3%A9%FF", "/caf\xC3\xA9\xEF\xBF\xBD"},
      {"file:///bad%zz", "/bad%zz"},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(opened_url_to_path(c.url), c.want) << c.url;
}

TEST(LossyUtf8, ReplacesInvalidSequences) {
  EXPECT_EQ(lossy_utf8("plain"), "plain");
  EXPECT_EQ(lossy_utf8("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(lossy_utf8("a\x80" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");          // truncated sequence: one replacement
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(lossy_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
}

}  // namespace
}  // namespace pz::app
