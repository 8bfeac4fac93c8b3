#pragma once
// The process: start-up of the desktop layer with its plugins, the built-in configuration on its
// own thread, the setup hook with the main window's first placement, and second starts.
#include <kestrivon/app/dispatcher.hpp>
#include <kestrivon/desktop/application.hpp>
#include <kestrivon/desktop/uri_scheme.hpp>

#include <functional>
#include <string>
#include <vector>

namespace kestrivon::app {

// What a program build puts into the spine: its commands, the server of the `pmt` scheme, the state
// it registers in the setup hook, what it tidies at start (on the pool for blocking work, never
// holding up the window) and what it ends before the process ends.
struct ProgramParts {
  CommandTable commands;
  std::function<desktop::SchemeResponse(desktop::AppHandle&, const desktop::SchemeRequest&)> tile_handler;
  std::function<void(desktop::AppHandle&)> register_state;
  std::function<void()> at_start;
  std::function<void()> at_exit;
};

// The product's parts.
ProgramParts product_parts();

// Runs the program; returns only by ending the process.
[[noreturn]] void run(int argc, char** argv, ProgramParts parts);

// The setup hook and the second-start callback.
void setup_app(desktop::AppHandle& app, const ProgramParts& parts);
void on_second_instance(desktop::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace kestrivon::app
