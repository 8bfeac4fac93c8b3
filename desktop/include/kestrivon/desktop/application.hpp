#pragma once
// Our stand-in for a desktop web-view framework, over GTK 3 and WebKitGTK: one application object
// with plugins, custom URI schemes, a setup hook, a command handler, events to the page and the
// windows the configuration describes.
#include <kestrivon/config/app_context.hpp>
#include <kestrivon/desktop/app_handle.hpp>
#include <kestrivon/desktop/ipc.hpp>
#include <kestrivon/desktop/plugin.hpp>
#include <kestrivon/desktop/uri_scheme.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrivon::desktop {

struct LaunchOptions {
  bool automation = false;  // allow WebKitWebDriver to drive the main view
};

class Application : public AppHandle {
 public:
  ~Application() override;

  std::expected<void, std::string> emit(std::string_view event, std::string payload_json) override;
  std::optional<std::filesystem::path> resource_dir() const override;
  std::optional<std::filesystem::path> app_data_dir() const override;
  Window* get_window(std::string_view label) override;

  // The program as started, and the resource folder found then (empty when /proc/self/exe cannot be
  // read). resource_dir() reads through the folder held open since the start.
  const std::filesystem::path& executable_path() const;
  const std::filesystem::path& resource_location() const;

  const config::AppConfig& config() const;
  const LaunchOptions& launch_options() const;
  // Ends the event loop; run() then returns `code`. Main thread.
  void exit(int code);
  // Starts a new copy of the program and ends this one. Main thread.
  void restart();

  // Runs the event loop until the application exits; returns the process exit code, or the
  // framework's error text when the loop cannot run (the application cannot register itself, or the
  // loop ends with a failure before the application has started).
  std::expected<int, std::string> run(int argc, char** argv);

 private:
  friend class ApplicationBuilder;
  struct Impl;
  explicit Application(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class ApplicationBuilder {
 public:
  ApplicationBuilder();
  ~ApplicationBuilder();
  ApplicationBuilder& plugin(std::unique_ptr<Plugin> plugin);
  ApplicationBuilder& register_asynchronous_uri_scheme(std::string scheme, AsyncSchemeHandler handler);
  ApplicationBuilder& setup(std::function<void(Application&)> hook);
  ApplicationBuilder& invoke_handler(InvokeHandler handler);
  // The application, ready to run. Fails when GTK cannot be initialised (no display).
  std::expected<std::unique_ptr<Application>, std::string> build(config::AppConfig config, LaunchOptions options);

 private:
  std::unique_ptr<Application::Impl> impl_;
};

}  // namespace kestrivon::desktop
