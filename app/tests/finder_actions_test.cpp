/*
 * Tests the command that installs or removes four service bundles under HOME/Library/Services,
 * with HomeOverride pointing HOME at a temporary folder. It checks title escaping and the written
 * Info.plist and document.wflow of each bundle. It also checks that reinstalling replaces old
 * contents, that removing answers 0 even when repeated, and that an unusable home or a folder that
 * cannot be made gives an io error record.
 */
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "finder_actions.hpp"
#include "test_support.hpp"

namespace pz::app {
namespace {

namespace fs = std::filesystem;
using pz::test::read_file;
using pz::test::TempDir;

// For its scope HOME is set, or unset when given null. On destruction the earlier value is
// restored, or HOME is unset if there was none.
class HomeOverride {
 public:
  explicit HomeOverride(const char* value) {
    // The old value is copied into a string before setenv, since the pointer getenv returned may
    // not stay valid once the environment changes.
    if (const char* old = std::getenv("HOME")) saved_ = old;
    if (value) {
      ::setenv("HOME", value, 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ~HomeOverride() {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// Each bundle title is paired with the flag its command passes. The last title holds non-ASCII
// bytes.
const std::vector<std::pair<std::string, std::string>> kBundles = {
    {"Pellago Zip - Extract Here", "--extract-smart"},
    {"Pellago Zip - Compress to ZIP", "--compress-zip"},
    {"Pellago Zip - Compress to 7z", "--compress-7z"},
    {"Pellago Zip - Compress\xE2\x80\xA6", "--compress"},
};

TEST(FinderActions, XmlEscape) {
  // Ampersand, angle brackets and double quotes are escaped. A single quote is left alone, and an
  // existing entity is escaped again.
  EXPECT_EQ(xml_escape(R"(a & b <c> "d" 'e' &amp;)"), "a &amp; b &lt;c&gt; &quot;d&quot; 'e' &amp;amp;");
  EXPECT_EQ(xml_escape(""), "");
}

TEST(FinderActions, InstallWritesFourBundlesAndReplacesOldOnes) {
  AppState state({});
  TempDir home;
  HomeOverride env(home.path().c_str());
  // Installing answers the number of bundles written.
  test::expect_json(test::invoke(state, "install_finder_actions", {{"remove", false}}), "4");
  const fs::path services = home / "Library/Services";
  for (const auto& [title, flag] : kBundles) {
    const fs::path contents = services / (title + ".workflow") / "Contents";
    const std::string info = read_file(contents / "Info.plist");
    EXPECT_TRUE(info.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC "
                                 "\"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                                 "<plist version=\"1.0\">\n<dict>\n\t<key>NSServices</key>"));
    EXPECT_NE(info.find("\t\t\t\t<key>default</key>\n\t\t\t\t<string>" + title + "</string>"), std::string::npos) << title;
    const std::string wflow = read_file(contents / "document.wflow");
    // The command string is escaped too, so the quotes around $@ appear as &quot; in the file.
    const std::string command = std::string("open -n -b ") + PZ_BUNDLE_ID + " --args " + flag + " &quot;$@&quot;";
    EXPECT_NE(wflow.find("<key>COMMAND_STRING</key>\n\t\t\t\t\t<string>" + command + "</string>"), std::string::npos)
        << wflow;
    EXPECT_NE(wflow.find("<string>A1B2C3D4-0000-4000-8000-000000000003</string>"), std::string::npos);
    EXPECT_TRUE(wflow.ends_with("\t\t<string>com.apple.Automator.servicesMenu</string>\n\t</dict>\n</dict>\n</plist>\n"));
  }
  // The title with markup characters is escaped in Info.plist.
  EXPECT_NE(info_plist("A & <B>").find("<string>A &amp; &lt;B&gt;</string>"), std::string::npos);

  const fs::path stale = services / (kBundles[0].first + ".workflow") / "Contents" / "stale";
  pz::test::write_file(stale, "x");
  // A file the installer never wrote is gone after reinstalling, so the bundle is replaced rather
  // than written over.
  test::expect_json(test::invoke(state, "install_finder_actions", {{"remove", false}}), "4");
  EXPECT_FALSE(fs::exists(stale));

  // Removing answers 0 and leaves the Services folder in place. A second removal, with nothing
  // left to remove, still succeeds.
  test::expect_json(test::invoke(state, "install_finder_actions", {{"remove", true}}), "0");
  for (const auto& [title, flag] : kBundles) EXPECT_FALSE(fs::exists(services / (title + ".workflow")));
  EXPECT_TRUE(fs::exists(services));
  test::expect_json(test::invoke(state, "install_finder_actions", {{"remove", true}}), "0");
}

TEST(FinderActions, NoHomeFolder) {
  AppState state({});
  // An unset HOME, an empty HOME and a HOME that is not UTF-8 all count as no home folder.
  for (const char* home : {static_cast<const char*>(nullptr), "", "/home/\xFF"}) {
    HomeOverride env(home);
    test::expect_error_record(test::invoke(state, "install_finder_actions", {{"remove", false}}),
                              R"({"code":"io","message":"No home folder"})");
  }
  // With an empty HOME nothing was written relative to the working folder.
  EXPECT_FALSE(std::filesystem::exists("Library/Services/Pellago Zip - Compress to ZIP.workflow"));
}

TEST(FinderActions, AFolderThatCannotBeMadeIsAnIoError) {
  AppState state({});
  TempDir home;
  // A plain file named Library stands where the folder has to be made.
  pz::test::write_file(home / "Library", "a file where the folder should be");
  HomeOverride env(home.path().c_str());
  auto o = test::invoke(state, "install_finder_actions", {{"remove", false}});
  ASSERT_EQ(o.reply.kind, shell::Reply::Kind::ErrorRecord);
  EXPECT_EQ(o.value()["code"], "io");
}

}  // namespace
}  // namespace pz::app
