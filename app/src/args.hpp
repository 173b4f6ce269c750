// A command's arguments: one JSON object read key by key. Every failure is
// the plain-text rejection the page receives.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_values.hpp"

namespace pz::app {

template <class T>
using ArgResult = std::expected<T, std::string>;

class Args {
 public:
  Args(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

  ArgResult<std::string> text(std::string_view key) const { return required(key, read_text); }
  // A missing key or null is none.
  ArgResult<std::optional<std::string>> optional_text(std::string_view key) const;
  ArgResult<std::vector<std::string>> text_list(std::string_view key) const { return required(key, read_text_list); }
  ArgResult<bool> boolean(std::string_view key) const { return required(key, read_bool); }
  ArgResult<std::uint64_t> u64(std::string_view key) const { return required(key, read_u64); }

  // A required key read by `reader` (a function from JSON to ValueResult<T>).
  template <class Reader>
  auto required(std::string_view key, Reader&& reader) const
      -> ArgResult<typename std::invoke_result_t<Reader, const nlohmann::json&>::value_type> {
    const nlohmann::json* v = find(key);
    if (!v) return std::unexpected(missing(key));
    auto value = reader(*v);
    if (!value) return std::unexpected(invalid(key, value.error()));
    return std::move(*value);
  }

  // "invalid args `{key}` for command `{command}`: {description}"
  std::string invalid(std::string_view key, std::string_view description) const;

 private:
  const nlohmann::json* find(std::string_view key) const;
  std::string missing(std::string_view key) const;

  std::string command_;
  const nlohmann::json& args_;
};

}  // namespace pz::app
