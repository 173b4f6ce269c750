// Archives whose entries try to reach outside the destination folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "read.hpp"
#include "test_support.hpp"

namespace pz {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Everything under `root` except `skip`: path -> kind and content.
std::map<std::string, std::string> snapshot(const fs::path& root, const fs::path& skip) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) out[rel] = "link:" + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[rel] = "dir";
    else out[rel] = "file:" + test::read_file(it->path());
  }
  return out;
}

// Builds the archive with Python's tarfile from lines "kind name [target]".
void craft_tar(const fs::path& archive, const std::vector<std::vector<std::string>>& members) {
  std::string script =
      "import io, sys, tarfile\n"
      "t = tarfile.open(sys.argv[1], 'w', format=tarfile.GNU_FORMAT)\n"
      "def add(kind, name, arg=''):\n"
      "    i = tarfile.TarInfo(name)\n"
      "    data = None\n"
      "    if kind == 'file':\n"
      "        data = arg.encode(); i.size = len(data)\n"
      "    elif kind == 'dir': i.type = tarfile.DIRTYPE\n"
      "    elif kind == 'sym': i.type = tarfile.SYMTYPE; i.linkname = arg\n"
      "    elif kind == 'hard': i.type = tarfile.LNKTYPE; i.linkname = arg\n"
      "    t.addfile(i, io.BytesIO(data) if data is not None else None)\n";
  for (const auto& m : members) {
    script += "add(";
    for (std::size_t i = 0; i < m.size(); ++i) script += (i ? ", " : "") + std::string("r'") + m[i] + "'";
    script += ")\n";
  }
  script += "t.close()\n";
  const fs::path py = archive.string() + ".py";
  test::write_file(py, script);
  ASSERT_EQ(test::run("/usr/bin/python3 " + test::sh_quote(py.string()) + " " + test::sh_quote(archive.string())), 0);
}

TEST(ReadHostileTest, NothingOutsideTheDestinationIsCreatedOrChanged) {
  TempDir root;
  const fs::path outside = root / "outside";
  const fs::path dest = root / "dest";
  test::write_file(outside / "secret.txt", "secret");
  fs::create_directories(dest);
  fs::create_symlink(outside, dest / "pre");  // a link that was there before
  const std::string out = outside.string();
  const fs::path archive = root / "hostile.tar";
  craft_tar(archive, {
                         {"file", "../escape1.txt", "x"},
                         {"file", "a/../../escape2.txt", "x"},
                         {"file", out + "/absolute.txt", "x"},
                         {"sym", "lnk", out},
                         {"file", "lnk/through.txt", "x"},
                         {"sym", "up", ".."},
                         {"file", "up/outside/through2.txt", "x"},
                         {"sym", "evil", out + "/secret.txt"},
                         {"file", "evil", "replaced the link"},
                         {"hard", "hl1", "../outside/secret.txt"},
                         {"hard", "hl2", out + "/secret.txt"},
                         {"hard", "hl3", "lnk/secret.txt"},
                         {"dir", "lnk/newdir"},
                         {"file", "pre/pre.txt", "x"},
                         {"file", "hl1", "inside"},
                         {"file", "ok.txt", "fine"},
                         {"hard", "ok-link", "ok.txt"},
                     });
  const auto before = snapshot(root.path(), dest);

  // Without keep_going the first refused entry ends the extraction.
  {
    TempDir strict;
    auto r = read::extract(archive, strict.path(), {}, Job::create());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CoreError::Kind::Io);
    EXPECT_EQ(snapshot(root.path(), dest), before);
  }

  ExtractOptions keep;
  keep.keep_going = true;
  auto failed = read::extract(archive, dest, keep, Job::create());
  ASSERT_TRUE(failed) << failed.error().display();
  std::vector<std::string> names;
  for (const auto& f : *failed) names.push_back(f.name);
  const std::vector<std::string> want = {"lnk/through.txt", "up/outside/through2.txt", "hl1", "hl2",
                                         "hl3", "lnk/newdir/", "pre/pre.txt"};
  EXPECT_EQ(names, want);
  for (const auto& f : *failed) EXPECT_FALSE(f.message.empty()) << f.name;

  EXPECT_EQ(snapshot(root.path(), dest), before);
  EXPECT_EQ(test::read_file(outside / "secret.txt"), "secret");
  // The links themselves are made, pointing where they were told to.
  EXPECT_EQ(fs::read_symlink(dest / "lnk"), outside);
  EXPECT_EQ(fs::read_symlink(dest / "up"), "..");
  EXPECT_FALSE(fs::is_symlink(dest / "evil"));
  EXPECT_EQ(test::read_file(dest / "evil"), "replaced the link");
  EXPECT_EQ(test::read_file(dest / "hl1"), "inside");
  EXPECT_EQ(test::read_file(dest / "ok.txt"), "fine");
  EXPECT_TRUE(fs::equivalent(dest / "ok-link", dest / "ok.txt"));
}

TEST(ReadHostileTest, AbsoluteNamesFromGnuTarAreIgnored) {
  PZ_REQUIRE_TOOL("tar");
  TempDir root;
  test::write_file(root / "outside/victim.txt", "original");
  test::write_file(root / "dest/x", "");
  ASSERT_EQ(test::run("tar --absolute-names -cf abs.tar " + test::sh_quote((root / "outside/victim.txt").string()) +
                          " && printf changed > outside/victim.txt",
                      root.path()),
            0);
  auto listing = read::list(root / "abs.tar", std::nullopt);
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->entries.size(), 1u);
  EXPECT_EQ(listing->entries[0].path, (root / "outside/victim.txt").string());
  auto failed = read::extract(root / "abs.tar", root / "dest", {}, Job::create());
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->empty());  // passed over without a trace
  EXPECT_EQ(test::read_file(root / "outside/victim.txt"), "changed");
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "dest"), fs::directory_iterator()), 1);
}

TEST(ReadHostileTest, TraversalNamesAreSkippedAndOddNamesLandInside) {
  TempDir root;
  craft_tar(root / "names.tar", {
                                    {"file", "../x", "1"},
                                    {"file", "a/../../x", "2"},
                                    {"file", "/etc/x-pz-test", "3"},
                                    {"file", "./a/b", "4"},
                                    {"file", "c\\d", "5"},
                                });
  auto failed = read::extract(root / "names.tar", root / "dest", {}, Job::create());
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->empty());
  EXPECT_FALSE(fs::exists(root / "x"));
  EXPECT_FALSE(fs::exists("/etc/x-pz-test"));
  EXPECT_EQ(test::read_file(root / "dest/a/b"), "4");
  EXPECT_EQ(test::read_file(root / "dest/c/d"), "5");
  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(root / "dest")) top.insert(e.path().filename());
  EXPECT_EQ(top, (std::set<std::string>{"a", "c"}));
}

}  // namespace
}  // namespace pz
