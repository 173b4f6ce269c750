// Updates: the version manifest on the update host, the download of a newer
// build with its SHA-256 check, the download's progress, and the handover of
// the downloaded file to the desktop. Every failure is a plain text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "https_get.hpp"

namespace pz::app {

struct UpdateSettings {
  // Name (and port, if any) of the update host; the manifest is at
  // https://HOST/version.json and downloads must come from https://HOST/.
  std::string host;
  HttpsClient client;
  std::chrono::milliseconds check_limit{15'000};
  std::chrono::milliseconds download_limit{600'000};

  // The build's own: the update host of the build settings, the system's roots.
  static UpdateSettings built_in();
};

// {"current", "latest", "newer", "notes", "sha256", "size", "url"}
std::expected<nlohmann::json, std::string> check_update(const UpdateSettings& settings);

// Downloads into "Downloads" under the home folder and answers the file's path.
std::expected<std::string, std::string> download_update(const UpdateSettings& settings, const std::string& url,
                                                        const std::string& sha256, std::uint64_t size);

// {"done", "total"} of the current download.
nlohmann::json update_progress();

// Hands the file to the desktop's opener without waiting for it.
std::expected<void, std::string> install_update(const std::string& path);

// Pieces of the above, open to tests.
nlohmann::json update_info(const nlohmann::json& manifest);
// The part of the address after its last "/", cut before its first "?".
std::string download_file_name(const std::string& url);
// The digest against the expected text: white space around it trimmed, ASCII
// letters in either case, same length.
bool digest_matches(const std::string& digest_hex, const std::string& expected);
// "Failed to read JSON: ..." with the line and column of the fault.
std::string json_read_error(const std::string& body, const nlohmann::json::parse_error& e);

}  // namespace pz::app
