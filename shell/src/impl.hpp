// Internal state of the shell, shared by its source files. Main thread only
// unless a function says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "pz_shell/app.hpp"

namespace pz::shell {

inline constexpr const char* kScheme = "app";
inline constexpr const char* kOrigin = "app://localhost";
inline constexpr const char* kIpcPrefix = "/__ipc/";
inline constexpr const char* kDragEvent = "__shell:drag-drop";

struct DragState {
  GdkDragContext* context = nullptr;  // the drag being tracked, not owned
  bool requested = false;             // data asked for
  bool have_paths = false;
  bool entered = false;
  bool dropping = false;
  guint drop_time = 0;
  int x = 0, y = 0;
  guint leave_timer = 0;
  std::vector<std::string> paths;
};

struct Window {
  WindowSpec layout;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  DragState drag;
};

struct App::Impl : std::enable_shared_from_this<App::Impl> {
  Config config;
  Options options;
  std::string token;        // proves that a call comes from our injected script
  std::string policy;       // the content-security policy actually served
  std::string bridge_template;
  GtkApplication* gtk_app = nullptr;
  WebKitWebContext* context = nullptr;
  bool started_windows = false;
  CommandHandler handler;
  SecondInstanceHandler second_instance;
  OpenDocumentsHandler open_documents;
  std::vector<std::unique_ptr<Window>> windows;
  // The session bus filter that takes the desktop's open-documents calls.
  GDBusConnection* session_bus = nullptr;
  guint open_filter = 0;
  std::string object_path;  // our D-Bus object, as GApplication exports it

  // Shows the configured windows once (automation waits for its driver).
  void start_windows();
  // Documents to open, as URIs exactly as they were sent.
  void open_uris(std::vector<std::string> uris);
  Window* window_for_view(WebKitWebView* view);
  Window* window_by_label(std::string_view label);
  Window* create_window(const WindowSpec& layout, bool for_automation);
  std::string bridge_script(const WindowSpec& layout) const;
  // Delivers an event to one page, or to every page when `only` is null.
  void deliver(std::string_view event, const std::string& json_payload, Window* only);
};

// scheme.cpp: serves assets and calls.
void handle_scheme_request(App::Impl& app, WebKitURISchemeRequest* request);

// plugins.cpp: framework operations after the grant check.
void handle_plugin_call(App::Impl& app, Window& window, std::string_view module, std::string_view operation,
                        Call call);

// dialogs.cpp
void show_open_dialog(Window& window, const nlohmann::json& options, std::shared_ptr<Responder> responder);
void show_save_dialog(Window& window, const nlohmann::json& options, std::shared_ptr<Responder> responder);
void show_message_dialog(Window& window, const nlohmann::json& options, std::shared_ptr<Responder> responder);

// opener.cpp
void open_path(const std::string& path, std::shared_ptr<Responder> responder);
void open_url(const std::string& url, std::shared_ptr<Responder> responder);
void reveal_item(const std::string& path, std::shared_ptr<Responder> responder);

// dragdrop.cpp
void connect_drag_and_drop(App::Impl& app, Window& window);

// open_documents.cpp: the desktop's open-documents calls on the session bus.
void take_open_documents_calls(App::Impl& app);
void stop_taking_open_documents_calls(App::Impl& app);

// Runs `fn` on the main loop. Safe from any thread.
void run_on_main(std::function<void()> fn);

// JSON text that never fails on file names that are not UTF-8.
std::string to_json_text(const nlohmann::json& value);

}  // namespace pz::shell
