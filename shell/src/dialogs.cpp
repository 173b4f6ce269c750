// Native open, save and message dialogs.
#include "impl.hpp"

namespace pz::shell {

namespace {

struct DialogCall {
  std::shared_ptr<Responder> responder;
  bool multiple = false;
};

std::string text_option(const nlohmann::json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool bool_option(const nlohmann::json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_boolean() && it->get<bool>();
}

void add_filters(GtkFileChooser* chooser, const nlohmann::json& options) {
  auto it = options.find("filters");
  if (it == options.end() || !it->is_array()) return;
  for (const auto& f : *it) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text_option(f, "name").c_str());
    if (f.contains("extensions") && f["extensions"].is_array()) {
      for (const auto& e : f["extensions"]) {
        if (!e.is_string()) continue;
        std::string ext = e.get<std::string>();
        // Patterns are matched case-sensitively; accept either spelling.
        std::string lower = ext, upper = ext;
        for (auto& c : lower) c = static_cast<char>(g_ascii_tolower(c));
        for (auto& c : upper) c = static_cast<char>(g_ascii_toupper(c));
        gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + lower).c_str());
        if (ext != "*" && upper != lower) gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// The start folder (and for saving, the proposed name) from a default path.
void apply_default_path(GtkFileChooser* chooser, const std::string& path, bool saving) {
  if (path.empty()) return;
  if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  gchar* dir = g_path_get_dirname(path.c_str());
  if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir);
  g_free(dir);
  if (saving) {
    gchar* base = g_path_get_basename(path.c_str());
    gtk_file_chooser_set_current_name(chooser, base);
    g_free(base);
  }
}

void on_file_response(GtkNativeDialog* dialog, int response, gpointer data) {
  auto* call = static_cast<DialogCall*>(data);
  nlohmann::json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    std::vector<std::string> paths;
    for (GSList* n = names; n; n = n->next) paths.emplace_back(static_cast<char*>(n->data));
    g_slist_free_full(names, g_free);
    if (call->multiple)
      answer = paths;
    else if (!paths.empty())
      answer = paths.front();
  }
  call->responder->respond(Reply::of_json(to_json_text(answer)));
  delete call;
  g_object_unref(dialog);
}

void show_file_dialog(Window& window, const nlohmann::json& options, std::shared_ptr<Responder> responder,
                      GtkFileChooserAction action, const char* accept) {
  std::string title = text_option(options, "title");
  GtkFileChooserNative* native = gtk_file_chooser_native_new(title.c_str(), window.window, action, accept, "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  const bool saving = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  auto* call = new DialogCall{std::move(responder), !saving && bool_option(options, "multiple")};
  gtk_file_chooser_set_select_multiple(chooser, call->multiple);
  if (saving) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  add_filters(chooser, options);
  apply_default_path(chooser, text_option(options, "defaultPath"), saving);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  g_signal_connect(native, "response", G_CALLBACK(on_file_response), call);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace

void show_open_dialog(Window& window, const nlohmann::json& options, std::shared_ptr<Responder> responder) {
  const bool folders = bool_option(options, "directory");
  show_file_dialog(window, options, std::move(responder),
                   folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                   folders ? "_Select" : "_Open");
}

void show_save_dialog(Window& window, const nlohmann::json& options, std::shared_ptr<Responder> responder) {
  show_file_dialog(window, options, std::move(responder), GTK_FILE_CHOOSER_ACTION_SAVE, "_Save");
}

void show_message_dialog(Window& window, const nlohmann::json& args, std::shared_ptr<Responder> responder) {
  std::string message = text_option(args, "message");
  std::string title = text_option(args, "title");
  std::string kind = text_option(args, "kind");
  GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
  GtkWidget* dialog =
      gtk_message_dialog_new(window.window, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", message.c_str());
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  auto* held = new std::shared_ptr<Responder>(std::move(responder));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int, gpointer p) {
                     auto* r = static_cast<std::shared_ptr<Responder>*>(p);
                     (*r)->respond(Reply::of_json("true"));
                     delete r;
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   held);
  gtk_widget_show(dialog);
}

}  // namespace pz::shell
