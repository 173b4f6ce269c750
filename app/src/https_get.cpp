#include "https_get.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>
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

constexpr const char* kRedirectRefused = "Redirect to another host refused";

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// "host:port" of a parsed address (the port given, or the scheme's), the
// host in lower case; empty when it has none.
std::string host_and_port(CURLU* url) {
  char* host = nullptr;
  char* port = nullptr;
  std::string out;
  if (curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
    out = lower_ascii(host) + ":" + port;
  curl_free(host);
  curl_free(port);
  return out;
}

std::string host_and_port(const std::string& address) {
  CurlUrl url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return {};
  return host_and_port(url.get());
}

// Where a redirect from `from` to `location` (absolute or relative) leads.
std::string redirect_host_and_port(const char* from, const std::string& location) {
  CurlUrl url(curl_url());
  if (!url || !from || curl_url_set(url.get(), CURLUPART_URL, from, 0) != CURLUE_OK) return {};
  // Set over an address, a relative one is taken from there, as a redirect is.
  if (curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return {};
  return host_and_port(url.get());
}

std::string_view trimmed(std::string_view text) {
  const std::string_view space = " \t\r\n";
  text.remove_prefix(std::min(text.find_first_not_of(space), text.size()));
  if (auto last = text.find_last_not_of(space); last != std::string_view::npos) text = text.substr(0, last + 1);
  return text;
}

struct Transfer {
  CURL* curl = nullptr;
  GetHandlers* handlers = nullptr;
  std::string home;                    // host and port every hop must keep to
  std::optional<std::string> location;  // in the current block of headers
  bool headers_done = false;
  std::optional<std::string> handler_error;
  std::optional<std::string> request_error;  // a redirect refused
};

// Redirects followed by curl bring blocks of headers of their own; only the
// block of the final answer counts.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->location.reset();
  } else if (starts_with_ignoring_case(line, "location:")) {
    t->location = std::string(trimmed(line.substr(9)));
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    const bool interim = status < 200;
    const bool redirect = status >= 300 && status < 400 && t->location;
    if (redirect) {
      // Checked before the next hop is even asked for.
      char* from = nullptr;
      curl_easy_getinfo(t->curl, CURLINFO_EFFECTIVE_URL, &from);
      const std::string to = redirect_host_and_port(from, *t->location);
      if (to.empty() || to != t->home) {
        t->request_error = kRedirectRefused;
        return 0;  // stops the transfer
      }
    }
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
  t.home = host_and_port(url);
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
  if (t.request_error) return std::unexpected(GetFailure{GetFailure::Stage::Request, std::move(*t.request_error)});
  if (t.handler_error) return std::unexpected(GetFailure{GetFailure::Stage::Handler, std::move(*t.handler_error)});
  if (rc == CURLE_OK) return {};
  std::string text = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
  return std::unexpected(
      GetFailure{t.headers_done ? GetFailure::Stage::Body : GetFailure::Stage::Request, std::move(text)});
}

std::expected<std::string, GetFailure> https_get_text(const std::string& url, std::chrono::milliseconds limit,
                                                      const HttpsClient& client, std::size_t max_bytes) {
  std::string body;
  GetHandlers handlers;
  handlers.on_body = [&body, max_bytes](std::span<const std::uint8_t> piece) -> std::optional<std::string> {
    if (piece.size() > max_bytes - body.size())
      return "the answer is larger than " + std::to_string(max_bytes) + " bytes";
    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return std::nullopt;
  };
  if (auto got = https_get(url, limit, client, handlers); !got) return std::unexpected(std::move(got.error()));
  return body;
}

}  // namespace pz::app
