// The command handler: every call the page addresses to the application.
#pragma once

#include "jobs.hpp"
#include "launch.hpp"
#include "pz_shell/call.hpp"
#include "running_queries.hpp"
#include "task_pool.hpp"
#include "update.hpp"

namespace pz::app {

// Threads that answer the commands which read files or the network, so that
// the window's thread never waits on a disk or a server.
inline constexpr std::size_t kQueryThreads = 4;
// The stack such a command had on the window's thread.
inline constexpr std::size_t kQueryStackSize = 8 * 1024 * 1024;

// The state the handler shares across calls, made once at start-up.
struct AppState {
  Jobs jobs;
  LaunchState launch;
  RunningQueries running_queries;
  TaskPool queries{kQueryThreads, kQueryStackSize};
  // Tests point it at a server of their own; a normal run keeps the build's.
  UpdateSettings update = UpdateSettings::built_in();

  explicit AppState(LaunchRequest first) : launch(std::move(first)) {}
  // Cancels the archive queries under way, drops the calls still waiting and
  // joins the running ones, then cancels every job and joins its worker.
  ~AppState() {
    running_queries.cancel_all();
    queries.shutdown(TaskPool::Leftovers::Drop);
  }
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
};

// Returns false when `call.command` is not one of the application's commands
// (the shell then rejects it with "Command {} not found"). Otherwise the call
// is answered through its responder: at once for the commands that touch only
// memory, later from a thread of `state.queries` for those that may read files.
// The archive queries can be cancelled (see RunningQueries): `list_archive`
// and `preview_entry` by the next call of the same command from the same
// window, all of them when the program closes; a cancelled query answers with
// the error record "cancelled".
bool dispatch_command(AppState& state, shell::Call call);

}  // namespace pz::app
