#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace kestrivon::desktop {

struct PhysicalSize {
  std::uint32_t width = 0, height = 0;
};
struct PhysicalPosition {
  std::int32_t x = 0, y = 0;
};

// The monitor that holds a window, in physical pixels.
struct Monitor {
  PhysicalSize size;
  PhysicalPosition position;
  PhysicalPosition work_area_position;
  PhysicalSize work_area_size;
  double scale_factor = 1.0;
  std::optional<std::string> name;
};

// A top-level window with its web view. Every method must be called on the main thread.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  // Window messages; false when the message could not be delivered.
  virtual bool show() = 0;
  virtual bool maximize() = 0;
  virtual bool unminimize() = 0;
  virtual bool set_focus() = 0;

  // Window queries; empty when the query fails.
  virtual std::optional<Monitor> current_monitor() = 0;
  virtual std::optional<PhysicalSize> outer_size() = 0;
  virtual std::optional<double> scale_factor() = 0;
};

}  // namespace kestrivon::desktop
