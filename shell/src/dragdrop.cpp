// Files dragged onto a window reach its page as drag-and-drop events with
// their paths. Other drags (text, links inside the page) are left to WebKit.
#include "impl.hpp"

namespace pz::shell {

namespace {

constexpr guint kLeaveDelayMs = 80;  // "leave" comes just before "drop"

struct DragContext {
  App::Impl* app;
  Window* window;
};

bool offers_uri_list(GdkDragContext* context) {
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  return false;
}

void send(DragContext& dc, const char* type, bool with_paths, bool with_position) {
  nlohmann::json payload = {{"type", type}};
  if (with_paths) payload["paths"] = dc.window->drag.paths;
  if (with_position) payload["position"] = {{"x", dc.window->drag.x}, {"y", dc.window->drag.y}};
  dc.app->deliver(kDragEvent, to_json_text(payload), dc.window);
}

void reset(DragState& s) {
  if (s.leave_timer) g_source_remove(s.leave_timer);
  s = DragState{};
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* context, int x, int y, guint time, gpointer data) {
  auto& dc = *static_cast<DragContext*>(data);
  DragState& s = dc.window->drag;
  if (!offers_uri_list(context)) return FALSE;
  if (s.context != context) {
    reset(s);
    s.context = context;
  }
  if (s.leave_timer) {
    g_source_remove(s.leave_timer);
    s.leave_timer = 0;
  }
  s.x = x;
  s.y = y;
  if (!s.requested) {
    s.requested = true;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  if (s.entered) send(dc, "over", false, true);
  return TRUE;
}

gboolean on_leave_timeout(gpointer data) {
  auto& dc = *static_cast<DragContext*>(data);
  DragState& s = dc.window->drag;
  s.leave_timer = 0;
  const bool entered = s.entered;
  reset(s);
  if (entered) send(dc, "leave", false, false);
  return G_SOURCE_REMOVE;
}

void on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  auto& dc = *static_cast<DragContext*>(data);
  DragState& s = dc.window->drag;
  if (s.context != context) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  if (!s.dropping && !s.leave_timer) s.leave_timer = g_timeout_add(kLeaveDelayMs, on_leave_timeout, data);
}

void finish_drop(DragContext& dc, GdkDragContext* context, guint time) {
  DragState& s = dc.window->drag;
  gtk_drag_finish(context, TRUE, FALSE, time);
  send(dc, "drop", true, true);
  reset(s);
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, int x, int y, guint time, gpointer data) {
  auto& dc = *static_cast<DragContext*>(data);
  DragState& s = dc.window->drag;
  if (s.context != context) return FALSE;
  if (s.leave_timer) {
    g_source_remove(s.leave_timer);
    s.leave_timer = 0;
  }
  s.x = x;
  s.y = y;
  s.dropping = true;
  s.drop_time = time;
  if (s.have_paths) {
    finish_drop(dc, context, time);
  } else if (!s.requested) {
    s.requested = true;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  }
  return TRUE;
}

void on_data_received(GtkWidget* widget, GdkDragContext* context, int, int, GtkSelectionData* data, guint,
                      guint time, gpointer user) {
  auto& dc = *static_cast<DragContext*>(user);
  DragState& s = dc.window->drag;
  if (s.context != context) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  s.paths.clear();
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** u = uris; u && *u; ++u) {
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
    if (path) s.paths.emplace_back(path);
    g_free(path);
  }
  g_strfreev(uris);
  s.have_paths = true;
  if (!s.entered) {
    s.entered = true;
    send(dc, "enter", true, true);
  }
  if (s.dropping) finish_drop(dc, context, s.drop_time ? s.drop_time : time);
}

}  // namespace

void connect_drag_and_drop(App::Impl& app, Window& window) {
  auto* dc = new DragContext{&app, &window};
  GtkWidget* view = GTK_WIDGET(window.view);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), dc);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), dc);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), dc);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data_received), dc);
  g_signal_connect_swapped(view, "destroy", G_CALLBACK(+[](gpointer p) {
                             auto* dc = static_cast<DragContext*>(p);
                             if (dc->window->drag.leave_timer) g_source_remove(dc->window->drag.leave_timer);
                             dc->window->drag.leave_timer = 0;
                             delete dc;
                           }),
                           dc);
}

}  // namespace pz::shell
