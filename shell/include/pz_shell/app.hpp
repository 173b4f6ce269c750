// A small web-view application framework on GTK 3 and WebKitGTK: windows
// that show pages served from a built-in asset table under a content-security
// policy, a call bridge from the page to a command handler, framework
// operations checked against a per-window grant, events to the page, native
// dialogs, an opener, drag-and-drop of files and a single running instance.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pz_shell/assets.hpp"
#include "pz_shell/call.hpp"

namespace pz::shell {

struct WindowSpec {
  std::string label;                  // e.g. "main"
  std::string page = "/index.html";   // asset path loaded first
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
};

// Framework operations ("plugin:<module>|<operation>") each window may call.
class Grant {
 public:
  void allow(std::string_view label, std::string_view module, std::string_view operation);
  bool allows(std::string_view label, std::string_view module, std::string_view operation) const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::set<std::string, std::less<>> entries_;
};

struct Icon {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes
};

struct Config {
  std::string app_id;   // D-Bus name of the single instance
  std::string name;     // product name
  std::string version;
  std::vector<WindowSpec> windows;
  std::string content_security_policy;  // served with every response
  Grant grant;
  std::span<const Asset> assets;
  Icon icon;
  // Defines window.__SHELL__ in every page; without it the page cannot call.
  bool page_interface = false;
};

struct Options {
  // Lets WebKitWebDriver drive the program; never on by default.
  bool automation = false;
  // Runs without claiming the application id (every launch is a primary).
  // Automation should run non-unique or under an id of its own, or a copy
  // already running would take its launch.
  bool non_unique = false;
};

// Later launch forwarded to the running copy: its arguments (program path
// first) and its working folder.
using SecondInstanceHandler = std::function<void(std::vector<std::string> args, std::string cwd)>;
// Documents the desktop asks the program to open, as URIs.
using OpenDocumentsHandler = std::function<void(std::vector<std::string> uris)>;

class App {
 public:
  // Checks the configuration; fails with a description of what is wrong.
  static std::expected<std::unique_ptr<App>, std::string> build(Config config, Options options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void set_command_handler(CommandHandler handler);
  void on_second_instance(SecondInstanceHandler handler);
  void on_open_documents(OpenDocumentsHandler handler);

  // Runs the event loop until the last window closes; answers the exit status.
  int run(int argc, char** argv);

  // Sends an event with a JSON payload to every page. Safe from any thread.
  std::expected<void, std::string> emit(std::string_view event, std::string json_payload);

  // Brings the window out of the minimized state and gives it the focus.
  // Main thread only. Answers false when no window has that label.
  bool raise_window(std::string_view label);

  struct Impl;

 private:
  explicit App(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace pz::shell
