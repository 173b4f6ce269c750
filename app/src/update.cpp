#include "update.hpp"

#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "build_settings.hpp"
#include "pz/io.hpp"
#include "system_opener.hpp"
#include "text.hpp"

namespace pz::app {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::atomic<std::uint64_t> g_update_done{0};
std::atomic<std::uint64_t> g_update_total{0};

// A manifest is a few hundred bytes; nothing near this is one.
constexpr std::size_t kManifestMaxBytes = 1 << 20;

constexpr const char* kFingerprintMismatch =
    "The download didn't match its fingerprint, so it was thrown away. Try again later.";

// A key of an object, or null when the key or the object is missing.
const json& member(const json& value, const char* key) {
  static const json kNull;
  if (!value.is_object()) return kNull;
  auto it = value.find(key);
  return it == value.end() ? kNull : *it;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(std::span<const std::uint8_t> data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &length);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
      out.push_back(kDigits[digest[i] >> 4]);
      out.push_back(kDigits[digest[i] & 15]);
    }
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

fs::path downloads_folder() {
  const char* home = std::getenv("HOME");
  const std::string text = home && lossy_utf8(home) == home ? home : "";
  return fs::path(text) / "Downloads";
}

std::string fs_error_text(const std::error_code& ec) { return io::from_error_code(ec).text; }

}  // namespace

UpdateSettings UpdateSettings::built_in() {
  // Set by name: an aggregate's "{}" would make the time limits 0, which the
  // HTTP client reads as no limit at all.
  UpdateSettings settings;
  settings.host = kUpdateHost;
  return settings;
}

json update_info(const json& manifest) {
  const json& build = member(manifest, "build");
  std::uint64_t latest = 0;
  if (build.is_number_unsigned()) latest = build.get<std::uint64_t>() & 0xFFFF'FFFFu;
  const json& mac = member(member(manifest, "files"), "mac");
  const json& url = member(mac, "url");
  return json{{"current", kBuildNumber},         {"latest", latest},
              {"newer", latest > kBuildNumber && url.is_string()},
              {"notes", member(manifest, "notes")}, {"sha256", member(mac, "sha256")},
              {"size", member(mac, "size")},        {"url", url}};
}

std::string json_read_error(const std::string& body, const json::parse_error& e) {
  // The reader's own words, without its "[json.exception...] parse error at
  // ...: " prefix, then where: line and column of the byte it stopped at.
  std::string what = e.what();
  if (auto at = what.find(": "); at != std::string::npos && what.starts_with("[json.exception")) what.erase(0, at + 2);
  std::size_t line = 1, column = 0;
  const std::size_t stop = std::min<std::size_t>(e.byte, body.size());
  for (std::size_t i = 0; i < stop; ++i) {
    if (body[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return "Failed to read JSON: " + what + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<json, std::string> check_update(const UpdateSettings& settings) {
  const std::string address = "https://" + settings.host + "/version.json";
  auto body = https_get_text(address, settings.check_limit, settings.client, kManifestMaxBytes);
  if (!body) {
    // The answer came but its body did not, or too much of it: the
    // information is what is wrong.
    if (body.error().stage != GetFailure::Stage::Request)
      return std::unexpected("The update information looks wrong (" + body.error().text + ")");
    return std::unexpected("Couldn't reach " + settings.host + " (" + body.error().text + ")");
  }
  json manifest;
  try {
    manifest = json::parse(*body);
  } catch (const json::parse_error& e) {
    return std::unexpected("The update information looks wrong (" + json_read_error(*body, e) + ")");
  }
  return update_info(manifest);
}

std::string download_file_name(const std::string& url) {
  std::string name = url.substr(url.rfind('/') + 1);
  if (auto query = name.find('?'); query != std::string::npos) name.erase(query);
  return name;
}

bool digest_matches(const std::string& digest_hex, const std::string& expected) {
  const std::string_view space = " \t\n\r\f\v";
  std::string_view want = expected;
  want.remove_prefix(std::min(want.find_first_not_of(space), want.size()));
  if (auto last = want.find_last_not_of(space); last != std::string_view::npos) want = want.substr(0, last + 1);
  if (want.size() != digest_hex.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    char c = want[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != digest_hex[i]) return false;
  }
  return true;
}

std::expected<std::string, std::string> download_update(const UpdateSettings& settings, const std::string& url,
                                                        const std::string& sha256, std::uint64_t size) {
  // A NUL would end the address early for the HTTP client.
  if (!url.starts_with("https://" + settings.host + "/") || url.find('\0') != std::string::npos)
    return std::unexpected(std::string("Unexpected download address"));
  g_update_done.store(0, std::memory_order_relaxed);
  g_update_total.store(size, std::memory_order_relaxed);

  std::string name = download_file_name(url);
  // An address that names no file (".../" or ".../?x") still gives a file.
  if (name.empty() || name == "." || name == "..") name = "update";
  const fs::path folder = downloads_folder();
  const fs::path final_path = folder / name;
  const fs::path partial_path = folder / (name + ".partial");

  std::optional<io::File> file;
  Sha256 digest;
  GetHandlers handlers;
  handlers.on_headers = [&]() -> std::optional<std::string> {
    auto created = io::File::create(partial_path);
    if (!created) return created.error().text;
    file.emplace(std::move(*created));
    return std::nullopt;
  };
  handlers.on_body = [&](std::span<const std::uint8_t> piece) -> std::optional<std::string> {
    digest.update(piece);
    if (auto written = io::write_all(*file, piece); !written) return written.error().text;
    g_update_done.fetch_add(piece.size(), std::memory_order_relaxed);
    return std::nullopt;
  };
  if (auto got = https_get(url, settings.download_limit, settings.client, handlers); !got) {
    if (got.error().stage == GetFailure::Stage::Handler) return std::unexpected(std::move(got.error().text));
    return std::unexpected("Download failed (" + got.error().text + ")");
  }
  if (!file) return std::unexpected(std::string("Download failed (no answer)"));
  if (auto closed = file->close(); !closed) return std::unexpected(closed.error().text);

  std::error_code ec;
  if (!digest_matches(digest.hex(), sha256)) {
    fs::remove(partial_path, ec);
    return std::unexpected(std::string(kFingerprintMismatch));
  }
  fs::remove(final_path, ec);
  fs::rename(partial_path, final_path, ec);
  if (ec) return std::unexpected(fs_error_text(ec));
  return path_text(final_path);
}

json update_progress() {
  return json{{"done", g_update_done.load(std::memory_order_relaxed)},
              {"total", g_update_total.load(std::memory_order_relaxed)}};
}

std::expected<void, std::string> install_update(const std::string& path) { return start_system_opener(path); }

}  // namespace pz::app
