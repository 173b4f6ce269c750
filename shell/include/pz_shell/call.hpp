// One call from the page to the application: the command's name, its JSON
// arguments, the calling window's label and a responder that answers once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pz::shell {

// What a command answers. Json and Bytes resolve the page's promise;
// ErrorRecord (a JSON object {code, message}) and ErrorText reject it.
struct Reply {
  enum class Kind { Json, Bytes, ErrorRecord, ErrorText };
  Kind kind = Kind::Json;
  std::string json;                // serialized JSON for Json and ErrorRecord
  std::vector<std::uint8_t> bytes; // for Bytes
  std::string text;                // for ErrorText

  static Reply of_json(std::string serialized) { return {Kind::Json, std::move(serialized), {}, {}}; }
  static Reply of_bytes(std::vector<std::uint8_t> b) { return {Kind::Bytes, {}, std::move(b), {}}; }
  static Reply of_error_record(std::string serialized) { return {Kind::ErrorRecord, std::move(serialized), {}, {}}; }
  static Reply of_error_text(std::string t) { return {Kind::ErrorText, {}, {}, std::move(t)}; }
};

// Answers a call. Safe to call from any thread; only the first answer counts.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void respond(Reply reply) = 0;
};

struct Call {
  std::string command;       // e.g. "start_extract"
  nlohmann::json args;       // the arguments object (may be null or empty)
  std::string window_label;  // e.g. "main"
  std::shared_ptr<Responder> responder;
};

// The application's command handler. Returns false when it does not take the
// command's name; the shell then rejects with "Command {name} not found".
// When it returns true it has answered, or will answer later, through the
// call's responder.
using CommandHandler = std::function<bool(Call call)>;

}  // namespace pz::shell
