#include "args.hpp"

#include "text.hpp"

namespace pz::app {

const nlohmann::json* Args::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

std::string Args::invalid(std::string_view key, std::string_view description) const {
  return fill_braces("invalid args `{}` for command `{}`: {}", key, command_, description);
}

std::string Args::missing(std::string_view key) const {
  return invalid(key, fill_braces("command {} missing required key {}", command_, key));
}

ArgResult<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  const nlohmann::json* v = find(key);
  if (!v) return std::optional<std::string>{};
  auto value = read_optional_text(*v);
  if (!value) return std::unexpected(invalid(key, value.error()));
  return std::move(*value);
}

}  // namespace pz::app
