// Commands that exist only when the program runs under automation, for the
// end-to-end tests: answers of each kind for the call bridge, and the
// platform the page is told it runs on ("__test_platform"), so that the
// phone and macOS branches of the page can be driven on this system.
#pragma once

#include "pz_shell/call.hpp"

namespace pz::app {

// Answers true when it took the call.
bool dispatch_test_command(shell::Call& call);

}  // namespace pz::app
