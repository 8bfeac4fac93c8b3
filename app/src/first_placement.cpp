/*
 * Decides whether to maximize the main window before it is shown; without both a monitor and an
 * outer size it stays unmaximized.
 */
#include <kestrivon/app/first_placement.hpp>

namespace kestrivon::app {

bool should_maximize(const PlacementFacts& facts) {
  if (!facts.monitor || !facts.outer) return false;
  const double monitor_scale = facts.monitor->scale_factor;
  // A window scale that was not queried falls back to the monitor's.
  const double width_scale = facts.width_scale.value_or(monitor_scale);
  const double height_scale = facts.height_scale.value_or(monitor_scale);
  // E.g. 1800 px at scale 1.5 is 1200 logical; adding 60 gives 1260, which fits a 1280 work area
  // at scale 1.
  const bool width_fits = static_cast<double>(facts.outer->width) / width_scale + kPlacementMargin <=
                          static_cast<double>(facts.monitor->work_area_size.width) / monitor_scale;
  const bool height_fits = static_cast<double>(facts.outer->height) / height_scale + kPlacementMargin <=
                           static_cast<double>(facts.monitor->work_area_size.height) / monitor_scale;
  return !(width_fits && height_fits);
}

}  // namespace kestrivon::app
