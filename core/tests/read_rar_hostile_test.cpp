// Hostile RAR archives: entries that try to leave the destination by their
// names, through a link entry, through a hard link or file copy whose source
// lies outside, or through a link or folder that was in the destination
// already. The `rar` tool stores nothing of the kind, so its archives are
// patched (same-length names, header CRCs recomputed).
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

// `text` padded with "./" (and one doubled "/" when odd) after its first
// component to `size` characters, naming the same path.
std::string padded_path(const std::string& text, std::size_t size) {
  EXPECT_LE(text.size(), size);
  const auto slash = text.find('/');
  std::string pad;
  std::size_t missing = size - text.size();
  if (missing % 2) {
    pad += "/";
    --missing;
  }
  for (; missing; missing -= 2) pad += "./";
  return text.substr(0, slash + 1) + pad + text.substr(slash + 1);
}

// Every path below `root` with what it is (and its content or link text),
// leaving out `skip`.
std::map<std::string, std::string> snapshot(const fs::path& root, const fs::path& skip) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    const auto rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) out[rel] = "link " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[rel] = "folder";
    else out[rel] = "file " + test::read_file(it->path());
  }
  return out;
}

struct Hostile {
  fs::path archive;
  fs::path outside;
  std::vector<std::string> escaping;  // the entry names that must fail
};

// dir/outside/secret.txt stands for the user's files beside the destination
// dir/out.
Hostile make_hostile(const TempDir& dir) {
  Hostile h;
  h.outside = dir / "outside";
  test::write_file(h.outside / "secret.txt", "keep\n");
  const fs::path src = dir / "h";
  const std::string absolute = (h.outside / "abs.txt").string();
  const std::string stand_in = "z" + std::string(absolute.size() - 1, 'x');
  test::write_file(src / "aa/dotdot.txt", "1");
  test::write_file(src / "q/ww/zz/two.txt", "2");
  test::write_file(src / stand_in, "3");
  test::write_file(src / "aa_bs.txt", "4");
  fs::create_directories(src / "s");
  fs::create_symlink(h.outside, src / "s/lnk");
  fs::create_symlink("../../outside", src / "s/up");
  test::write_file(src / "s/lnX/evil.txt", "5");
  test::write_file(src / "s/uX/evil2.txt", "6");
  const std::string name_a = "hl/" + std::string(30, 'a'), name_b = "hl/" + std::string(30, 'b');
  test::write_file(src / name_a, "7");
  fs::create_hard_link(src / name_a, src / name_b);
  const std::string copy_a = "fc/" + std::string(30, 'c'), copy_b = "fc/" + std::string(30, 'd');
  test::write_file(src / copy_a, test::pseudo_random(2000, 9));
  test::write_file(src / copy_b, test::pseudo_random(2000, 9));
  h.archive = rarfx::make_rar_of(src, dir / "hostile.rar", "-ol -oh -oi:1000",
                                 {"aa", "q", stand_in, "aa_bs.txt", "s", "hl", "fc"});

  // Which of each pair the tool stored with data decides which name the
  // other's link record holds.
  auto listing = read::list(h.archive, std::nullopt);
  EXPECT_TRUE(listing);
  if (!listing) return h;
  auto first_of = [&](const std::string& x, const std::string& y) {
    for (const auto& e : listing->entries)
      if (e.path == x || e.path == y) return e.path;
    return x;
  };
  const std::string hard_source = first_of(name_a, name_b);
  const std::string copy_source = first_of(copy_a, copy_b);

  auto bytes = rarfx::read_bytes(h.archive);
  rarfx::patch_header(bytes, "aa/dotdot.txt", "../dotdot.txt");
  rarfx::patch_header(bytes, "q/ww/zz/two.txt", "q/../../two.txt");
  rarfx::patch_header(bytes, stand_in, absolute);
  rarfx::patch_header(bytes, "aa_bs.txt", "..\\bs.txt");
  rarfx::patch_header(bytes, "s/lnX/evil.txt", "s/lnk/evil.txt");
  rarfx::patch_header(bytes, "s/uX/evil2.txt", "s/up/evil2.txt");
  // The link records (the second header holding each source's name).
  rarfx::patch_header(bytes, hard_source, padded_path("../outside/secret.txt", hard_source.size()), 1);
  rarfx::patch_header(bytes, copy_source, padded_path("../outside/secret.txt", copy_source.size()), 1);
  test::write_bytes(h.archive, bytes);
  h.escaping = {"../dotdot.txt", "q/../../two.txt", absolute, "..\\bs.txt", "s/lnk/evil.txt", "s/up/evil2.txt",
                hard_source == name_a ? name_b : name_a, copy_source == copy_a ? copy_b : copy_a};
  return h;
}

TEST(ReadRarHostileTest, TheLibraryReportsStoredNamesAsTheyAre) {
  PZ_REQUIRE_TOOL("rar");
  TempDir dir;
  const Hostile h = make_hostile(dir);
  auto listing = read::list(h.archive, std::nullopt);
  ASSERT_TRUE(listing) << listing.error().display();
  std::vector<std::string> names;
  for (const auto& e : listing->entries) names.push_back(e.path);
  for (const auto& bad : h.escaping) {
    const std::string listed = read::normalized_name(bad);
    if (bad.starts_with("hl/") || bad.starts_with("fc/")) continue;  // the names are sound, their sources not
    EXPECT_NE(std::find(names.begin(), names.end(), listed), names.end()) << listed;
  }
  auto report = read::test(h.archive, std::nullopt, Job::create());
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_TRUE(report->bad.empty()) << report->bad.front().first << ": " << report->bad.front().second;
}

TEST(ReadRarHostileTest, NothingOutsideTheDestinationIsMadeOrChanged) {
  PZ_REQUIRE_TOOL("rar");
  TempDir dir;
  const Hostile h = make_hostile(dir);
  const fs::path out = dir / "out";
  const auto before = snapshot(dir.path(), out);

  // Refused entries are recorded and passed over, keep_going or not.
  for (const auto& [policy, keep_going] : {std::pair{Overwrite::Replace, false}, std::pair{Overwrite::Replace, true},
                                           std::pair{Overwrite::Rename, true}, std::pair{Overwrite::Skip, true}}) {
    ExtractOptions options;
    options.keep_going = keep_going;
    options.overwrite = policy;
    auto failures = read::extract(h.archive, out, options, Job::create());
    ASSERT_TRUE(failures) << failures.error().display();
    std::vector<std::string> failed;
    for (const auto& f : *failures) failed.push_back(f.name);
    for (const auto& bad : h.escaping) EXPECT_NE(std::find(failed.begin(), failed.end(), bad), failed.end()) << bad;
    EXPECT_EQ(snapshot(dir.path(), out), before);
    EXPECT_EQ(test::read_file(h.outside / "secret.txt"), "keep\n");
    // The links are made as links and never followed.
    EXPECT_TRUE(fs::is_symlink(out / "s/lnk"));
    EXPECT_TRUE(fs::is_symlink(out / "s/up"));
  }
}

TEST(ReadRarHostileTest, LinksAndFoldersAlreadyInTheDestination) {
  PZ_REQUIRE_TOOL("rar");
  TempDir dir;
  rarfx::make_tree(dir / "src");
  const fs::path archive = rarfx::make_rar(dir / "src", dir / "a.rar", "");
  const fs::path outside = dir / "outside";
  test::write_file(outside / "secret.txt", "keep\n");
  const fs::path out = dir / "out";
  fs::create_directories(out);
  fs::create_symlink(outside, out / "docs");                  // a folder of the archive
  fs::create_symlink(outside / "secret.txt", out / "big.bin");  // a file of the archive
  fs::create_symlink(outside, out / "emptydir");
  const auto before = snapshot(dir.path(), out);

  for (const Overwrite policy : {Overwrite::Replace, Overwrite::Rename, Overwrite::Skip}) {
    ExtractOptions options;
    options.keep_going = true;
    options.overwrite = policy;
    auto failures = read::extract(archive, out, options, Job::create());
    ASSERT_TRUE(failures) << failures.error().display();
    EXPECT_FALSE(failures->empty());
    EXPECT_EQ(snapshot(dir.path(), out), before);
  }
  // Replace put the file in place of the link to it.
  EXPECT_FALSE(fs::is_symlink(out / "big.bin"));
  EXPECT_EQ(test::read_file(out / "big.bin"), rarfx::tree_files().back().content);
}

}  // namespace
}  // namespace pz
