// Launch requests: what the program is asked to do by its command line, by
// documents the desktop opens, and by later launches.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pz::app {

// Field order is the JSON order.
struct LaunchRequest {
  std::string action;  // "" in the empty request
  std::vector<std::string> paths;
  bool operator==(const LaunchRequest&) const = default;
};

// Compact JSON: {"action":"...","paths":[...]}.
std::string write_launch_request_json(const LaunchRequest& r);

// `args` is the full argument list, the program path first. Arguments that
// are URLs ("scheme://...", "file:...") are documents the desktop opens: each
// becomes its local path by `opened_url_to_path`, or nothing.
LaunchRequest parse_launch_args(const std::vector<std::string>& args);

// A local path from a file URL (RFC 8089 on Unix), or none.
std::optional<std::string> opened_url_to_path(const std::string& url);

class LaunchState {
 public:
  explicit LaunchState(LaunchRequest first = {}) : request_(std::move(first)) {}
  void replace(LaunchRequest r);
  // Moves the stored request out, leaving the empty request.
  LaunchRequest take();

 private:
  std::mutex lock_;
  LaunchRequest request_;
};

}  // namespace pz::app
