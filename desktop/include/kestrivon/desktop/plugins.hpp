#pragma once
// The framework's plugins: shell (open web addresses), dialog (file and message dialogs), updater
// (check, download and install of signed releases), process (exit and restart), and
// the built-in "app" and "window" queries.
#include <kestrivon/desktop/plugin.hpp>

#include <memory>

namespace kestrivon::desktop {

std::unique_ptr<Plugin> make_shell_plugin();
std::unique_ptr<Plugin> make_dialog_plugin();
std::unique_ptr<Plugin> make_updater_plugin();
std::unique_ptr<Plugin> make_process_plugin();
std::unique_ptr<Plugin> make_app_info_plugin();
std::unique_ptr<Plugin> make_window_queries_plugin();

}  // namespace kestrivon::desktop
