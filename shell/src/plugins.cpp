// Framework operations the page may call once the grant allows them.
#include "impl.hpp"

namespace pz::shell {

namespace {

std::string string_arg(const nlohmann::json& args, const char* key) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

bool has_string_arg(const nlohmann::json& args, const char* key) {
  return args.is_object() && args.contains(key) && args[key].is_string();
}

Reply missing_key(std::string_view module, std::string_view operation, const char* key) {
  std::string command = "plugin:" + std::string(module) + "|" + std::string(operation);
  return Reply::of_error_text("invalid args `" + std::string(key) + "` for command `" + command + "`: command " +
                              command + " missing required key " + key);
}

nlohmann::json options_of(const nlohmann::json& args) {
  if (args.is_object() && args.contains("options") && args["options"].is_object()) return args["options"];
  return nlohmann::json::object();
}

void window_operation(Window& w, std::string_view operation, Call& call) {
  auto& r = *call.responder;
  if (operation == "set_title") {
    if (!has_string_arg(call.args, "value")) return r.respond(missing_key("window", operation, "value"));
    gtk_window_set_title(w.window, string_arg(call.args, "value").c_str());
    return r.respond(Reply::of_json("null"));
  }
  if (operation == "title") {
    const char* title = gtk_window_get_title(w.window);
    return r.respond(Reply::of_json(to_json_text(title ? title : "")));
  }
  if (operation == "inner_size" || operation == "outer_size") {
    int width = 0, height = 0;
    if (operation == "inner_size") {
      GtkAllocation a;
      gtk_widget_get_allocation(GTK_WIDGET(w.view), &a);
      width = a.width;
      height = a.height;
    } else {
      gtk_window_get_size(w.window, &width, &height);
    }
    return r.respond(Reply::of_json(to_json_text({{"height", height}, {"width", width}})));
  }
  if (operation == "scale_factor")
    return r.respond(Reply::of_json(std::to_string(gtk_widget_get_scale_factor(GTK_WIDGET(w.window)))));
  if (operation == "is_maximized") return r.respond(Reply::of_json(gtk_window_is_maximized(w.window) ? "true" : "false"));
  if (operation == "is_focused") return r.respond(Reply::of_json(gtk_window_is_active(w.window) ? "true" : "false"));
  if (operation == "is_visible")
    return r.respond(Reply::of_json(gtk_widget_get_visible(GTK_WIDGET(w.window)) ? "true" : "false"));
  if (operation == "is_resizable") return r.respond(Reply::of_json(gtk_window_get_resizable(w.window) ? "true" : "false"));
  if (operation == "is_decorated") return r.respond(Reply::of_json(gtk_window_get_decorated(w.window) ? "true" : "false"));
  if (operation == "internal_toggle_maximize") {
    if (gtk_window_is_maximized(w.window))
      gtk_window_unmaximize(w.window);
    else
      gtk_window_maximize(w.window);
    return r.respond(Reply::of_json("null"));
  }
  r.respond(Reply::of_error_text("window." + std::string(operation) + " is not supported"));
}

}  // namespace

void handle_plugin_call(App::Impl& app, Window& window, std::string_view module, std::string_view operation,
                        Call call) {
  auto& r = *call.responder;
  if (module == "event") {
    if (operation == "listen" || operation == "unlisten") return r.respond(Reply::of_json("null"));
    if (operation == "emit" || operation == "emit_to") {
      if (!has_string_arg(call.args, "event")) return r.respond(missing_key(module, operation, "event"));
      std::string payload = call.args.contains("payload") ? to_json_text(call.args["payload"]) : "null";
      app.deliver(string_arg(call.args, "event"), payload, nullptr);
      return r.respond(Reply::of_json("null"));
    }
  } else if (module == "window") {
    return window_operation(window, operation, call);
  } else if (module == "dialog") {
    if (operation == "open") return show_open_dialog(window, options_of(call.args), call.responder);
    if (operation == "save") return show_save_dialog(window, options_of(call.args), call.responder);
    if (operation == "message") return show_message_dialog(window, call.args, call.responder);
  } else if (module == "opener") {
    if (operation == "open_path") {
      if (!has_string_arg(call.args, "path")) return r.respond(missing_key(module, operation, "path"));
      return open_path(string_arg(call.args, "path"), call.responder);
    }
    if (operation == "open_url") {
      if (!has_string_arg(call.args, "url")) return r.respond(missing_key(module, operation, "url"));
      return open_url(string_arg(call.args, "url"), call.responder);
    }
    if (operation == "reveal_item_in_dir") {
      if (!has_string_arg(call.args, "path")) return r.respond(missing_key(module, operation, "path"));
      return reveal_item(string_arg(call.args, "path"), call.responder);
    }
  } else if (module == "app") {
    if (operation == "name") return r.respond(Reply::of_json(to_json_text(app.config.name)));
    if (operation == "version") return r.respond(Reply::of_json(to_json_text(app.config.version)));
    if (operation == "shell_version") return r.respond(Reply::of_json("\"0.1.0\""));
    if (operation == "identifier") return r.respond(Reply::of_json(to_json_text(app.config.app_id)));
  }
  r.respond(Reply::of_error_text(std::string(module) + "." + std::string(operation) + " is not supported"));
}

}  // namespace pz::shell
