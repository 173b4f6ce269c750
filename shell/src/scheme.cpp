// The private URI scheme: the built-in assets, and calls from the page posted
// to /__ipc/<name>.
#include <libdeflate.h>
#include <libsoup/soup.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "impl.hpp"

namespace pz::shell {

namespace {

// Owns a reference to a scheme request until it is finished.
struct RequestRef {
  WebKitURISchemeRequest* request;
  explicit RequestRef(WebKitURISchemeRequest* r) : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
  ~RequestRef() { g_object_unref(request); }
  RequestRef(const RequestRef&) = delete;
  RequestRef& operator=(const RequestRef&) = delete;
};

// JSON answers from this size on travel deflated: the web view takes a
// scheme response in small pieces, each costing about the same whatever it
// holds, so a listing of many megabytes arrives several times sooner.
constexpr std::size_t kDeflateFrom = 256 * 1024;

// The zlib stream of `text` at the fastest level; empty when that fails.
// The bound is about as large as the text, but a listing packs to a few
// percent of it: the room is left unfilled, so only what the stream
// takes is ever touched, and the answer keeps a copy of just that.
std::vector<std::uint8_t> deflated(const std::string& text) {
  std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> c(libdeflate_alloc_compressor(1),
                                                                                  libdeflate_free_compressor);
  if (!c) return {};
  const std::size_t bound = libdeflate_zlib_compress_bound(c.get(), text.size());
  const std::unique_ptr<std::uint8_t[]> room(new std::uint8_t[bound]);
  const std::size_t n = libdeflate_zlib_compress(c.get(), text.data(), text.size(), room.get(), bound);
  return std::vector<std::uint8_t>(room.get(), room.get() + n);
}

void finish(WebKitURISchemeRequest* request, int status, const char* content_type, GBytes* body,
            const std::string& policy, const char* reply_kind, const char* encoding = nullptr) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // With headers set, the response's own content type is ignored.
  soup_message_headers_append(headers, "Content-Type", content_type);
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (reply_kind) soup_message_headers_append(headers, "X-Shell-Reply", reply_kind);
  if (encoding) soup_message_headers_append(headers, "X-Shell-Encoding", encoding);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

GBytes* bytes_of(std::string s) {
  auto* owned = new std::string(std::move(s));
  return g_bytes_new_with_free_func(owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
                                    owned);
}

GBytes* bytes_of(std::vector<std::uint8_t> v) {
  auto* owned = new std::vector<std::uint8_t>(std::move(v));
  return g_bytes_new_with_free_func(owned->data(), owned->size(),
                                    [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
}

void finish_text(WebKitURISchemeRequest* request, int status, std::string text, const std::string& policy,
                 const char* kind) {
  GBytes* body = bytes_of(std::move(text));
  finish(request, status, "text/plain; charset=utf-8", body, policy, kind);
  g_bytes_unref(body);
}

// `packed`: the deflated JSON of a large answer, else empty.
void finish_reply(WebKitURISchemeRequest* request, Reply reply, std::vector<std::uint8_t> packed,
                  const std::string& policy) {
  GBytes* body = nullptr;
  switch (reply.kind) {
    case Reply::Kind::Json:
      if (!packed.empty()) {
        body = bytes_of(std::move(packed));
        finish(request, 200, "application/json", body, policy, "json", "deflate");
        break;
      }
      body = bytes_of(std::move(reply.json));
      finish(request, 200, "application/json", body, policy, "json");
      break;
    case Reply::Kind::Bytes:
      body = bytes_of(std::move(reply.bytes));
      finish(request, 200, "application/octet-stream", body, policy, "bytes");
      break;
    case Reply::Kind::ErrorRecord:
      body = bytes_of(std::move(reply.json));
      finish(request, 400, "application/json", body, policy, "error-record");
      break;
    case Reply::Kind::ErrorText:
      body = bytes_of(std::move(reply.text));
      finish(request, 400, "text/plain; charset=utf-8", body, policy, "error-text");
      break;
  }
  g_bytes_unref(body);
}

class SchemeResponder final : public Responder {
 public:
  SchemeResponder(WebKitURISchemeRequest* request, std::string policy, std::string command)
      : request_(std::make_shared<RequestRef>(request)), policy_(std::move(policy)), command_(std::move(command)) {}

  ~SchemeResponder() override {
    if (!answered_.exchange(true))
      send(Reply::of_error_text("Command " + command_ + " ended without an answer"));
  }

  void respond(Reply reply) override {
    if (answered_.exchange(true)) return;
    send(std::move(reply));
  }

 private:
  // Deflates on the answering thread, so the window's thread only hands the bytes on.
  void send(Reply reply) {
    std::vector<std::uint8_t> packed;
    if (reply.kind == Reply::Kind::Json && reply.json.size() >= kDeflateFrom) packed = deflated(reply.json);
    // Only the packed form travels on: the text's memory goes back here, not on the window's thread.
    if (!packed.empty()) std::string().swap(reply.json);
    run_on_main([request = request_, policy = policy_, reply = std::move(reply), packed = std::move(packed)]() mutable {
      finish_reply(request->request, std::move(reply), std::move(packed), policy);
    });
  }

  std::shared_ptr<RequestRef> request_;
  std::string policy_;
  std::string command_;
  std::atomic<bool> answered_{false};
};

std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return body;
  char buf[65536];
  for (;;) {
    gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buf, static_cast<std::size_t>(n));
  }
  g_object_unref(stream);
  return body;
}

bool in_own_origin(const char* uri) {
  if (!uri) return false;
  std::string_view u = uri;
  return u.starts_with(std::string(kOrigin) + "/");
}

// A call is accepted only from the top frame of one of our pages: the request
// carries no foreign Origin, holds the token that only the injected script
// knows, and the view shows our own origin.
bool call_is_authorised(App::Impl& app, WebKitURISchemeRequest* request, Window* window) {
  if (!window) return false;
  if (std::strcmp(webkit_uri_scheme_request_get_http_method(request), "POST") != 0) return false;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (!headers) return false;
  const char* origin = soup_message_headers_get_one(headers, "Origin");
  if (origin && std::strcmp(origin, kOrigin) != 0) return false;
  const char* token = soup_message_headers_get_one(headers, "X-Shell-Token");
  if (!token || app.token != token) return false;
  return in_own_origin(webkit_web_view_get_uri(window->view));
}

void handle_call(App::Impl& app, WebKitURISchemeRequest* request, std::string_view path) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  Window* window = view ? app.window_for_view(view) : nullptr;
  if (!call_is_authorised(app, request, window)) {
    finish_text(request, 403, "Call refused: it does not come from the application's page", app.policy, "error-text");
    return;
  }
  gchar* name_c = g_uri_unescape_string(std::string(path.substr(std::strlen(kIpcPrefix))).c_str(), nullptr);
  std::string name = name_c ? name_c : "";
  g_free(name_c);

  Call call;
  call.command = name;
  call.window_label = window->layout.label;
  std::string body = read_body(request);
  if (!body.empty()) {
    call.args = nlohmann::json::parse(body, nullptr, false);
    if (call.args.is_discarded()) {
      finish_text(request, 400, "invalid args for command " + name + ": the arguments are not JSON", app.policy,
                  "error-text");
      return;
    }
  }
  call.responder = std::make_shared<SchemeResponder>(request, app.policy, name);

  if (name.starts_with("plugin:")) {
    std::string_view rest = std::string_view(name).substr(7);
    auto bar = rest.find('|');
    std::string_view module = bar == std::string_view::npos ? rest : rest.substr(0, bar);
    std::string_view operation = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
    if (!app.config.grant.allows(window->layout.label, module, operation)) {
      call.responder->respond(
          Reply::of_error_text(std::string(module) + "." + std::string(operation) + " not allowed on window " +
                               window->layout.label));
      return;
    }
    handle_plugin_call(app, *window, module, operation, std::move(call));
    return;
  }

  auto responder = call.responder;
  bool taken = false;
  try {
    taken = app.handler && app.handler(std::move(call));
  } catch (const std::exception& e) {
    // Nothing may unwind into the web view's C callbacks.
    responder->respond(Reply::of_error_text("Command " + name + " failed: " + e.what()));
    return;
  }
  if (!taken) responder->respond(Reply::of_error_text("Command " + name + " not found"));
}

}  // namespace

void handle_scheme_request(App::Impl& app, WebKitURISchemeRequest* request) {
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  if (path.starts_with(kIpcPrefix)) {
    handle_call(app, request, path);
    return;
  }
  if (path.empty() || path == "/") path = "/index.html";
  const Asset* asset = find_asset(app.config.assets, path);
  auto bytes = asset ? decompress_asset(*asset) : std::nullopt;
  if (!bytes) {
    finish_text(request, 404, "not found", app.policy, nullptr);
    return;
  }
  GBytes* body = bytes_of(std::move(*bytes));
  finish(request, 200, std::string(asset->mime).c_str(), body, app.policy, nullptr);
  g_bytes_unref(body);
}

}  // namespace pz::shell
