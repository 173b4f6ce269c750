// Byte strings from the file system and URLs shown as UTF-8 text.
#pragma once

#include <concepts>
#include <filesystem>
#include <string>
#include <string_view>

#include "pz/utf8.hpp"

namespace pz::app {

using pz::lossy_utf8;

// A path's native bytes as UTF-8 text (invalid sequences become U+FFFD).
inline std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

// Text pieces for fill_braces.
inline std::string to_text(std::string_view s) { return std::string(s); }
inline std::string to_text(const char* s) { return std::string(s); }
inline std::string to_text(const std::string& s) { return s; }
inline std::string to_text(bool b) { return b ? "true" : "false"; }
std::string to_text(double d);
template <std::integral T>
  requires(!std::same_as<T, bool>)
std::string to_text(T n) {
  return std::to_string(n);
}

// `pattern` with each "{}" replaced by the next value, in order.
template <class... Values>
std::string fill_braces(std::string_view pattern, const Values&... values) {
  const std::string pieces[] = {to_text(values)..., std::string()};
  std::string out;
  std::size_t next = 0;
  while (true) {
    const auto at = pattern.find("{}");
    if (at == std::string_view::npos || next >= sizeof...(Values)) break;
    out.append(pattern.substr(0, at));
    out += pieces[next++];
    pattern.remove_prefix(at + 2);
  }
  out.append(pattern);
  return out;
}

}  // namespace pz::app
