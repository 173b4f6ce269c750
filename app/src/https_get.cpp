#include "https_get.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string_view>

namespace pz::app {

namespace {

// Matches the receive buffer to the download's one buffer of 256 KiB.
constexpr long kBufferSize = 256 * 1024;
constexpr long kMaxRedirects = 5;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string user_agent() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return std::string("libcurl/") + (info && info->version ? info->version : "");
}

bool starts_with_ignoring_case(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

struct Transfer {
  CURL* curl = nullptr;
  GetHandlers* handlers = nullptr;
  bool saw_location = false;  // in the current block of headers
  bool headers_done = false;
  std::optional<std::string> handler_error;
};

// Redirects followed by curl bring blocks of headers of their own; only the
// block of the final answer counts.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->saw_location = false;
  } else if (starts_with_ignoring_case(line, "location:")) {
    t->saw_location = true;
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    const bool interim = status < 200;
    const bool redirect = status >= 300 && status < 400 && t->saw_location;
    if (!interim && !redirect && status < 400 && !t->headers_done) {
      t->headers_done = true;
      if (t->handlers->on_headers) {
        t->handler_error = t->handlers->on_headers();
        if (t->handler_error) return 0;  // stops the transfer
      }
    }
  }
  return n;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->handlers->on_body) {
    t->handler_error = t->handlers->on_body({reinterpret_cast<const std::uint8_t*>(data), n});
    if (t->handler_error) return 0;  // a short count stops the transfer
  }
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

std::expected<void, GetFailure> https_get(const std::string& url, std::chrono::milliseconds limit,
                                          const HttpsClient& client, GetHandlers& handlers) {
  init_curl_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(GetFailure{GetFailure::Stage::Request, "the HTTP client could not start"});
  char error[CURL_ERROR_SIZE] = {};
  Transfer t;
  t.curl = curl.get();
  t.handlers = &handlers;
  const std::string agent = user_agent();
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  // An empty proxy turns proxies off, those of the environment included.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!client.roots_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, client.roots_file.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client.connect_limit.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  const CURLcode rc = curl_easy_perform(c);
  if (t.handler_error) return std::unexpected(GetFailure{GetFailure::Stage::Handler, std::move(*t.handler_error)});
  if (rc == CURLE_OK) return {};
  std::string text = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
  return std::unexpected(
      GetFailure{t.headers_done ? GetFailure::Stage::Body : GetFailure::Stage::Request, std::move(text)});
}

std::expected<std::string, GetFailure> https_get_text(const std::string& url, std::chrono::milliseconds limit,
                                                      const HttpsClient& client) {
  std::string body;
  GetHandlers handlers;
  handlers.on_body = [&body](std::span<const std::uint8_t> piece) -> std::optional<std::string> {
    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return std::nullopt;
  };
  if (auto got = https_get(url, limit, client, handlers); !got) return std::unexpected(std::move(got.error()));
  return body;
}

}  // namespace pz::app
