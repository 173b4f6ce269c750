// The command handler: every call the page addresses to the application.
#pragma once

#include "jobs.hpp"
#include "launch.hpp"
#include "pz_shell/call.hpp"

namespace pz::app {

// The state the handler shares across calls, made once at start-up.
struct AppState {
  Jobs jobs;
  LaunchState launch;
  explicit AppState(LaunchRequest first) : launch(std::move(first)) {}
};

// Returns false when `call.command` is not one of the application's commands
// (the shell then rejects it with "Command {} not found"). Otherwise the call
// is answered through its responder, now or later from another thread.
bool dispatch_command(AppState& state, shell::Call call);

}  // namespace pz::app
