// Placeholder until the command handlers land.
#include "commands.hpp"

namespace pz::app {
bool dispatch_command(AppState&, shell::Call) { return false; }
}  // namespace pz::app
