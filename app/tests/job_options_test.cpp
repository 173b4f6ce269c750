#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "options.hpp"

namespace pz::app {
namespace {

using nlohmann::json;

TEST(JobOptions, ExtractOptionsForms) {
  struct Case {
    const char* json;
    std::optional<ExtractOptions> want;  // none: refused
  };
  const ExtractOptions defaults{};
  const std::vector<Case> cases = {
      {"{}", defaults},
      {"[null, null]", defaults},
      {"[]", std::nullopt},
      {"[null]", std::nullopt},
      {R"([null, null, "replace", false, 1])", std::nullopt},
      {R"(["pw", ["a", "b/c"], "skip", true])", ExtractOptions{"pw", std::vector<std::string>{"a", "b/c"}, Overwrite::Skip, true}},
      {R"(["", null, "rename"])", ExtractOptions{"", std::nullopt, Overwrite::Rename, false}},
      {R"({"overwrite": "rename", "extra": 1})", ExtractOptions{std::nullopt, std::nullopt, Overwrite::Rename, false}},
      {R"({"overwrite": {"rename": null}})", ExtractOptions{std::nullopt, std::nullopt, Overwrite::Rename, false}},
      {R"({"overwrite": {"rename": 1}})", std::nullopt},
      {R"({"overwrite": {"rename": null, "skip": null}})", std::nullopt},
      {R"({"overwrite": "Rename"})", std::nullopt},
      {R"({"overwrite": "merge"})", std::nullopt},
      {R"({"keep_going": null})", std::nullopt},
      {R"({"password": 5})", std::nullopt},
      {R"({"only": ["a", 2]})", std::nullopt},
      {"null", std::nullopt},
      {"\"replace\"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = read_extract_options(json::parse(c.json));
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.json;
    if (!got) continue;
    EXPECT_EQ(got->password, c.want->password) << c.json;
    EXPECT_EQ(got->only, c.want->only) << c.json;
    EXPECT_EQ(got->overwrite, c.want->overwrite) << c.json;
    EXPECT_EQ(got->keep_going, c.want->keep_going) << c.json;
  }
}

TEST(JobOptions, CompressRequestForms) {
  auto minimal = read_compress_req(json::parse(R"({"sources": ["a"], "dest": "a.zip", "options": {"format": "7z"}})"));
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->sources, std::vector<std::string>{"a"});
  EXPECT_EQ(minimal->dest, "a.zip");
  EXPECT_EQ(minimal->options.format, ArchiveFormat::SevenZ);
  EXPECT_EQ(minimal->options.level, 5u);
  EXPECT_EQ(minimal->options.password, std::nullopt);
  EXPECT_FALSE(minimal->options.encrypt_names);
  EXPECT_FALSE(minimal->options.zip_zstd);
  EXPECT_EQ(minimal->options.threads, 0u);
  EXPECT_EQ(minimal->options.solid_block_mb, std::nullopt);
  EXPECT_EQ(minimal->split_mb, std::nullopt);

  auto full = read_compress_req(
      json::parse(R"([["a", "b"], "out.7z", [{"tar-zst": null}, 9, "pw", true, true, 4294967295, 64], 18446744073709551615])"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->options.format, ArchiveFormat::TarZst);
  EXPECT_EQ(full->options.level, 9u);
  EXPECT_EQ(full->options.password, "pw");
  EXPECT_TRUE(full->options.encrypt_names);
  EXPECT_TRUE(full->options.zip_zstd);
  EXPECT_EQ(full->options.threads, 4294967295u);
  EXPECT_EQ(full->options.solid_block_mb, 64u);
  EXPECT_EQ(full->split_mb, 18446744073709551615ull);

  const std::vector<const char*> refused = {
      R"({"sources": ["a"], "dest": "a.zip", "options": {}})",
      R"({"sources": ["a"], "dest": "a.zip", "options": {"format": "zip", "level": -1}})",
      R"({"sources": ["a"], "dest": "a.zip", "options": {"format": "zip", "level": 4294967296}})",
      R"({"sources": ["a"], "dest": "a.zip", "options": {"format": "zip", "level": 5.5}})",
      R"({"sources": ["a"], "dest": "a.zip", "options": {"format": "zip", "level": null}})",
      R"({"sources": ["a"], "dest": "a.zip", "options": {"format": "ZIP"}})",
      R"({"sources": ["a"], "dest": "a.zip", "options": {"format": "zip"}, "split_mb": -2})",
      R"({"sources": ["a"], "options": {"format": "zip"}})",
      R"([["a"], "a.zip", ["zip"]])",
      R"([["a"], "a.zip", ["zip"], null, 1])",
      R"([["a"], "a.zip", ["zip"], null, true, 1])",
      R"({"sources": ["a"], "dest": "a.zip", "options": {"format": "zip"}, "replace": "yes"})",
      R"([["a"], "a.zip", ["zip", 5, null, false, false, 0, null, 1], null])",
      R"([["a"], "a.zip", [], null])",
  };
  for (const char* text : refused) EXPECT_FALSE(read_compress_req(json::parse(text))) << text;

  auto nulls = read_compress_req(
      json::parse(R"({"sources": [], "dest": "", "options": {"format": "gz", "solid_block_mb": null, "x": 1}, "split_mb": null, "y": 2})"));
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->options.solid_block_mb, std::nullopt);
  EXPECT_EQ(nulls->split_mb, std::nullopt);
  EXPECT_FALSE(nulls->replace);
  auto array_form = read_compress_req(json::parse(R"([["a"], "a.zip", ["rar"], null])"));
  ASSERT_TRUE(array_form);
  EXPECT_EQ(array_form->options.format, ArchiveFormat::Rar);
  EXPECT_FALSE(array_form->replace);
  // A replace the user confirmed.
  auto confirmed = read_compress_req(json::parse(R"([["a"], "a.zip", ["zip"], null, true])"));
  ASSERT_TRUE(confirmed);
  EXPECT_TRUE(confirmed->replace);
  confirmed = read_compress_req(json::parse(R"({"sources": ["a"], "dest": "a.zip", "options": ["zip"], "replace": true})"));
  ASSERT_TRUE(confirmed);
  EXPECT_TRUE(confirmed->replace);
}

TEST(JobOptions, RefusalsReachThePageAsArgumentErrors) {
  AppState state({});
  test::expect_text_error(
      test::invoke(state, "start_extract", json::parse(R"({"path": "a.zip", "dest": "d", "options": []})")),
      "invalid args `options` for command `start_extract`: invalid length 0, expected struct ExtractOptions with 2 to 4 elements");
  test::expect_text_error(
      test::invoke(state, "start_extract", json::parse(R"({"path": "a.zip", "dest": "d", "options": {"overwrite": "Rename"}})")),
      "invalid args `options` for command `start_extract`: unknown variant `Rename`, expected one of `replace`, `skip` or "
      "`rename` (field `overwrite`)");
  test::expect_text_error(
      test::invoke(state, "start_compress", json::parse(R"({"req": [["a"], "a.zip", {"format": "zip"}]})")),
      "invalid args `req` for command `start_compress`: invalid length 3, expected struct CompressReq with 4 to 5 elements");
  test::expect_text_error(
      test::invoke(state, "start_compress",
                   json::parse(R"({"req": {"sources": ["a"], "dest": "a.zip", "options": {"format": "zip", "level": 5.5}}})")),
      "invalid args `req` for command `start_compress`: invalid type: floating point `5.5`, expected u32 (field `level`) "
      "(field `options`)");
  // Nothing was registered by the refusals.
  test::expect_json(test::invoke(state, "job_status", {{"id", 1}}), R"({"state":"missing"})");
}

}  // namespace
}  // namespace pz::app
