// One HTTPS GET through libcurl with the client settings of the update
// commands: TLS verified, no proxy, at most five redirects (HTTPS only, and
// only to the host and port of the address asked for), statuses of 400 and
// above as failures, the body handed on as it arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace pz::app {

struct HttpsClient {
  // A file of trusted root certificates in PEM; empty: the system's roots.
  std::string roots_file;
  std::chrono::milliseconds connect_limit{30'000};
};

// Each handler may answer an error text, which stops the transfer.
struct GetHandlers {
  // Once the final answer's headers are in (never for a failed status).
  std::function<std::optional<std::string>()> on_headers;
  // Each piece of the body, in order.
  std::function<std::optional<std::string>(std::span<const std::uint8_t>)> on_body;
};

struct GetFailure {
  enum class Stage {
    Request,  // no answer to read: connection, TLS, status, redirects, time before the headers
    Body,     // the body stopped coming (time limit, connection lost)
    Handler,  // a handler stopped the transfer; the text is its own
  };
  Stage stage = Stage::Request;
  std::string text;
};

// `limit` covers the whole request: connecting, sending, reading the body.
std::expected<void, GetFailure> https_get(const std::string& url, std::chrono::milliseconds limit,
                                          const HttpsClient& client, GetHandlers& handlers);

// The body read into memory; a body of more than `max_bytes` fails (Handler).
std::expected<std::string, GetFailure> https_get_text(const std::string& url, std::chrono::milliseconds limit,
                                                      const HttpsClient& client, std::size_t max_bytes);

}  // namespace pz::app
