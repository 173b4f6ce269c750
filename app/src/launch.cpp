#include "launch.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "text.hpp"

namespace pz::app {

namespace {

constexpr std::array<std::string_view, 9> kActions = {
    "open",         "test",          "compress",      "extract-to",     "compress-7z",
    "compress-zip", "extract-here",  "extract-smart", "extract-folder",
};

bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes one path segment; a "%" not followed by two hex digits
// stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool is_single_dot(std::string_view seg) { return seg == "." || ascii_iequals(seg, "%2e"); }

bool is_double_dot(std::string_view seg) {
  return seg == ".." || ascii_iequals(seg, ".%2e") || ascii_iequals(seg, "%2e.") || ascii_iequals(seg, "%2e%2e");
}

bool is_special_scheme(std::string_view scheme) {
  for (std::string_view s : {"file", "http", "https", "ws", "wss", "ftp"}) {
    if (ascii_iequals(scheme, s)) return true;
  }
  return false;
}

// The host part of an authority: without user information and port.
std::string_view authority_host(std::string_view authority) {
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  }
  if (auto colon = authority.find(':'); colon != std::string_view::npos) authority = authority.substr(0, colon);
  return authority;
}

bool is_scheme(std::string_view s) {
  auto scheme_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  };
  return !s.empty() && ((s.front() >= 'a' && s.front() <= 'z') || (s.front() >= 'A' && s.front() <= 'Z')) &&
         std::ranges::all_of(s, scheme_char);
}

// The desktop hands the documents it opens to a starting program as URLs on
// the command line ("Exec=... %U"): "scheme://..." or any "file:" URL.
bool is_url_argument(std::string_view arg) {
  if (arg.size() >= 5 && ascii_iequals(arg.substr(0, 5), "file:")) return true;
  const auto colon = arg.find("://");
  return colon != std::string_view::npos && is_scheme(arg.substr(0, colon));
}

}  // namespace

std::string write_launch_request_json(const LaunchRequest& r) {
  nlohmann::ordered_json j;
  j["action"] = r.action;
  j["paths"] = r.paths;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

LaunchRequest parse_launch_args(const std::vector<std::string>& args) {
  LaunchRequest request{"open", {}};
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.starts_with("--")) {
      std::string_view name = std::string_view(arg).substr(2);
      if (std::ranges::find(kActions, name) != kActions.end()) request.action = std::string(name);
      continue;  // unrecognised options and a bare "--" are skipped
    }
    if (arg.starts_with("-psn_")) continue;
    if (is_url_argument(arg)) {
      // Held to the rules of opened documents: a URL that names no local file is dropped.
      if (auto path = opened_url_to_path(arg)) request.paths.push_back(std::move(*path));
      continue;
    }
    request.paths.push_back(arg);
  }
  return request;
}

std::optional<std::string> opened_url_to_path(const std::string& url) {
  std::string_view rest = url;

  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = rest.substr(0, colon);
  if (!is_scheme(scheme)) return std::nullopt;
  rest.remove_prefix(colon + 1);

  // Query and fragment are not part of the path.
  if (auto end = rest.find_first_of("?#"); end != std::string_view::npos) rest = rest.substr(0, end);

  std::string hier(rest);
  const bool special = is_special_scheme(scheme);
  if (special) std::ranges::replace(hier, '\\', '/');

  std::string_view view = hier;
  std::string_view host;
  if (view.starts_with("//")) {
    view.remove_prefix(2);
    const auto slash = view.find('/');
    const std::string_view authority = view.substr(0, slash);
    host = authority_host(authority);
    view = slash == std::string_view::npos ? std::string_view{} : view.substr(slash);
    if (view.empty() && special) view = "/";
  }
  if (!host.empty() && !ascii_iequals(host, "localhost")) return std::nullopt;

  // A file URL without slashes ("file:name") still names an absolute path.
  std::string path_part(view);
  if (ascii_iequals(scheme, "file") && !path_part.starts_with('/')) path_part.insert(0, "/");
  if (!path_part.starts_with('/')) return std::nullopt;

  // Split into segments, resolving "." and ".." as the URL path does.
  std::vector<std::string_view> segments;
  std::string_view p = std::string_view(path_part).substr(1);
  while (true) {
    const auto slash = p.find('/');
    const std::string_view seg = p.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (is_double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(seg);
    }
    if (last) break;
    p.remove_prefix(slash + 1);
  }

  std::string bytes;
  for (const auto& seg : segments) {
    bytes.push_back('/');
    bytes += percent_decode(seg);
  }
  if (bytes.empty()) bytes = "/";
  return lossy_utf8(bytes);
}

void LaunchState::replace(LaunchRequest r) {
  std::lock_guard lock(lock_);
  request_ = std::move(r);
}

LaunchRequest LaunchState::take() {
  std::lock_guard lock(lock_);
  LaunchRequest out = std::move(request_);
  request_ = LaunchRequest{};
  return out;
}

}  // namespace pz::app
