#pragma once
#include <kestrivon/desktop/ipc.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrivon::desktop {

class Application;

// A framework facility the page reaches through commands named "plugin:<name>|<command>".
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Called once on the main thread when the application starts.
  virtual void start(Application&) {}
  // Answers `command` (without the "plugin:<name>|" prefix) and returns true, or returns false when
  // the plugin has no such command. Main thread.
  virtual bool handle(Application&, std::string_view command, const std::string& arguments_json, Responder& respond) = 0;
};

// Keeps one running instance per identifier. A second start hands over to the running instance,
// which calls `on_second_instance` with the second start's arguments and working folder.
class SingleInstancePlugin : public Plugin {
 public:
  using Callback = std::function<void(Application&, const std::vector<std::string>& args, const std::string& cwd)>;
  explicit SingleInstancePlugin(Callback on_second_instance) : callback_(std::move(on_second_instance)) {}
  std::string_view name() const override { return "single-instance"; }
  bool handle(Application&, std::string_view, const std::string&, Responder&) override { return false; }
  const Callback& callback() const { return callback_; }

 private:
  Callback callback_;
};

}  // namespace kestrivon::desktop
