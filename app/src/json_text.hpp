// JSON text as it leaves for the page: compact, and never failing on names
// that are not UTF-8 (such bytes become U+FFFD).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace pz::app {

template <class Json>
std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace pz::app
