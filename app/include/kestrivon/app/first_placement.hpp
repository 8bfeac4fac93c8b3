#pragma once
// The main window's first placement: maximize it when its size (in its own scale) plus a margin
// does not fit the monitor's work area (in the monitor's scale).
#include <kestrivon/desktop/window.hpp>

#include <optional>

namespace kestrivon::app {

inline constexpr double kPlacementMargin = 60.0;  // logical pixels, on each axis

struct PlacementFacts {
  std::optional<desktop::Monitor> monitor;     // empty: the query failed or found no monitor
  std::optional<desktop::PhysicalSize> outer;  // empty: the size query failed
  std::optional<double> width_scale;           // the window's scale, queried per axis
  std::optional<double> height_scale;
};

// True when the window must be maximized before it is shown. Comparisons with NaN maximize.
bool should_maximize(const PlacementFacts& facts);

}  // namespace kestrivon::app
