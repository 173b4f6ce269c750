// The error record {code, message} in which failed commands and failed jobs
// reach the page.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "pz/error.hpp"

namespace pz::app {

struct CommandError {
  std::string code;
  std::string message;
  bool operator==(const CommandError&) const = default;
};

// "need-password", "wrong-password", "unsupported", "cancelled", "corrupt", "io", "other".
std::string error_code(const CoreError& e);
// The engine error's display text, or a sentence for the user where a known
// technical text is recognised in it.
std::string friendly_message(const CoreError& e);
CommandError to_command_error(const CoreError& e);
// {"code": ..., "message": ...}
nlohmann::json command_error_to_value(const CommandError& e);

}  // namespace pz::app
