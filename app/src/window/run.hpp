// Start-up of the windowed program and the roads by which launch requests
// reach the page after it: documents the desktop opens and later launches.
#pragma once

#include <string>
#include <vector>

#include "commands.hpp"
#include "launch.hpp"
#include "pz_shell/app.hpp"

namespace pz::app {

// Builds the configuration, the application and its state, and runs the
// event loop. Does not return: the process ends with the loop.
[[noreturn]] void run(int argc, char** argv);

// Run events the program handles; everything else is the shell's own.
struct OpenDocumentsEvent {
  std::vector<std::string> urls;
};
void on_run_event(shell::App& app, AppState& state, const OpenDocumentsEvent& event);

// A later launch forwarded to the running copy: `args` starts with its
// program path. The working folder is not used.
void on_second_instance(shell::App& app, std::vector<std::string> args, const std::string& cwd);

// Sends "launch" with the request's JSON form to every page.
std::expected<void, std::string> emit_launch(shell::App& app, const LaunchRequest& request);

}  // namespace pz::app
