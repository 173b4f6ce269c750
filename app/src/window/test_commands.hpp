// Commands that exist only when the program runs under automation, for the
// end-to-end tests of the call bridge: one answer of each kind.
#pragma once

#include "pz_shell/call.hpp"

namespace pz::app {

// Answers true when it took the call.
bool dispatch_test_command(shell::Call& call);

}  // namespace pz::app
