#include "window/test_commands.hpp"

#include <thread>

namespace pz::app {

bool dispatch_test_command(shell::Call& call) {
  const std::string& name = call.command;
  if (!name.starts_with("__test_")) return false;
  auto responder = call.responder;
  if (name == "__test_json") {
    responder->respond(shell::Reply::of_json(
        nlohmann::json{{"echo", call.args}, {"label", call.window_label}, {"text", "gr\xc3\xbc\xc3\x9f" "e"}}.dump()));
  } else if (name == "__test_bytes") {
    // Answered from another thread, as job-like commands may be.
    std::size_t size = call.args.value("size", std::size_t{0});
    std::thread([responder, size] {
      std::vector<std::uint8_t> bytes(size);
      for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 31 + 7) & 0xff);
      responder->respond(shell::Reply::of_bytes(std::move(bytes)));
    }).detach();
  } else if (name == "__test_error_record") {
    responder->respond(shell::Reply::of_error_record(R"j({"code":"corrupt","message":"Some data is damaged (checksum mismatch)"})j"));
  } else if (name == "__test_error_text") {
    responder->respond(shell::Reply::of_error_text("plain failure text"));
  } else {
    return false;
  }
  return true;
}

}  // namespace pz::app
