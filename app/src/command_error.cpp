#include "command_error.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace pz::app {

std::string error_code(const CoreError& e) {
  switch (e.kind) {
    case CoreError::Kind::NeedPassword: return "need-password";
    case CoreError::Kind::WrongPassword: return "wrong-password";
    case CoreError::Kind::Unsupported: return "unsupported";
    case CoreError::Kind::Cancelled: return "cancelled";
    case CoreError::Kind::Corrupt: return "corrupt";
    case CoreError::Kind::Io: return "io";
    case CoreError::Kind::Other: return "other";
  }
  return "other";
}

std::string friendly_message(const CoreError& e) {
  struct Rule {
    std::array<std::string_view, 4> needles;
    std::string_view message;
  };
  static constexpr std::array<Rule, 5> kRules = {{
      {{"checksumverificationfailed", "invalid checksum", "crc", "checksum does not match"},
       "Some data is damaged (checksum mismatch)"},
      {{"could not open next volume"}, "A part of this split archive is missing. Put all parts in the same folder."},
      {{"could not find eocd", "central directory"}, "The archive is damaged or incomplete. Try Repair."},
      {{"permission denied"}, "Permission denied. Choose another folder."},
      {{"no space"}, "The disk is full."},
  }};
  // Names and paths from the archive or the user are not looked at, but a
  // friendly sentence still says which file it is about, before it.
  const std::string lower = unicode_lower(e.display_without_subject());
  for (const auto& rule : kRules) {
    for (std::string_view needle : rule.needles) {
      if (needle.empty() || lower.find(needle) == std::string::npos) continue;
      if (e.subject.empty()) return std::string(rule.message);
      return e.subject + ": " + std::string(rule.message);
    }
  }
  return e.display();
}

CommandError to_command_error(const CoreError& e) { return {error_code(e), friendly_message(e)}; }

nlohmann::json command_error_to_value(const CommandError& e) {
  return nlohmann::json{{"code", e.code}, {"message", e.message}};
}

}  // namespace pz::app
