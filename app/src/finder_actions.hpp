// Finder quick actions: four Automator service bundles in the user's
// Services folder that start the program with a launch flag.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "command_error.hpp"

namespace pz::app {

// "&" → "&amp;", "<" → "&lt;", ">" → "&gt;", '"' → "&quot;", in that order.
std::string xml_escape(std::string_view text);

std::string info_plist(std::string_view title);
std::string document_wflow(std::string_view command);
// "open -n -b <bundle id> --args <flag> "$@""
std::string quick_action_command(std::string_view flag);

// Writes (or with `remove` deletes) the four bundles under $HOME and refreshes
// the Services menu. Answers the number of bundles written.
std::expected<std::uint64_t, CommandError> install_finder_actions(bool remove);

}  // namespace pz::app
