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
  // The peers (unrar, bsdtar) do the same where they agree with each other;
  // false where this program refuses a link that they make.
  bool as_peers = true;
};

// What became of `name` in an extracted tree: its link text, "refused" when
// there is nothing, or what else it is.
std::string outcome(const std::map<std::string, std::string>& tree, const std::string& name) {
  const auto it = tree.find(name);
  if (it == tree.end()) return "refused";
  return it->second.starts_with("link ") ? it->second.substr(5) : it->second;
}

// Fails for every symbolic link below `root` that leads outside it, but for
// those named in `may_leave`.
void expect_links_stay_below(const fs::path& root, const std::set<std::string>& may_leave) {
  const fs::path top = fs::canonical(root);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_symlink() || may_leave.count(it->path().lexically_relative(root).string())) continue;
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(it->path(), ec);
    if (ec == std::errc::too_many_symbolic_link_levels) continue;  // leads nowhere
    ASSERT_FALSE(ec) << it->path() << ": " << ec.message();
    const auto rel = resolved.lexically_relative(top);
    EXPECT_TRUE(!rel.empty() && *rel.begin() != "..") << it->path() << " leads to " << resolved;
  }
}

// Extracts `archive` with the engine and with each peer at hand (unrar x,
// bsdtar -xf); checks each case against the expectation, and against the
// peers where they agree; checks that no link the engine made leads outside
// but those named in `may_leave`.
void expect_links(const fs::path& archive, const fs::path& work, const std::vector<LinkCase>& cases,
                  const std::set<std::string>& may_leave = {}) {
  const fs::path ours = work / "ours";
  auto failures = read::extract(archive, ours, {}, Job::create());
  ASSERT_TRUE(failures) << failures.error().display();
  std::set<std::string> refused;
  for (const auto& f : *failures) refused.insert(f.name);
  const auto our_tree = tree_of(ours);

  std::vector<std::string> made_in = {"ours"};
  std::vector<std::map<std::string, std::string>> peer_trees;
  for (const auto& [tool, command] : {std::pair{"unrar", "unrar x -idq -y "}, std::pair{"bsdtar", "bsdtar -xf "}}) {
    if (!test::have_tool(tool)) continue;
    const fs::path peer = work / tool;
    fs::create_directories(peer);
    test::run(command + test::sh_quote(archive.string()) + " 2>/dev/null", peer);
    peer_trees.push_back(tree_of(peer));
    made_in.push_back(tool);
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.made.empty()) {
      EXPECT_TRUE(refused.count(c.name));
      EXPECT_FALSE(our_tree.count(c.name));
    } else {
      EXPECT_FALSE(refused.count(c.name));
      EXPECT_EQ(outcome(our_tree, c.name), c.made);
    }
    if (!c.as_peers || peer_trees.empty()) continue;
    const std::string peer = outcome(peer_trees.front(), c.name);
    const bool agree = std::ranges::all_of(peer_trees, [&](const auto& t) { return outcome(t, c.name) == peer; });
    if (agree) EXPECT_EQ(outcome(our_tree, c.name), peer);
  }
  EXPECT_EQ(refused.size(), static_cast<std::size_t>(std::count_if(
                                cases.begin(), cases.end(), [](const LinkCase& c) { return c.made.empty(); })));
  expect_links_stay_below(ours, may_leave);
  // Nothing was made outside.
  std::ranges::sort(made_in);
  EXPECT_EQ(test::files_in(work), made_in);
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
    bool as_peers = true;
  };
  const std::vector<Windows> windows = {
      {"links/w-file", {2, false, "..\\docs\\a.txt"}, "../docs/a.txt"},
      {"links/w-folder", {2, true, "..\\docs"}, "../docs"},
      // Each climb counts, wherever it stands (a name before it may be a link).
      {"links/w-below", {2, true, "sub\\..\\..\\docs"}, ""},
      // A climb out of a name that is no folder yet: a later entry may make
      // a link there to the destination's top. (unrar makes it.)
      {"links/w-down", {2, true, "sub\\..\\a.txt"}, "", false},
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
  for (const auto& w : windows) cases.push_back({w.name, w.made, w.as_peers});
  const fs::path work = dir / "work";
  expect_links(archive, work, cases);
  // Not one of them became a folder.
  EXPECT_FALSE(fs::is_directory(fs::symlink_status(work / "ours/links/w-folder")));
}

// A RAR 1.5-4 Unix link entry: its data is the link's target.
rarfx::Rar4Entry older_link(std::string name, std::string target) {
  rarfx::Rar4Entry e;
  e.name = std::move(name);
  e.data = std::move(target);
  e.attributes = 0120777;
  return e;
}

TEST(ReadRarLinksTest, OlderUnixLinksHoldTheirTargetAsData) {
  PZ_REQUIRE_TOOL("unrar");
  TempDir dir;
  const std::vector<rarfx::Rar4Entry> entries = {
      {"docs/a.txt", "alpha\n"},
      older_link("top-link", "docs/a.txt"),
      older_link("sub/up-link", "../docs/a.txt"),
      older_link("sub/out-link", "../../outside"),
      older_link("abs-link", "/etc/passwd"),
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

// Windows links that lead through earlier links: each is followed where it
// is, so that a chain of links that each stay below cannot lead outside.
// unrar judges each link by its own text and makes those marked.
TEST(ReadRarLinksTest, WindowsLinksThroughOtherLinks) {
  PZ_REQUIRE_TOOL("rar");
  TempDir dir;
  const fs::path src = dir / "src";
  test::write_file(src / "docs/a.txt", "alpha\n");
  test::write_file(src / "a/b/c/d/e/real/file.txt", "real\n");
  struct Windows {
    std::string name;
    rarfx::Rar5Link link;
    std::string made;
    bool as_peers = true;
  };
  const std::string deep = "a/b/c/d/e/";
  const std::vector<Windows> windows = {
      // The destination itself, then links that climb out of it through it.
      {deep + "s", {2, true, "..\\..\\..\\..\\.."}, "../../../../.."},
      {deep + "t", {2, true, "s\\..\\..\\..\\..\\outside"}, "", false},
      {deep + "j", {3, true, "s\\..\\..\\..\\..\\outside"}, "", false},
      {deep + "up", {2, true, "s\\.."}, "", false},
      // Through it without a climb, and climbs out of folders alone.
      {deep + "through", {2, false, "s\\docs\\a.txt"}, "s/docs/a.txt"},
      {deep + "climbs", {2, false, "..\\..\\..\\..\\..\\docs\\a.txt"}, "../../../../../docs/a.txt"},
      {deep + "in-out", {2, false, "real\\..\\real\\file.txt"}, "real/../real/file.txt"},
      // A climb out of a name that a later entry makes a link to the top.
      {"links/r", {2, true, "later\\..\\..\\docs"}, ""},
      {"links/r2", {2, true, "later\\..\\docs"}, "", false},
      {"links/later", {2, true, ".."}, ".."},
      // Through a Unix link that leads outside (made as stored).
      {"links/w-unix", {2, false, "unix-out\\secret.txt"}, "", false},
      // Links that lead to each other, and one through them.
      {"links/l1", {2, false, "l2"}, "l2"},
      {"links/l2", {2, false, "l1"}, "l1"},
      {"links/l3", {2, false, "l1\\x"}, "", false},
  };
  fs::create_directories(src / "links");
  fs::create_symlink("../../outside", src / "links/unix-out");
  std::vector<std::string> order = {"docs", "a/b/c/d/e/real", "links/unix-out"};
  for (const auto& w : windows) {
    fs::create_directories((src / w.name).parent_path());
    fs::create_symlink("placeholder", src / w.name);
    order.push_back(w.name);
  }
  const fs::path archive = rarfx::make_rar_of(src, dir / "chains.rar", "-ol", order);
  auto bytes = rarfx::read_bytes(archive);
  for (const auto& w : windows) rarfx::rewrite_rar5_link(bytes, w.name, w.link);
  test::write_bytes(archive, bytes);

  std::vector<LinkCase> cases;
  for (const auto& w : windows) cases.push_back({w.name, w.made, w.as_peers});
  const fs::path work = dir / "work";
  expect_links(archive, work, cases, {"links/unix-out"});
  EXPECT_EQ(fs::read_symlink(work / "ours/links/unix-out"), "../../outside");
  EXPECT_EQ(test::read_file(work / "ours" / deep / "through"), "alpha\n");
  EXPECT_EQ(test::read_file(work / "ours" / deep / "climbs"), "alpha\n");
}

// RAR 1.5-4 Unix links: the target is judged from the entry's own place,
// however deep it lies, and followed through the links made before it.
TEST(ReadRarLinksTest, OlderUnixLinksFromDeepFoldersAndThroughOtherLinks) {
  PZ_REQUIRE_TOOL("unrar");
  TempDir dir;
  const std::vector<rarfx::Rar4Entry> entries = {
      {"x/y.txt", "why\n"},
      older_link("a/b/c/d/l", "../../../../x/y.txt"),
      older_link("a/b/c/d/e/f/g/h/l", "../../../../../../../../x/y.txt"),
      older_link("a/b/c/d/m", "../../../../../outside"),
      older_link("a/b/c/d/e/s", "../../../../.."),
      older_link("a/b/c/d/e/j", "s/../../../../outside"),
      older_link("a/b/c/d/e/k", "s/x/y.txt"),
      older_link("top", "a/b/c/d/e/s/x/y.txt"),
  };
  const fs::path archive = dir / "deep-links.rar";
  test::write_bytes(archive, rarfx::rar4_archive(entries));
  expect_links(archive, dir / "work",
               {{"a/b/c/d/l", "../../../../x/y.txt"},
                {"a/b/c/d/e/f/g/h/l", "../../../../../../../../x/y.txt"},
                {"a/b/c/d/m", ""},
                {"a/b/c/d/e/s", "../../../../.."},
                {"a/b/c/d/e/j", "", false},
                {"a/b/c/d/e/k", "s/x/y.txt"},
                {"top", "a/b/c/d/e/s/x/y.txt"}});
  for (const char* made : {"a/b/c/d/l", "a/b/c/d/e/f/g/h/l", "a/b/c/d/e/k", "top"})
    EXPECT_EQ(test::read_file(dir / "work/ours" / made), "why\n") << made;
}

}  // namespace
}  // namespace pz
