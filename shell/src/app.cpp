/*
 * Implements App on GtkApplication and WebKitGTK. build validates the configuration, loads the
 * bridge script, adds its hash to the content-security policy and wires the application signals.
 * run then drives startup (web context, custom scheme, automation), the launch handling that
 * creates the windows once, and the forwarding of later launches. Each window gets a web view held
 * to the application's origin, an injected bridge script carrying a per-run random token, and
 * drag-and-drop. Work from other threads reaches GTK through run_on_main, and emit uses it with a
 * weak reference, so queued work does nothing once Impl is gone.
 */
#include <gio/gio.h>

#include <cstring>
#include <utility>

#include "impl.hpp"

// Table linked into the program that holds the shell's own assets, among them /shell.js, separate
// from Config::assets.
extern std::span<const pz::shell::Asset> pz_shell_builtin_assets();

namespace pz::shell {

namespace {

// Builds 32 hex digits from four 32-bit random values; each %08x fills exactly eight characters
// plus the terminator in part.
std::string random_token() {
  std::string token;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", g_random_int());
    token += part;
  }
  return token;
}

// Returns a CSP source expression 'sha256-<base64 of the 32-byte digest>' for the script's exact
// text.
std::string script_hash(const std::string& source) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(source.data()), static_cast<gssize>(source.size()));
  guint8 digest[32];
  gsize len = sizeof digest;
  g_checksum_get_digest(sum, digest, &len);
  g_checksum_free(sum);
  gchar* b64 = g_base64_encode(digest, len);
  std::string out = "'sha256-" + std::string(b64) + "'";
  g_free(b64);
  return out;
}

// Adds the hash of our page script to the script-src directive.
std::string policy_with_hash(const std::string& policy, const std::string& hash) {
  // Only the first script-src is extended, and a policy without one is returned unchanged. For
  // example, "script-src 'self'; img-src *" becomes "script-src 'self' 'sha256-…'; img-src *".
  auto at = policy.find("script-src");
  if (at == std::string::npos) return policy;
  auto end = policy.find(';', at);
  // A last directive without a trailing semicolon runs to the end of the policy.
  if (end == std::string::npos) end = policy.size();
  return policy.substr(0, end) + " " + hash + policy.substr(end);
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // Searching resumes after the inserted text, so a replacement that itself contains the pattern
  // is not replaced again.
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// Other decision types, such as responses, return FALSE so WebKit applies its default handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
  std::string_view u = uri ? uri : "";
  // Frames may show our own blob: documents (previews of PDF files); the top
  // frame is held to our origin by on_load_changed, which sees only it.
  const std::string own = std::string(kOrigin) + "/";
  const std::string own_blob = std::string("blob:") + own;
  // Navigation within the origin, to the bare origin or to our own blob: URLs is used. Every
  // new-window request and every other URL is ignored, so links can neither take the view
  // elsewhere nor open windows.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (u.starts_with(own) || u == kOrigin || u.starts_with(own_blob))) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  // TRUE marks the decision as handled.
  return TRUE;
}

// The policy check cannot tell the top frame from a frame, and frames may
// show our own blob: documents. A top frame that committed anything else is
// put back on the application's page.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  std::string_view u = uri ? uri : "";
  // Pages inside our origin need nothing; anything else committed at the top, including our own
  // blob: documents, is replaced by the window's first page.
  if (u.starts_with(std::string(kOrigin) + "/")) return;
  auto* impl = static_cast<App::Impl*>(data);
  // A view that belongs to no listed window is left alone.
  if (Window* w = impl->window_for_view(view)) {
    std::string page = std::string(kOrigin) + w->layout.page;
    webkit_web_view_load_uri(view, page.c_str());
  }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // no browser menu (reload, back) in the application's page
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  handle_scheme_request(*impl, request);
}

// The session's first request creates all configured windows, marked as controlled by automation,
// and releases the hold taken in on_startup. Later requests get the first window's view again, and
// the result is null when the list is empty.
GtkWidget* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  // Shared with start_windows so that the windows are created only once.
  if (!impl->started_windows) {
    impl->started_windows = true;
    for (const auto& layout : impl->config.windows) impl->create_window(layout, true);
    g_application_release(G_APPLICATION(impl->gtk_app));
  }
  if (impl->windows.empty()) return nullptr;
  return GTK_WIDGET(impl->windows.front()->view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  // Gives the session the program's name as its application info.
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->config.name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), impl);
}

void on_startup(GApplication*, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  // All views use the default web context; sandboxing is on, and the application scheme is
  // answered by handle_scheme_request.
  impl->context = webkit_web_context_get_default();
  webkit_web_context_set_sandbox_enabled(impl->context, TRUE);
  webkit_web_context_register_uri_scheme(impl->context, kScheme, on_scheme_request, impl, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  // Marking the scheme as secure makes its pages secure contexts.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  if (impl->options.automation) {
    webkit_web_context_set_automation_allowed(impl->context, TRUE);
    g_signal_connect(impl->context, "automation-started", G_CALLBACK(on_automation_started), impl);
    // Without the hold the application would end before any window exists, since start_windows
    // creates none under automation.
    g_application_hold(G_APPLICATION(impl->gtk_app));  // until the driver asks for the window
  }
}

std::vector<std::string> command_line_args(GApplicationCommandLine* cmdline) {
  int argc = 0;
  // The argument array is copied into strings and then freed with g_strfreev.
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  g_strfreev(argv);
  return args;
}

int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  // The primary's own launch opens the windows; a launch forwarded from another process only
  // reaches the second-instance handler, with an empty folder when none was sent.
  if (!g_application_command_line_get_is_remote(cmdline)) {
    impl->start_windows();
    return 0;
  }
  const char* cwd = g_application_command_line_get_cwd(cmdline);
  if (impl->second_instance) impl->second_instance(command_line_args(cmdline), cwd ? cwd : "");
  return 0;
}

// Activation without a command line also opens the windows; started_windows makes repeated
// activations harmless.
void on_activate(GApplication*, gpointer data) { static_cast<App::Impl*>(data)->start_windows(); }

// Reached only when documents are opened from inside this process: those
// the desktop sends are taken from its D-Bus call (open_documents.cpp), as
// a GFile has already lost a file URL's host.
void on_open(GApplication*, GFile** files, int count, const char*, gpointer data) {
  // Each GFile is turned back into a URI and handed to open_uris.
  auto* impl = static_cast<App::Impl*>(data);
  std::vector<std::string> uris;
  for (int i = 0; i < count; ++i) {
    gchar* uri = g_file_get_uri(files[i]);
    uris.emplace_back(uri);
    g_free(uri);
  }
  impl->open_uris(std::move(uris));
}

// The view asks to be closed (WebDriver ending its session closes its
// browsing context this way): the window goes with it, as when the user
// closes it, so the program ends instead of waiting to be killed.
void on_view_close(WebKitWebView*, gpointer window) { gtk_widget_destroy(GTK_WIDGET(window)); }

// Clears the destroyed window's pointers but keeps its entry, so window_by_label, window_for_view
// and deliver skip it.
void on_window_destroy(GtkWidget* widget, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  for (auto& w : impl->windows)
    if (GTK_WIDGET(w->window) == widget) {
      w->window = nullptr;
      w->view = nullptr;
    }
}

}  // namespace

// Entries are keyed as label, module and operation joined by tabs; a triple added twice is stored
// once.
void Grant::allow(std::string_view label, std::string_view module, std::string_view operation) {
  std::string key;
  key.append(label).append("\t").append(module).append("\t").append(operation);
  entries_.insert(std::move(key));
}

// Matches only the exact triple, with no wildcards, using the same key layout as allow.
bool Grant::allows(std::string_view label, std::string_view module, std::string_view operation) const {
  std::string key;
  key.append(label).append("\t").append(module).append("\t").append(operation);
  return entries_.contains(key);
}

void run_on_main(std::function<void()> fn) {
  // Always queued, never run in place: g_main_context_invoke would run it on
  // the calling thread whenever the main loop does not hold the context (as
  // after the loop has ended), and GTK and WebKit are main-thread only.
  auto* boxed = new std::function<void()>(std::move(fn));
  // The source runs once on the default main context at default priority, because the callback
  // returns G_SOURCE_REMOVE. The destroy notify frees the boxed function after it runs, or when
  // the source is destroyed without running.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

std::string to_json_text(const nlohmann::json& value) {
  // Writes compact JSON and replaces invalid UTF-8 instead of throwing, so a bad label or event
  // name does not abort the serialization.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void App::Impl::start_windows() {
  // Under automation the windows come from on_automation_create_view instead.
  if (started_windows || options.automation) return;
  started_windows = true;
  for (const auto& layout : config.windows) create_window(layout, false);
}

Window* App::Impl::window_for_view(WebKitWebView* view) {
  for (auto& w : windows)
    if (w->view == view) return w.get();
  return nullptr;
}

Window* App::Impl::window_by_label(std::string_view label) {
  // Skips entries whose window was destroyed; when labels repeat, the first live window wins.
  for (auto& w : windows)
    if (w->layout.label == label && w->window) return w.get();
  return nullptr;
}

std::string App::Impl::bridge_script(const WindowSpec& layout) const {
  // Fills the placeholders for one window: the run's token, the label as a JSON string literal (so
  // quotes in it stay inside the string), the origin and the drag event name.
  std::string source = bridge_template;
  replace_all(source, "@SHELL_TOKEN@", token);
  replace_all(source, "@SHELL_LABEL@", to_json_text(layout.label));
  replace_all(source, "@SHELL_ORIGIN@", kOrigin);
  replace_all(source, "@SHELL_DRAG_EVENT@", kDragEvent);
  return source;
}

Window* App::Impl::create_window(const WindowSpec& layout, bool for_automation) {
  auto w = std::make_unique<Window>();
  w->layout = layout;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The script is injected at document start in the top frame only, so frames, including blob:
  // previews, get no bridge.
  if (config.page_interface) {
    std::string source = bridge_script(layout);
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  WebKitSettings* settings = webkit_settings_new();
  // Developer tools and windows opened by scripts are turned off.
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  // The view takes its own references to the content manager and the settings, so the local ones
  // are released right after.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                         "settings", settings, "is-controlled-by-automation",
                                         for_automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(w->view, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), this);

  GtkWidget* window = gtk_application_window_new(gtk_app);
  w->window = GTK_WINDOW(window);
  gtk_window_set_title(w->window, layout.title.c_str());
  gtk_window_set_default_size(w->window, layout.width, layout.height);
  gtk_window_set_resizable(w->window, layout.resizable);
  // Minimum-size hints are set only when a minimum is given.
  if (layout.min_width > 0 || layout.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = layout.min_width;
    hints.min_height = layout.min_height;
    gtk_window_set_geometry_hints(w->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  // The icon is used only when its buffer holds exactly width × height × 4 bytes; for example,
  // 16×16 needs 1024. The pixbuf borrows these bytes, since no destroy function is given.
  if (config.icon.width > 0 &&
      config.icon.rgba.size() == static_cast<std::size_t>(config.icon.width) * config.icon.height * 4) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(config.icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, config.icon.width,
                                               config.icon.height, config.icon.width * 4, nullptr, nullptr);
    gtk_window_set_icon(w->window, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), this);
  // The close handler gets the GTK window as its data, not Impl.
  g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), window);

  connect_drag_and_drop(*this, *w);

  std::string url = std::string(kOrigin) + layout.page;
  // Loading starts before the window is shown. The URL is the origin followed by the spec's page
  // path, for example kOrigin + "/index.html".
  webkit_web_view_load_uri(w->view, url.c_str());
  gtk_widget_show_all(window);
  gtk_window_present(w->window);

  // The returned pointer stays valid while its entry is in the list.
  windows.push_back(std::move(w));
  return windows.back().get();
}

void App::Impl::deliver(std::string_view event, const std::string& json_payload, Window* only) {
  // The payload is spliced into the script as JavaScript source, which is why emit accepts only
  // valid JSON. The guard makes pages without the bridge ignore the event.
  std::string js = "window.__SHELL__&&window.__SHELL__.__deliver(" + to_json_text(std::string(event)) + "," +
                   json_payload + ");";
  for (auto& w : windows) {
    // When only is set, delivery is limited to that window; null sends to every live view. The
    // script's result is not awaited.
    if (!w->view || (only && only != w.get())) continue;
    webkit_web_view_evaluate_javascript(w->view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

App::App(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

App::~App() {
  // Releases the GtkApplication; Impl itself is freed when its last shared owner lets go.
  if (impl_->gtk_app) g_object_unref(impl_->gtk_app);
}

std::expected<std::unique_ptr<App>, std::string> App::build(Config config, Options options) {
  // Checks run in order and stop at the first problem: a valid application id, at least one
  // window, and a label and an existing page asset for each window.
  if (!g_application_id_is_valid(config.app_id.c_str())) return std::unexpected("invalid application id " + config.app_id);
  if (config.windows.empty()) return std::unexpected(std::string("no window configured"));
  for (const auto& w : config.windows) {
    if (w.label.empty()) return std::unexpected(std::string("a window has no label"));
    if (!find_asset(config.assets, w.page)) return std::unexpected("window " + w.label + ": no asset " + w.page);
  }
  const Asset* bridge = find_asset(pz_shell_builtin_assets(), "/shell.js");
  // A missing /shell.js and one that does not decompress both fail the build.
  auto bridge_source = bridge ? decompress_asset(*bridge) : std::nullopt;
  if (!bridge_source) return std::unexpected(std::string("the page script is damaged"));

  auto impl = std::make_shared<Impl>();
  impl->config = std::move(config);
  impl->options = options;
  impl->token = random_token();
  impl->bridge_template = std::move(*bridge_source);
  // Every window's script differs only in its label; hash the first one.
  impl->policy = impl->config.page_interface
                     ? policy_with_hash(impl->config.content_security_policy,
                                        script_hash(impl->bridge_script(impl->config.windows.front())))
                     : impl->config.content_security_policy;

  // With command-line handling, every launch goes through on_command_line, and forwarded launches
  // reach the primary with their arguments and folder.
  GApplicationFlags flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_HANDLES_OPEN);
  if (options.non_unique) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  impl->gtk_app = gtk_application_new(impl->config.app_id.c_str(), flags);
  // Handlers get a raw Impl pointer, which stays valid while the App that owns both Impl and the
  // GtkApplication lives.
  g_signal_connect(impl->gtk_app, "startup", G_CALLBACK(on_startup), impl.get());
  g_signal_connect(impl->gtk_app, "activate", G_CALLBACK(on_activate), impl.get());
  g_signal_connect(impl->gtk_app, "command-line", G_CALLBACK(on_command_line), impl.get());
  g_signal_connect(impl->gtk_app, "open", G_CALLBACK(on_open), impl.get());
  g_set_application_name(impl->config.name.c_str());
  return std::unique_ptr<App>(new App(std::move(impl)));
}

void App::set_command_handler(CommandHandler handler) { impl_->handler = std::move(handler); }
void App::on_second_instance(SecondInstanceHandler handler) { impl_->second_instance = std::move(handler); }
void App::on_open_documents(OpenDocumentsHandler handler) { impl_->open_documents = std::move(handler); }

int App::run(int argc, char** argv) {
  // The desktop's open-documents calls are taken only when this process claims the application id.
  if (!impl_->options.non_unique) take_open_documents_calls(*impl_);
  const int status = g_application_run(G_APPLICATION(impl_->gtk_app), argc, argv);
  stop_taking_open_documents_calls(*impl_);
  return status;
}

std::expected<void, std::string> App::emit(std::string_view event, std::string json_payload) {
  // Validating first keeps a malformed payload out of the script built by deliver. The event is
  // then queued to the main thread and dropped if the App is gone by then.
  if (nlohmann::json::accept(json_payload) == false) return std::unexpected(std::string("the payload is not JSON"));
  std::weak_ptr<Impl> weak = impl_;
  run_on_main([weak, name = std::string(event), payload = std::move(json_payload)] {
    if (auto impl = weak.lock()) impl->deliver(name, payload, nullptr);
  });
  return {};
}

bool App::raise_window(std::string_view label) {
  // Fails for a label that never existed or whose window was destroyed.
  Window* w = impl_->window_by_label(label);
  if (!w) return false;
  gtk_window_deiconify(w->window);
  gtk_window_present(w->window);
  return true;
}

}  // namespace pz::shell
