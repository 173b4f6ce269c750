/*
 * Tests the file-system commands list_dir, path_info and platform_info through invoke, using files
 * made in a TempDir and environment variables changed by EnvOverride. list_dir is checked for
 * order, hidden names, symlinks, old times, names that are not UTF-8, and the exact field order of
 * its text. path_info is checked for tree sizes that count a link by its own length, and for
 * unreadable subfolders. platform_info is checked for its keys and the order in which it falls
 * back for home.
 */
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "fs_commands.hpp"
#include "test_support.hpp"

namespace pz::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pz::test::TempDir;
using pz::test::write_file;

// Sets or clears environment variables for one test and restores them.
class EnvOverride {
 public:
  // Every call saves the current value, or nullopt when unset, before changing it, so setting one
  // name twice saves two entries.
  void set(const char* name, const char* value) {
    saved_.emplace_back(name, std::getenv(name) ? std::optional<std::string>(std::getenv(name)) : std::nullopt);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvOverride() {
    // Restoring in reverse order means a name set twice ends with the value it had before the
    // first set.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Collects the name field of each item, keeping their order.
std::vector<std::string> names_of(const json& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item["name"]);
  return out;
}

// Folders come before files, and each group is sorted by lower-cased name, so A and Zeta precede
// a.txt. The dotfile .git is left out.
TEST(ListDir, FoldersFirstThenNamesWithoutHiddenOnes) {
  AppState state({});
  TempDir dir;
  write_file(dir / "b.txt", "bb");
  fs::create_directory(dir / "A");
  write_file(dir / ".git", "");
  write_file(dir / "a.txt", "a");
  fs::create_directory(dir / "Zeta");
  write_file(dir / "\xC3\x89t\xC3\xA9.txt", "");  // "Été.txt" sorts by its lower-cased bytes
  auto o = test::invoke(state, "list_dir", {{"path", dir.path().string()}});
  ASSERT_TRUE(o.is_json()) << o.reply.text << o.reply.json;
  const json items = o.value();
  EXPECT_EQ(names_of(items), (std::vector<std::string>{"A", "Zeta", "a.txt", "b.txt", "\xC3\x89t\xC3\xA9.txt"}));

  // Declared field order, path joined with the folder.
  struct stat st;
  ASSERT_EQ(::lstat((dir / "b.txt").c_str(), &st), 0);
  const std::string b_path = (dir / "b.txt").string();
  const std::string want = "{\"name\":\"b.txt\",\"path\":" + json(b_path).dump() + ",\"is_dir\":false,\"size\":2,\"modified\":" +
                           std::to_string(st.st_mtim.tv_sec) + "}";
  EXPECT_NE(o.json().find(want), std::string::npos) << o.json();
}

TEST(ListDir, LinksOldFilesAndNamesThatAreNotText) {
  AppState state({});
  TempDir dir;
  fs::create_directory(dir / "folder");
  write_file(dir / "folder" / "inside", "12345");
  fs::create_directory_symlink(dir / "folder", dir / "link");
  write_file(dir / "old", "");
  const struct timeval times[2] = {{-315619200, 0}, {-315619200, 0}};  // 1960
  ASSERT_EQ(::utimes((dir / "old").c_str(), times), 0);
  write_file(dir / "bad\xFF", "");

  auto o = test::invoke(state, "list_dir", {{"path", dir.path().string()}});
  ASSERT_TRUE(o.is_json());
  const json items = o.value();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["name"], "folder");
  // The name that is not UTF-8 comes back with its bad byte replaced, and it sorts before link.
  EXPECT_EQ(items[1]["name"], "bad\xEF\xBF\xBD");
  // The link is listed as a file because it is not followed. Its size is the length of the path it
  // points to.
  EXPECT_EQ(items[2]["name"], "link");
  EXPECT_EQ(items[2]["is_dir"], false);
  EXPECT_EQ(items[2]["size"], (dir / "folder").string().size());
  EXPECT_EQ(items[3]["name"], "old");
  // A modification time before the epoch is reported as 0.
  EXPECT_EQ(items[3]["modified"], 0);
}

// Names that differ only in case keep the order directory_iterator gave them, so the sort is
// stable.
TEST(ListDir, NamesEqualButForCaseKeepTheListingOrder) {
  AppState state({});
  TempDir dir;
  write_file(dir / "Read.me", "");
  write_file(dir / "read.me", "");
  std::vector<std::string> listed;
  for (const auto& e : fs::directory_iterator(dir.path())) listed.push_back(e.path().filename().string());
  auto o = test::invoke(state, "list_dir", {{"path", dir.path().string()}});
  EXPECT_EQ(names_of(o.value()), listed);
}

// The message is the system text with its os error number.
TEST(ListDir, AMissingFolderIsAnIoError) {
  AppState state({});
  TempDir dir;
  test::expect_error_record(test::invoke(state, "list_dir", {{"path", (dir / "nope").string()}}),
                            R"j({"code":"io","message":"No such file or directory (os error 2)"})j");
}

TEST(PathInfo, SizesKindsAndMissingPaths) {
  AppState state({});
  TempDir dir;
  write_file(dir / "tree" / "ten.txt", "0123456789");
  write_file(dir / "tree" / "sub" / "five", "01234");
  fs::create_directory_symlink(dir / "tree", dir / "tree-link");
  fs::create_symlink(dir / "tree" / "ten.txt", dir / "tree" / "sub" / "file-link");
  const std::uint64_t link_len = (dir / "tree" / "ten.txt").string().size();
  const std::string missing = (dir / "missing").string();
  auto o = test::invoke(state, "path_info",
                        {{"paths", {(dir / "tree").string(), missing, (dir / "tree" / "ten.txt").string(),
                                    (dir / "tree-link").string()}}});
  ASSERT_TRUE(o.is_json());
  const json infos = o.value();
  ASSERT_EQ(infos.size(), 4u);
  // 15 is ten.txt plus five. The link to ten.txt adds its own path length, not the 10 bytes it
  // points to.
  EXPECT_EQ(infos[0]["size"], 15 + link_len);
  EXPECT_EQ(infos[0]["is_dir"], true);
  // Unlike list_dir, path_info items print their keys in alphabetical order.
  EXPECT_EQ(o.json().substr(0, o.json().find("},") + 1),
            "[{\"exists\":true,\"is_dir\":true,\"path\":" + json((dir / "tree").string()).dump() +
                ",\"size\":" + std::to_string(15 + link_len) + "}");
  // A missing path is not an error: it reports exists false and size 0.
  EXPECT_EQ(infos[1].dump(), "{\"exists\":false,\"is_dir\":false,\"path\":" + json(missing).dump() + ",\"size\":0}");
  EXPECT_EQ(infos[2]["size"], 10);
  EXPECT_EQ(infos[2]["is_dir"], false);
  EXPECT_EQ(infos[3]["is_dir"], true);
  // A link given directly is followed, so it reports a folder with the full tree size.
  EXPECT_EQ(infos[3]["size"], 15 + link_len);

  if (::geteuid() != 0) {  // permissions do not hold back the superuser
    fs::permissions(dir / "tree" / "sub", fs::perms::none);
    auto again = test::invoke(state, "path_info", {{"paths", {(dir / "tree").string()}}});
    // The unreadable sub is skipped rather than failing the call, so only ten.txt's 10 bytes
    // count. Owner permissions are restored afterwards so the folder can be removed.
    EXPECT_EQ(again.value()[0]["size"], 10);
    fs::permissions(dir / "tree" / "sub", fs::perms::owner_all);
  }
}

// With HOME and USERPROFILE both unset, home is empty. The keys print in sorted order.
TEST(PlatformInfo, KeysAndHomeFallbacks) {
  AppState state({});
  EnvOverride env;
  env.set("HOME", nullptr);
  env.set("USERPROFILE", nullptr);
  auto o = test::invoke(state, "platform_info", nullptr);
  const json info = o.value();
  EXPECT_GE(info["threads"].get<std::uint64_t>(), 1u);
  EXPECT_EQ(o.json(), "{\"build\":17,\"home\":\"\",\"os\":\"linux\",\"storage_root\":\"\",\"threads\":" +
                          std::to_string(info["threads"].get<std::uint64_t>()) + ",\"version\":\"0.1.0\"}");
  // USERPROFILE is used while HOME is unset.
  env.set("USERPROFILE", "/users/me");
  EXPECT_EQ(test::invoke(state, "platform_info").value()["home"], "/users/me");
  env.set("HOME", "/home/me");
  EXPECT_EQ(test::invoke(state, "platform_info").value()["home"], "/home/me");
  // A HOME that is not UTF-8 is passed over, and USERPROFILE is used again.
  env.set("HOME", "/home/\xFF");
  EXPECT_EQ(test::invoke(state, "platform_info").value()["home"], "/users/me");
}

}  // namespace
}  // namespace pz::app
