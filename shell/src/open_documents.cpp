// Documents the desktop asks the running program to open arrive as a D-Bus
// call on the application's object (org.freedesktop.Application.Open, or
// org.gtk.Application.Open). GApplication would turn each URI into a GFile
// first, and a GFile of file://server/c.zip is the local /c.zip: the host is
// gone. A filter on the session bus takes these calls before GApplication
// sees them and hands on the URIs exactly as they were sent.
#include <gio/gio.h>

#include <cstring>

#include "impl.hpp"

namespace pz::shell {

namespace {

// GApplication's object path for an application id.
std::string object_path_for(const std::string& app_id) {
  std::string path = "/" + app_id;
  for (char& c : path) {
    if (c == '.') c = '/';
    if (c == '-') c = '_';
  }
  return path;
}

// The URIs of an open-documents call on our object, or nothing.
std::optional<std::vector<std::string>> open_call_uris(GDBusMessage* message, const std::string& object_path) {
  if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return std::nullopt;
  const char* member = g_dbus_message_get_member(message);
  const char* path = g_dbus_message_get_path(message);
  const char* interface = g_dbus_message_get_interface(message);
  if (!member || !path || !interface || std::strcmp(member, "Open") != 0 || object_path != path) return std::nullopt;
  const char* signature = nullptr;
  if (std::strcmp(interface, "org.freedesktop.Application") == 0) {
    signature = "(asa{sv})";
  } else if (std::strcmp(interface, "org.gtk.Application") == 0) {
    signature = "(assa{sv})";
  } else {
    return std::nullopt;
  }
  GVariant* body = g_dbus_message_get_body(message);
  if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE(signature))) return std::nullopt;
  GVariant* list = g_variant_get_child_value(body, 0);
  gsize count = 0;
  const gchar** strings = g_variant_get_strv(list, &count);
  std::vector<std::string> uris(strings, strings + count);
  g_free(strings);
  g_variant_unref(list);
  return uris;
}

// Runs on GDBus's worker thread for every message in or out.
GDBusMessage* on_bus_message(GDBusConnection* connection, GDBusMessage* message, gboolean incoming, gpointer data) {
  if (!incoming) return message;
  auto* app = static_cast<App::Impl*>(data);
  auto uris = open_call_uris(message, app->object_path);
  if (!uris) return message;
  if (!(g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED)) {
    GDBusMessage* reply = g_dbus_message_new_method_reply(message);
    g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
  }
  g_object_unref(message);  // taken: GApplication never sees it
  std::weak_ptr<App::Impl> weak = app->weak_from_this();
  run_on_main([weak, uris = std::move(*uris)]() mutable {
    if (auto impl = weak.lock()) impl->open_uris(std::move(uris));
  });
  return nullptr;
}

}  // namespace

void App::Impl::open_uris(std::vector<std::string> uris) {
  start_windows();
  if (open_documents) open_documents(std::move(uris));
}

void take_open_documents_calls(App::Impl& app) {
  app.object_path = object_path_for(app.config.app_id);
  app.session_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!app.session_bus) return;  // without a bus there are no such calls
  app.open_filter = g_dbus_connection_add_filter(app.session_bus, on_bus_message, &app, nullptr);
}

void stop_taking_open_documents_calls(App::Impl& app) {
  if (!app.session_bus) return;
  g_dbus_connection_remove_filter(app.session_bus, app.open_filter);
  g_object_unref(app.session_bus);
  app.session_bus = nullptr;
  app.open_filter = 0;
}

}  // namespace pz::shell
