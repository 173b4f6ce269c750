// Reading single JSON values into the types that command arguments use.
// Each reader answers the value or a description of what is wrong with it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pz::app {

template <class T>
using ValueResult = std::expected<T, std::string>;

// How a value is named in a description: "integer `-1`", "string \"x\"", "null", ...
std::string describe_value(const nlohmann::json& v);

ValueResult<std::string> read_text(const nlohmann::json& v);
// null reads as none.
ValueResult<std::optional<std::string>> read_optional_text(const nlohmann::json& v);
ValueResult<std::vector<std::string>> read_text_list(const nlohmann::json& v);
ValueResult<bool> read_bool(const nlohmann::json& v);
// Only a JSON integer from 0 to the type's largest value.
ValueResult<std::uint64_t> read_u64(const nlohmann::json& v);
ValueResult<std::uint32_t> read_u32(const nlohmann::json& v);

// A unit name: the exact name as a JSON string, or an object with exactly one
// key, that name, whose value is null. `names` lists the accepted names.
ValueResult<std::size_t> read_name_index(const nlohmann::json& v, const std::vector<std::string_view>& names);

}  // namespace pz::app
