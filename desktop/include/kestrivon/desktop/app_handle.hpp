#pragma once
// What the commands and the start-up see of the running application: events to the page, the
// program's folders, its windows and the state objects registered with it.
#include <kestrivon/desktop/window.hpp>

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>

namespace kestrivon::desktop {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Delivers the payload (JSON text) to every listener of `event` in the page. Callable from any
  // thread; the delivery happens on the main thread. Fails for an invalid event name.
  virtual std::expected<void, std::string> emit(std::string_view event, std::string payload_json) = 0;

  // The folder of the files installed beside the program, and the per-user data folder
  // (identifier appended); empty when they cannot be determined.
  virtual std::optional<std::filesystem::path> resource_dir() const = 0;
  virtual std::optional<std::filesystem::path> app_data_dir() const = 0;

  // Main thread only.
  virtual Window* get_window(std::string_view label) = 0;

  // Registered state: one object per type, registered once and shared by every command.
  template <class T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard lock(states_mutex_);
    states_.emplace(std::type_index(typeid(T)), std::move(state));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(states_mutex_);
    const auto found = states_.find(std::type_index(typeid(T)));
    return found == states_.end() ? nullptr : std::static_pointer_cast<T>(found->second);
  }

 private:
  mutable std::mutex states_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

// Event names: letters, digits, '-', '/', ':' and '_'; not empty.
bool is_valid_event_name(std::string_view name);

}  // namespace kestrivon::desktop
