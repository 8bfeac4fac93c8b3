#include "gtk_window.hpp"

#include <cmath>

namespace kestrivon::desktop {

namespace {

// The web view asks to close (window.close() or the end of a WebDriver session): the window goes
// with it, otherwise an automation session would leave an empty window behind.
void on_view_close(WebKitWebView*, gpointer window) { gtk_widget_destroy(GTK_WIDGET(window)); }

// Only the program's own pages are shown in the window: a dropped file or a link must not replace
// the front end. Links are for the shell plugin.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Other decisions, such as responses or new windows, get WebKit's default handling because the
  // handler returns FALSE.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A null URI becomes an empty string, which the check below refuses.
  const std::string target = uri ? uri : "";
  if (target.starts_with("app://") || target == "about:blank") return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The result is unsigned, so the product is clamped at zero. For example, 800 at scale 2 gives
// 1600, and a negative width gives 0.
std::uint32_t physical(int logical, int scale) { return static_cast<std::uint32_t>(std::max(0, logical * scale)); }

}  // namespace

GtkWebWindow::GtkWebWindow(GtkApplication* app, const config::WindowSettings& s, WebKitWebContext* context,
                           WebKitUserContentManager* content, bool controlled_by_automation)
    : label_(s.label) {
  window_ = gtk_application_window_new(app);
  // GObject sets this to null when the window is destroyed, whether by the user or by
  // on_view_close. The methods rely on that to detect a dead window.
  g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, s.title.c_str());
  gtk_window_set_default_size(w, static_cast<int>(s.width), static_cast<int>(s.height));
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(s.min_width);
  hints.min_height = static_cast<int>(s.min_height);
  // Only the minimum size is enforced. The other hint fields stay zero and are ignored because of
  // the GDK_HINT_MIN_SIZE mask.
  gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(w, s.centred ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  gtk_window_set_resizable(w, s.resizable);
  gtk_window_set_decorated(w, s.decorations);
  gtk_window_set_deletable(w, s.closable);
  gtk_window_set_accept_focus(w, s.focus);
  gtk_window_set_focus_on_map(w, s.focus);
  gtk_window_set_skip_taskbar_hint(w, s.skip_taskbar);
  gtk_window_set_keep_above(w, s.always_on_top);
  gtk_window_set_keep_below(w, s.always_on_bottom);

  // The view is built with g_object_new so that the context, the content manager and the
  // automation flag are set at construction, since these are construct-only properties.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       "is-controlled-by-automation", controlled_by_automation, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, TRUE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  g_signal_connect(view_, "close", G_CALLBACK(on_view_close), window_);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  gtk_widget_show(GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, ("app://localhost" + s.page).c_str());
}

GtkWebWindow::~GtkWebWindow() {
  // The weak pointers point into this object, so they are removed before it goes. Otherwise
  // GObject would later write null into freed memory.
  if (view_) g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  if (window_) {
    g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    gtk_widget_destroy(window_);
  }
}

bool GtkWebWindow::show() {
  if (!window_) return false;
  gtk_widget_show(window_);
  return true;
}

bool GtkWebWindow::maximize() {
  if (!window_) return false;
  gtk_window_maximize(GTK_WINDOW(window_));
  return true;
}

bool GtkWebWindow::unminimize() {
  if (!window_) return false;
  gtk_window_deiconify(GTK_WINDOW(window_));
  return true;
}

bool GtkWebWindow::set_focus() {
  if (!window_) return false;
  gtk_window_present(GTK_WINDOW(window_));
  return true;
}

std::optional<Monitor> GtkWebWindow::current_monitor() {
  if (!window_) return std::nullopt;
  // Realizing creates the GdkWindow even before the window is shown, so the monitor can be found
  // early.
  gtk_widget_realize(window_);
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (!gdk_window) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk_window), gdk_window);
  if (!monitor) return std::nullopt;
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry, work_area;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work_area);
  Monitor m;
  m.size = {physical(geometry.width, scale), physical(geometry.height, scale)};
  // Positions can be negative in multi-monitor layouts, so they are scaled without clamping.
  m.position = {geometry.x * scale, geometry.y * scale};
  m.work_area_position = {work_area.x * scale, work_area.y * scale};
  m.work_area_size = {physical(work_area.width, scale), physical(work_area.height, scale)};
  m.scale_factor = scale;
  if (const char* model = gdk_monitor_get_model(monitor)) m.name = model;
  return m;
}

std::optional<PhysicalSize> GtkWebWindow::outer_size() {
  if (!window_) return std::nullopt;
  gtk_widget_realize(window_);
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (!gdk_window) return std::nullopt;
  const int scale = gtk_widget_get_scale_factor(window_);
  int width = 0, height = 0;
  // Frame extents include the window-manager decorations, which makes this the outer size. They
  // are only read once the window is mapped.
  if (gtk_widget_get_mapped(window_)) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk_window, &frame);
    width = frame.width;
    height = frame.height;
  } else {
    // Not on screen yet: the size it will open with.
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  }
  return PhysicalSize{physical(width, scale), physical(height, scale)};
}

std::optional<double> GtkWebWindow::scale_factor() {
  if (!window_) return std::nullopt;
  return static_cast<double>(gtk_widget_get_scale_factor(window_));
}

void GtkWebWindow::evaluate_script(const std::string& script) {
  if (!view_) return;
  // No cancellable and no callback are passed, so the result and any script error are discarded.
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace kestrivon::desktop
