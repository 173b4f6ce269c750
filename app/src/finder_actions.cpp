#include "finder_actions.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <system_error>

#include "pz/io.hpp"
#include "text.hpp"

extern char** environ;

namespace pz::app {

namespace fs = std::filesystem;

namespace {

struct QuickAction {
  std::string_view title;
  std::string_view flag;
};

constexpr std::array<QuickAction, 4> kQuickActions = {{
    {"Pellago Zip - Extract Here", "--extract-smart"},
    {"Pellago Zip - Compress to ZIP", "--compress-zip"},
    {"Pellago Zip - Compress to 7z", "--compress-7z"},
    {"Pellago Zip - Compress\u2026", "--compress"},
}};

constexpr const char* kRefreshProgram = "/System/Library/CoreServices/pbs";

constexpr std::string_view kPlistHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

CommandError io_record(const std::error_code& ec) {
  return to_command_error(CoreError::from_io(io::from_error_code(ec)));
}

std::expected<void, CommandError> write_whole_file(const fs::path& path, const std::string& content) {
  auto file = io::File::create(path);
  if (!file) return std::unexpected(to_command_error(CoreError::from_io(file.error())));
  if (auto ok = io::write_all(*file, content); !ok) return std::unexpected(to_command_error(CoreError::from_io(ok.error())));
  return {};
}

// Starts the Services refresh where the system has it and waits for it;
// how it ends does not matter.
void refresh_services_menu() {
  if (::access(kRefreshProgram, X_OK) != 0) return;
  char arg0[] = "/System/Library/CoreServices/pbs";
  char arg1[] = "-update";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, kRefreshProgram, nullptr, nullptr, argv, environ) != 0) return;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string quick_action_command(std::string_view flag) {
  std::string out = "open -n -b ";
  out += PZ_BUNDLE_ID;
  out += " --args ";
  out += flag;
  out += " \"$@\"";
  return out;
}

std::string info_plist(std::string_view title) {
  std::string out(kPlistHead);
  out +=
      "<dict>\n"
      "\t<key>NSServices</key>\n"
      "\t<array>\n"
      "\t\t<dict>\n"
      "\t\t\t<key>NSMenuItem</key>\n"
      "\t\t\t<dict>\n"
      "\t\t\t\t<key>default</key>\n"
      "\t\t\t\t<string>";
  out += xml_escape(title);
  out +=
      "</string>\n"
      "\t\t\t</dict>\n"
      "\t\t\t<key>NSMessage</key>\n"
      "\t\t\t<string>runWorkflowAsService</string>\n"
      "\t\t\t<key>NSRequiredContext</key>\n"
      "\t\t\t<dict>\n"
      "\t\t\t\t<key>NSApplicationIdentifier</key>\n"
      "\t\t\t\t<string>com.apple.finder</string>\n"
      "\t\t\t</dict>\n"
      "\t\t\t<key>NSSendFileTypes</key>\n"
      "\t\t\t<array>\n"
      "\t\t\t\t<string>public.item</string>\n"
      "\t\t\t</array>\n"
      "\t\t</dict>\n"
      "\t</array>\n"
      "</dict>\n"
      "</plist>\n";
  return out;
}

std::string document_wflow(std::string_view command) {
  std::string out(kPlistHead);
  out +=
      "<dict>\n"
      "\t<key>AMApplicationBuild</key>\n"
      "\t<string>523</string>\n"
      "\t<key>AMApplicationVersion</key>\n"
      "\t<string>2.10</string>\n"
      "\t<key>AMDocumentVersion</key>\n"
      "\t<string>2</string>\n"
      "\t<key>actions</key>\n"
      "\t<array>\n"
      "\t\t<dict>\n"
      "\t\t\t<key>action</key>\n"
      "\t\t\t<dict>\n"
      "\t\t\t\t<key>AMAccepts</key>\n"
      "\t\t\t\t<dict>\n"
      "\t\t\t\t\t<key>Container</key>\n"
      "\t\t\t\t\t<string>List</string>\n"
      "\t\t\t\t\t<key>Optional</key>\n"
      "\t\t\t\t\t<true/>\n"
      "\t\t\t\t\t<key>Types</key>\n"
      "\t\t\t\t\t<array>\n"
      "\t\t\t\t\t\t<string>com.apple.cocoa.string</string>\n"
      "\t\t\t\t\t</array>\n"
      "\t\t\t\t</dict>\n"
      "\t\t\t\t<key>AMActionVersion</key>\n"
      "\t\t\t\t<string>2.0.3</string>\n"
      "\t\t\t\t<key>AMApplication</key>\n"
      "\t\t\t\t<array>\n"
      "\t\t\t\t\t<string>Automator</string>\n"
      "\t\t\t\t</array>\n"
      "\t\t\t\t<key>AMParameterProperties</key>\n"
      "\t\t\t\t<dict>\n"
      "\t\t\t\t\t<key>COMMAND_STRING</key>\n"
      "\t\t\t\t\t<dict/>\n"
      "\t\t\t\t\t<key>CheckedForUserDefaultShell</key>\n"
      "\t\t\t\t\t<dict/>\n"
      "\t\t\t\t\t<key>inputMethod</key>\n"
      "\t\t\t\t\t<dict/>\n"
      "\t\t\t\t\t<key>shell</key>\n"
      "\t\t\t\t\t<dict/>\n"
      "\t\t\t\t\t<key>source</key>\n"
      "\t\t\t\t\t<dict/>\n"
      "\t\t\t\t</dict>\n"
      "\t\t\t\t<key>AMProvides</key>\n"
      "\t\t\t\t<dict>\n"
      "\t\t\t\t\t<key>Container</key>\n"
      "\t\t\t\t\t<string>List</string>\n"
      "\t\t\t\t\t<key>Types</key>\n"
      "\t\t\t\t\t<array>\n"
      "\t\t\t\t\t\t<string>com.apple.cocoa.string</string>\n"
      "\t\t\t\t\t</array>\n"
      "\t\t\t\t</dict>\n"
      "\t\t\t\t<key>ActionBundlePath</key>\n"
      "\t\t\t\t<string>/System/Library/Automator/Run Shell Script.action</string>\n"
      "\t\t\t\t<key>ActionName</key>\n"
      "\t\t\t\t<string>Run Shell Script</string>\n"
      "\t\t\t\t<key>ActionParameters</key>\n"
      "\t\t\t\t<dict>\n"
      "\t\t\t\t\t<key>COMMAND_STRING</key>\n"
      "\t\t\t\t\t<string>";
  out += xml_escape(command);
  out +=
      "</string>\n"
      "\t\t\t\t\t<key>CheckedForUserDefaultShell</key>\n"
      "\t\t\t\t\t<true/>\n"
      "\t\t\t\t\t<key>inputMethod</key>\n"
      "\t\t\t\t\t<integer>1</integer>\n"
      "\t\t\t\t\t<key>shell</key>\n"
      "\t\t\t\t\t<string>/bin/zsh</string>\n"
      "\t\t\t\t\t<key>source</key>\n"
      "\t\t\t\t\t<string></string>\n"
      "\t\t\t\t</dict>\n"
      "\t\t\t\t<key>BundleIdentifier</key>\n"
      "\t\t\t\t<string>com.apple.RunShellScript</string>\n"
      "\t\t\t\t<key>CFBundleVersion</key>\n"
      "\t\t\t\t<string>2.0.3</string>\n"
      "\t\t\t\t<key>CanShowSelectedItemsWhenRun</key>\n"
      "\t\t\t\t<false/>\n"
      "\t\t\t\t<key>CanShowWhenRun</key>\n"
      "\t\t\t\t<true/>\n"
      "\t\t\t\t<key>Category</key>\n"
      "\t\t\t\t<array>\n"
      "\t\t\t\t\t<string>AMCategoryUtilities</string>\n"
      "\t\t\t\t</array>\n"
      "\t\t\t\t<key>Class Name</key>\n"
      "\t\t\t\t<string>RunShellScriptAction</string>\n"
      "\t\t\t\t<key>InputUUID</key>\n"
      "\t\t\t\t<string>A1B2C3D4-0000-4000-8000-000000000001</string>\n"
      "\t\t\t\t<key>Keywords</key>\n"
      "\t\t\t\t<array>\n"
      "\t\t\t\t\t<string>Shell</string>\n"
      "\t\t\t\t\t<string>Script</string>\n"
      "\t\t\t\t</array>\n"
      "\t\t\t\t<key>OutputUUID</key>\n"
      "\t\t\t\t<string>A1B2C3D4-0000-4000-8000-000000000002</string>\n"
      "\t\t\t\t<key>UUID</key>\n"
      "\t\t\t\t<string>A1B2C3D4-0000-4000-8000-000000000003</string>\n"
      "\t\t\t\t<key>UnlocalizedApplications</key>\n"
      "\t\t\t\t<array>\n"
      "\t\t\t\t\t<string>Automator</string>\n"
      "\t\t\t\t</array>\n"
      "\t\t\t\t<key>arguments</key>\n"
      "\t\t\t\t<dict/>\n"
      "\t\t\t\t<key>isViewVisible</key>\n"
      "\t\t\t\t<integer>1</integer>\n"
      "\t\t\t\t<key>location</key>\n"
      "\t\t\t\t<string>309.000000:253.000000</string>\n"
      "\t\t\t\t<key>nibPath</key>\n"
      "\t\t\t\t<string>/System/Library/Automator/Run Shell Script.action/Contents/Resources/Base.lproj/main.nib</string>\n"
      "\t\t\t</dict>\n"
      "\t\t\t<key>isViewVisible</key>\n"
      "\t\t\t<integer>1</integer>\n"
      "\t\t</dict>\n"
      "\t</array>\n"
      "\t<key>connectors</key>\n"
      "\t<dict/>\n"
      "\t<key>workflowMetaData</key>\n"
      "\t<dict>\n"
      "\t\t<key>applicationBundleIDsByPath</key>\n"
      "\t\t<dict/>\n"
      "\t\t<key>applicationPaths</key>\n"
      "\t\t<array/>\n"
      "\t\t<key>inputTypeIdentifier</key>\n"
      "\t\t<string>com.apple.Automator.fileSystemObject</string>\n"
      "\t\t<key>outputTypeIdentifier</key>\n"
      "\t\t<string>com.apple.Automator.nothing</string>\n"
      "\t\t<key>presentationMode</key>\n"
      "\t\t<integer>15</integer>\n"
      "\t\t<key>processesInput</key>\n"
      "\t\t<false/>\n"
      "\t\t<key>serviceInputTypeIdentifier</key>\n"
      "\t\t<string>com.apple.Automator.fileSystemObject</string>\n"
      "\t\t<key>serviceOutputTypeIdentifier</key>\n"
      "\t\t<string>com.apple.Automator.nothing</string>\n"
      "\t\t<key>serviceProcessesInput</key>\n"
      "\t\t<false/>\n"
      "\t\t<key>systemImageName</key>\n"
      "\t\t<string>NSActionTemplate</string>\n"
      "\t\t<key>useAutomaticInputType</key>\n"
      "\t\t<false/>\n"
      "\t\t<key>workflowTypeIdentifier</key>\n"
      "\t\t<string>com.apple.Automator.servicesMenu</string>\n"
      "\t</dict>\n"
      "</dict>\n"
      "</plist>\n";
  return out;
}

std::expected<std::uint64_t, CommandError> install_finder_actions(bool remove) {
  // An empty HOME would put the bundles under the current folder.
  const char* home_env = std::getenv("HOME");
  if (!home_env || *home_env == '\0' || lossy_utf8(home_env) != home_env) {
    return std::unexpected(CommandError{"io", "No home folder"});
  }
  const fs::path services = fs::path(home_env) / "Library/Services";
  std::uint64_t written = 0;
  for (const auto& action : kQuickActions) {
    const fs::path bundle = services / (std::string(action.title) + ".workflow");
    std::error_code ignored;
    fs::remove_all(bundle, ignored);
    if (remove) continue;

    const fs::path contents = bundle / "Contents";
    std::error_code ec;
    fs::create_directories(contents, ec);
    if (ec) return std::unexpected(io_record(ec));
    if (auto ok = write_whole_file(contents / "Info.plist", info_plist(action.title)); !ok)
      return std::unexpected(ok.error());
    if (auto ok = write_whole_file(contents / "document.wflow", document_wflow(quick_action_command(action.flag))); !ok)
      return std::unexpected(ok.error());
    ++written;
  }
  refresh_services_menu();
  return written;
}

}  // namespace pz::app
