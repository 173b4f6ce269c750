// Symbolic links of RAR archives as Unix and Windows store them, extracted
// beside unrar: RAR 5 Unix and Windows links and junctions (the Windows
// kinds rewritten into an archive of the rar tool), and RAR 2.9-4 Unix
// links, whose target is their data (crafted from the published format).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "rar_support.hpp"
#include "read.hpp"
#include "test_support.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
namespace rarfx = test::rar;

// What a path below `root` is: "link <target>", "folder" or "file <content>".
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) out[rel] = "link " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[rel] = "folder";
    else out[rel] = "file " + test::read_file(it->path());
  }
  return out;
}

struct LinkCase {
  std::string name;
  std::string made;  // the link's text when it is made, "" when it is refused
};

// Extracts `archive` with the engine and with unrar; checks each case
// against the expectation and against what unrar made.
void expect_links(const fs::path& archive, const fs::path& work, const std::vector<LinkCase>& cases) {
  const fs::path ours = work / "ours", peer = work / "peer";
  auto failures = read::extract(archive, ours, {}, Job::create());
  ASSERT_TRUE(failures) << failures.error().display();
  std::set<std::string> refused;
  for (const auto& f : *failures) refused.insert(f.name);

  fs::create_directories(peer);
  test::run("unrar x -idq -y " + test::sh_quote(archive.string()), peer);
  const auto our_tree = tree_of(ours), peer_tree = tree_of(peer);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.made.empty()) {
      EXPECT_TRUE(refused.count(c.name));
      EXPECT_FALSE(our_tree.count(c.name));
      EXPECT_FALSE(peer_tree.count(c.name));
    } else {
      EXPECT_FALSE(refused.count(c.name));
      ASSERT_TRUE(our_tree.count(c.name));
      EXPECT_EQ(our_tree.at(c.name), "link " + c.made);
      ASSERT_TRUE(peer_tree.count(c.name));
      EXPECT_EQ(our_tree.at(c.name), peer_tree.at(c.name));
    }
  }
  EXPECT_EQ(refused.size(), static_cast<std::size_t>(std::count_if(
                                cases.begin(), cases.end(), [](const LinkCase& c) { return c.made.empty(); })));
  // Nothing else differs, and nothing was made outside.
  EXPECT_EQ(our_tree, peer_tree);
  EXPECT_EQ(test::files_in(work), (std::vector<std::string>{"ours", "peer"}));
}

TEST(ReadRarLinksTest, WindowsLinksAndJunctions) {
  PZ_REQUIRE_TOOL("rar");
  PZ_REQUIRE_TOOL("unrar");
  TempDir dir;
  const fs::path src = dir / "src";
  test::write_file(src / "docs/a.txt", "alpha\n");
  struct Windows {
    std::string name;
    rarfx::Rar5Link link;
    std::string made;
  };
  const std::vector<Windows> windows = {
      {"links/w-file", {2, false, "..\\docs\\a.txt"}, "../docs/a.txt"},
      {"links/w-folder", {2, true, "..\\docs"}, "../docs"},
      // Each climb counts, wherever it stands (a name before it may be a link).
      {"links/w-below", {2, true, "sub\\..\\..\\docs"}, ""},
      {"links/w-down", {2, true, "sub\\..\\a.txt"}, "sub/../a.txt"},
      {"links/w-out", {2, true, "..\\..\\outside"}, ""},
      // Read with "/", a drive letter is a folder's name here.
      {"links/w-drive", {2, false, "C:\\Windows\\win.ini"}, "C:/Windows/win.ini"},
      {"links/w-rooted", {2, true, "\\??\\C:\\Users"}, ""},
      {"links/j-rooted", {3, true, "\\??\\C:\\Users\\Public"}, ""},
      {"links/j-relative", {3, true, "..\\docs"}, "../docs"},
  };
  fs::create_directories(src / "links");
  fs::create_symlink("../docs/a.txt", src / "links/unix");
  for (const auto& w : windows) fs::create_symlink("placeholder", src / w.name);
  const fs::path archive = rarfx::make_rar_of(src, dir / "links.rar", "-ol", {"docs", "links"});
  auto bytes = rarfx::read_bytes(archive);
  for (const auto& w : windows) rarfx::rewrite_rar5_link(bytes, w.name, w.link);
  test::write_bytes(archive, bytes);

  std::vector<LinkCase> cases = {{"links/unix", "../docs/a.txt"}};
  for (const auto& w : windows) cases.push_back({w.name, w.made});
  const fs::path work = dir / "work";
  expect_links(archive, work, cases);
  // Not one of them became a folder.
  EXPECT_FALSE(fs::is_directory(fs::symlink_status(work / "ours/links/w-folder")));
}

TEST(ReadRarLinksTest, OlderUnixLinksHoldTheirTargetAsData) {
  PZ_REQUIRE_TOOL("unrar");
  TempDir dir;
  auto link = [](std::string name, std::string target) {
    rarfx::Rar4Entry e;
    e.name = std::move(name);
    e.data = std::move(target);
    e.attributes = 0120777;
    return e;
  };
  const std::vector<rarfx::Rar4Entry> entries = {
      {"docs/a.txt", "alpha\n"},
      link("top-link", "docs/a.txt"),
      link("sub/up-link", "../docs/a.txt"),
      link("sub/out-link", "../../outside"),
      link("abs-link", "/etc/passwd"),
  };
  const fs::path archive = dir / "old-links.rar";
  test::write_bytes(archive, rarfx::rar4_archive(entries));
  expect_links(archive, dir / "work",
               {{"top-link", "docs/a.txt"}, {"sub/up-link", "../docs/a.txt"}, {"sub/out-link", ""}, {"abs-link", ""}});

  // The test reads them without a failure.
  auto report = read::test(archive, std::nullopt, Job::create());
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_TRUE(report->bad.empty());
}

}  // namespace
}  // namespace pz
