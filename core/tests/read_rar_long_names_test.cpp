// RAR entry names longer than the UnRAR library hands out (it cuts them at
// 1,024 characters): listed, tested, previewed and extracted under their
// whole names, read from the archive's headers, beside unrar and bsdtar.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "rar_support.hpp"
#include "read.hpp"
#include "test_support.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
namespace rarfx = test::rar;

// A folder's name of about 200 bytes: "d", `i`, then `letter` repeated.
std::string folder_name(int i, const std::string& letter = "x") {
  std::string out = "d" + std::to_string(i);
  for (std::size_t n = 0; n < 198 / letter.size(); ++n) out += letter;
  return out;
}

// A path of `folders` such folders, then `leaf`.
std::string long_path(int folders, const std::string& leaf, const std::string& letter = "x") {
  std::string out;
  for (int i = 0; i < folders; ++i) out += folder_name(i, letter) + "/";
  return out + leaf;
}

// Every file below `root`, "/"-separated, with its content.
std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[e.path().lexically_relative(root).string()] = test::read_file(e.path());
  return out;
}

// Lists, tests, previews and extracts `archive`, which holds `files` (name
// and content) and nothing else but folders.
void expect_whole_names(const fs::path& archive, const fs::path& work, const std::map<std::string, std::string>& files,
                        const std::optional<std::string>& password = std::nullopt) {
  auto listing = read::list(archive, password);
  ASSERT_TRUE(listing) << listing.error().display();
  std::map<std::string, std::string> listed;
  for (const auto& e : listing->entries)
    if (!e.is_dir) listed[e.path] = files.count(e.path) ? files.at(e.path) : "(not in the archive)";
  EXPECT_EQ(listed, files);

  auto report = read::test(archive, password, Job::create());
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->ok, files.size());
  EXPECT_TRUE(report->bad.empty()) << report->bad.front().first << ": " << report->bad.front().second;

  for (const auto& [name, content] : files) {
    auto bytes = read::read_entry(archive, name, password, 1 << 20);
    ASSERT_TRUE(bytes) << name << ": " << bytes.error().display();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), content) << name;
  }

  const fs::path ours = work / "ours";
  ExtractOptions options;
  options.password = password;
  auto failures = read::extract(archive, ours, options, Job::create());
  ASSERT_TRUE(failures) << failures.error().display();
  EXPECT_TRUE(failures->empty()) << failures->front().name << ": " << failures->front().message;
  EXPECT_EQ(files_below(ours), files);

  // What the peers write alike, the engine writes too.
  const std::string pw = password ? " -p" + test::sh_quote(*password) : " -p-";
  std::vector<std::map<std::string, std::string>> peers;
  for (const auto& [tool, command] : {std::pair{"unrar", "unrar x -idq -y" + pw + " "},
                                      std::pair{"bsdtar", std::string("bsdtar -xf ")}}) {
    if (!test::have_tool(tool) || (password && std::string(tool) == "bsdtar")) continue;
    const fs::path peer = work / tool;
    fs::create_directories(peer);
    test::run(command + test::sh_quote(archive.string()) + " 2>/dev/null", peer);
    peers.push_back(files_below(peer));
  }
  // (unrar writes no path longer than 2,048 bytes.)
  const auto written = files_below(ours);
  if (peers.empty()) return;
  for (const auto& [name, content] : peers.front()) {
    const bool agreed = std::ranges::all_of(peers, [&](const auto& p) { return p.count(name) && p.at(name) == content; });
    if (!agreed) continue;
    EXPECT_TRUE(written.count(name)) << name;
    if (written.count(name)) EXPECT_EQ(written.at(name), content) << name;
  }
}

TEST(ReadRarLongNamesTest, MadeByTheRarTool) {
  PZ_REQUIRE_TOOL("rar");
  struct Case {
    const char* label;
    const char* switches;
    std::optional<std::string> password = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"plain", ""},
      {"solid", "-s"},
      // The long names lie in later volumes, one of them split across two.
      {"volumes", "-v100k -m0"},
      {"encrypted headers", "-hpsecret", "secret"},
      {"encrypted headers, volumes", "-hpsecret -v100k -m0", "secret"},
  };
  TempDir dir;
  const fs::path src = dir / "src";
  const std::map<std::string, std::string> files = {
      {"big.bin", test::pseudo_random(150 * 1024, 3)},
      {long_path(5, std::string(100, 'f') + ".bin"), test::pseudo_random(120 * 1024, 4)},  // 1,108 bytes
      {long_path(5, "short.txt"), "short\n"},
      {long_path(11, "名前.txt", "ü"), "unicode\n"},  // over 1,024 characters
      {"top.txt", "top\n"},
  };
  for (const auto& [name, content] : files) test::write_file(src / name, content);
  ASSERT_EQ(files.begin()->first.size(), 7u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path work = dir / c.label;
    fs::create_directories(work);
    const fs::path archive =
        rarfx::make_rar_of(src, work / "long.rar", c.switches, {"big.bin", folder_name(0), folder_name(0, "ü"), "top.txt"});
    expect_whole_names(archive, work / "out", files, c.password);
  }
}

TEST(ReadRarLongNamesTest, OlderFormatNames) {
  PZ_REQUIRE_TOOL("unrar");
  TempDir dir;
  const std::string ascii = long_path(5, std::string(100, 'a') + ".txt");
  const std::string greek = long_path(11, "Ελλάδα.txt", "λ");
  std::string backslashed = long_path(5, "b.txt");
  std::vector<rarfx::Rar4Entry> entries = {
      {ascii, "ascii\n"},
      {greek, "greek\n"},  // a packed Unicode name
      {backslashed, "backslashed\n"},
      {"top.txt", "top\n"},
  };
  // RAR 1.5-4 wrote "\" between folders.
  std::string field = backslashed;
  std::ranges::replace(field, '/', '\\');
  entries[2].name_field = field;
  entries[2].host = 2;
  entries[2].attributes = 0x20;
  const fs::path archive = dir / "long4.rar";
  test::write_bytes(archive, rarfx::rar4_archive(entries));
  expect_whole_names(archive, dir / "out",
                     {{ascii, "ascii\n"}, {greek, "greek\n"}, {backslashed, "backslashed\n"}, {"top.txt", "top\n"}});
}

}  // namespace
}  // namespace pz
