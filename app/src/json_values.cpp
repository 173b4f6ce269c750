#include "json_values.hpp"

#include "text.hpp"
#include <limits>

namespace pz::app {

namespace {

std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
  return fill_braces("invalid type: {}, expected {}", describe_value(v), expected);
}

std::string names_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += fill_braces("`{}`", names[i]);
  }
  return out;
}

template <class T>
ValueResult<T> read_unsigned(const nlohmann::json& v, std::string_view type_name) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) return std::unexpected(fill_braces("invalid value: integer `{}`, expected {}", n, type_name));
    return static_cast<T>(n);
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max())
      return std::unexpected(fill_braces("invalid value: integer `{}`, expected {}", n, type_name));
    return static_cast<T>(n);
  }
  return std::unexpected(invalid_type(v, type_name));
}

}  // namespace

std::string describe_value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fill_braces("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer: return fill_braces("integer `{}`", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fill_braces("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return fill_braces("floating point `{}`", v.get<double>());
    case nlohmann::json::value_t::string:
      return "string " + v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

ValueResult<std::string> read_text(const nlohmann::json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

ValueResult<std::optional<std::string>> read_optional_text(const nlohmann::json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string or null"));
  return std::optional<std::string>{v.get<std::string>()};
}

ValueResult<std::vector<std::string>> read_text_list(const nlohmann::json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence of strings"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) return std::unexpected(invalid_type(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

ValueResult<bool> read_bool(const nlohmann::json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

ValueResult<std::uint64_t> read_u64(const nlohmann::json& v) { return read_unsigned<std::uint64_t>(v, "u64"); }
ValueResult<std::uint32_t> read_u32(const nlohmann::json& v) { return read_unsigned<std::uint32_t>(v, "u32"); }

ValueResult<std::size_t> read_name_index(const nlohmann::json& v, const std::vector<std::string_view>& names) {
  auto lookup = [&](const std::string& name) -> ValueResult<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::unexpected(fill_braces("unknown variant `{}`, expected one of {}", name, names_list(names)));
  };
  if (v.is_string()) return lookup(v.get<std::string>());
  if (v.is_object()) {
    if (v.size() != 1) return std::unexpected("invalid value: map, expected map with a single key");
    auto it = v.begin();
    auto index = lookup(it.key());
    if (!index) return index;
    if (!it.value().is_null()) return std::unexpected(invalid_type(it.value(), "unit variant"));
    return index;
  }
  return std::unexpected(invalid_type(v, "a variant name"));
}

}  // namespace pz::app
