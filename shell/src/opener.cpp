// Opens paths and URLs with the desktop's default handlers, and shows a file
// in the file manager.
#include <gio/gio.h>

#include "impl.hpp"

namespace pz::shell {

namespace {

// Starts the desktop's opener without waiting for it.
std::expected<void, std::string> xdg_open(const std::string& target) {
  const gchar* argv[] = {"xdg-open", target.c_str(), nullptr};
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                     nullptr, nullptr, nullptr, &error)) {
    std::string message = error->message;
    g_error_free(error);
    return std::unexpected(message);
  }
  return {};
}

void answer(const std::expected<void, std::string>& result, Responder& responder) {
  responder.respond(result ? Reply::of_json("null") : Reply::of_error_text(result.error()));
}

bool is_absolute_existing(const std::string& path) {
  return g_path_is_absolute(path.c_str()) && g_file_test(path.c_str(), G_FILE_TEST_EXISTS);
}

struct RevealCall {
  std::string path;
  std::shared_ptr<Responder> responder;
};

void open_parent(RevealCall& call) {
  gchar* dir = g_path_get_dirname(call.path.c_str());
  answer(xdg_open(dir), *call.responder);
  g_free(dir);
}

void on_show_items(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<RevealCall*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) {
    g_variant_unref(reply);
    call->responder->respond(Reply::of_json("null"));
  } else {
    g_error_free(error);
    open_parent(*call);  // no file manager service on the bus
  }
  delete call;
}

}  // namespace

void open_path(const std::string& path, std::shared_ptr<Responder> responder) {
  if (!is_absolute_existing(path)) return responder->respond(Reply::of_error_text("Not allowed to open path " + path));
  answer(xdg_open(path), *responder);
}

void open_url(const std::string& url, std::shared_ptr<Responder> responder) {
  gchar* scheme = g_uri_parse_scheme(url.c_str());
  std::string s = scheme ? scheme : "";
  g_free(scheme);
  for (auto& c : s) c = static_cast<char>(g_ascii_tolower(c));
  if (s != "http" && s != "https" && s != "mailto")
    return responder->respond(Reply::of_error_text("Not allowed to open url " + url));
  answer(xdg_open(url), *responder);
}

void reveal_item(const std::string& path, std::shared_ptr<Responder> responder) {
  if (!is_absolute_existing(path)) return responder->respond(Reply::of_error_text("Not allowed to reveal " + path));
  auto* call = new RevealCall{path, std::move(responder)};
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    open_parent(*call);
    delete call;
    return;
  }
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  if (uri) g_variant_builder_add(&uris, "s", uri);
  g_free(uri);
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_show_items, call);
  g_object_unref(bus);
}

}  // namespace pz::shell
