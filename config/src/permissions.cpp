/*
 * Lists the framework and plugin commands the front end may call and turns them into permission
 * records. The commands sit in a constant array of string views, grouped by plugin.
 * granted_permissions copies each one, in array order, into a Permission bound to the window
 * labelled "main" and limited to the program's own pages, so the records differ only in their
 * command. A duplicated array entry would yield a duplicated record.
 */
#include <kestrivon/config/app_context.hpp>

#include <string_view>

namespace kestrivon::config {

namespace {

// The framework and plugin commands the front end may call. The window group holds queries only:
// nothing that moves, resizes or otherwise changes a window.
constexpr std::string_view kGrantedCommands[] = {
    // app
    "plugin:app|name",
    "plugin:app|version",
    "plugin:app|identifier",
    "plugin:app|bundle_type",
    "plugin:app|tauri_version",
    "plugin:app|supports_multiple_windows",
    "plugin:app|default_window_icon",
    "plugin:app|fetch_data_store_identifiers",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    // event
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:event|emit",
    "plugin:event|emit_to",
    // image
    "plugin:image|new",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|rgba",
    "plugin:image|size",
    // menu
    "plugin:menu|new",
    "plugin:menu|create_default",
    "plugin:menu|append",
    "plugin:menu|prepend",
    "plugin:menu|insert",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|items",
    "plugin:menu|get",
    "plugin:menu|popup",
    "plugin:menu|text",
    "plugin:menu|set_text",
    "plugin:menu|is_enabled",
    "plugin:menu|set_enabled",
    "plugin:menu|set_accelerator",
    "plugin:menu|is_checked",
    "plugin:menu|set_checked",
    "plugin:menu|set_icon",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_as_help_menu_for_nsapp",
    // tray
    "plugin:tray|new",
    "plugin:tray|get_by_id",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_menu",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_title",
    "plugin:tray|set_visible",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_show_menu_on_left_click",
    // path
    "plugin:path|resolve_directory",
    "plugin:path|resolve",
    "plugin:path|normalize",
    "plugin:path|join",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|basename",
    "plugin:path|is_absolute",
    // resources
    "plugin:resources|close",
    // webview
    "plugin:webview|get_all_webviews",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:webview|internal_toggle_devtools",
    // window
    "plugin:window|get_all_windows",
    "plugin:window|scale_factor",
    "plugin:window|inner_position",
    "plugin:window|outer_position",
    "plugin:window|inner_size",
    "plugin:window|outer_size",
    "plugin:window|is_fullscreen",
    "plugin:window|is_minimized",
    "plugin:window|is_maximized",
    "plugin:window|is_focused",
    "plugin:window|is_decorated",
    "plugin:window|is_resizable",
    "plugin:window|is_maximizable",
    "plugin:window|is_minimizable",
    "plugin:window|is_closable",
    "plugin:window|is_visible",
    "plugin:window|is_enabled",
    "plugin:window|is_always_on_top",
    "plugin:window|title",
    "plugin:window|theme",
    "plugin:window|current_monitor",
    "plugin:window|primary_monitor",
    "plugin:window|monitor_from_point",
    "plugin:window|available_monitors",
    "plugin:window|cursor_position",
    // dialog
    "plugin:dialog|message",
    "plugin:dialog|ask",
    "plugin:dialog|confirm",
    "plugin:dialog|open",
    "plugin:dialog|save",
    // shell
    "plugin:shell|open",
    // process
    "plugin:process|exit",
    "plugin:process|restart",
    // updater
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|install",
    "plugin:updater|download_and_install",
};

}  // namespace

// Builds a fresh vector on every call, and build_app_context stores the result in the
// configuration. The records follow the array's order, which keeps the groups together: app,
// event, image, menu, tray, path, resources, webview, window, dialog, shell, process and updater.
std::vector<Permission> granted_permissions() {
  std::vector<Permission> granted;
  // The string views point into literals with static storage. Each command is still copied into an
  // owned string, so every record stands on its own.
  for (std::string_view command : kGrantedCommands) granted.push_back({std::string(command), "main", true});
  return granted;
}

}  // namespace kestrivon::config
