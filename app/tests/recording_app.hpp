/*
 * Records, under a mutex, each emitted event as its name, a space and its payload, so handlers on
 * worker threads can emit while a test takes a copy through events(); emit never fails, no
 * resource or data folder is reported, and every window lookup yields null.
 */
#pragma once
// An application handle for dispatcher tests: it records every event emitted and has no folders.
#include <kestrivon/desktop/app_handle.hpp>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace kestrivon::app::testing {

class RecordingApp : public desktop::AppHandle {
 public:
  std::expected<void, std::string> emit(std::string_view event, std::string payload) override {
    std::lock_guard<std::mutex> held(mutex_);
    events_.push_back(std::string(event) + " " + payload);
    return {};
  }
  std::optional<std::filesystem::path> resource_dir() const override { return std::nullopt; }
  std::optional<std::filesystem::path> app_data_dir() const override { return std::nullopt; }
  desktop::Window* get_window(std::string_view) override { return nullptr; }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> held(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

}  // namespace kestrivon::app::testing
