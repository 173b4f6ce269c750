#include "window/test_commands.hpp"

#include <mutex>
#include <optional>
#include <thread>

#include "fs_commands.hpp"

namespace pz::app {

namespace {

// The platform the page is told it runs on, set by "__test_platform": the
// keys given there replace those of the real answer of "platform_info".
std::mutex platform_mutex;
std::optional<nlohmann::json> platform_override;

bool answer_platform_info(shell::Call& call) {
  std::optional<nlohmann::json> keys;
  {
    std::lock_guard lock(platform_mutex);
    keys = platform_override;
  }
  if (!keys) return false;
  nlohmann::json info = platform_info();
  for (const auto& [key, value] : keys->items()) info[key] = value;
  call.responder->respond(shell::Reply::of_json(info.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  return true;
}

}  // namespace

bool dispatch_test_command(shell::Call& call) {
  const std::string& name = call.command;
  if (name == "platform_info") return answer_platform_info(call);
  if (!name.starts_with("__test_")) return false;
  auto responder = call.responder;
  if (name == "__test_platform") {
    // An object of platform keys to report from now on; null or {} for the real platform.
    std::lock_guard lock(platform_mutex);
    if (call.args.is_object() && !call.args.empty()) platform_override = call.args;
    else platform_override.reset();
    responder->respond(shell::Reply::of_json("null"));
  } else if (name == "__test_json") {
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
