/*
 * Declares the GTK implementation of Window: a top-level window that owns one web view. label_ is
 * copied from the settings at construction. GTK clears window_ and view_ when their widgets are
 * destroyed, and alive() reports on window_. view() can therefore return null, and evaluate_script
 * does nothing in that case.
 */
#pragma once
#include <kestrivon/config/app_context.hpp>
#include <kestrivon/desktop/window.hpp>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace kestrivon::desktop {

// The main window: a GTK window holding the web view.
class GtkWebWindow : public Window {
 public:
  GtkWebWindow(GtkApplication* app, const config::WindowSettings& settings, WebKitWebContext* context,
               WebKitUserContentManager* content, bool controlled_by_automation);
  ~GtkWebWindow() override;

  const std::string& label() const override { return label_; }
  bool show() override;
  bool maximize() override;
  bool unminimize() override;
  bool set_focus() override;
  std::optional<Monitor> current_monitor() override;
  std::optional<PhysicalSize> outer_size() override;
  std::optional<double> scale_factor() override;

  WebKitWebView* view() const { return view_; }
  bool alive() const { return window_ != nullptr; }
  void evaluate_script(const std::string& script);

 private:
  std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace kestrivon::desktop
