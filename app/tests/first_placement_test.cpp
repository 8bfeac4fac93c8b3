/*
 * Checks should_maximize over a table of cases: each gives the monitor's work area and scale, the
 * window's physical size and the window's two scale values, and expects the window to be maximized
 * only when its size, turned into logical pixels, does not fit the work area.
 */
#include <kestrivon/app/first_placement.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace kestrivon::app {
namespace {

// The whole size is made 40 rows taller than the work area, so the two differ in every case.
desktop::Monitor monitor(std::uint32_t work_width, std::uint32_t work_height, double scale) {
  desktop::Monitor m;
  m.size = {work_width, work_height + 40};
  m.work_area_size = {work_width, work_height};
  m.scale_factor = scale;
  return m;
}

// At scale 1.5, 2184x1409 becomes about 1456x939 against a 1920x1040 area and fits; with 1.0 on
// the second axis, 1409 against 1040 does not. A missing monitor or failed size query never
// maximizes; NaN from a zero scale, or a NaN window scale, always does.
TEST(FirstPlacement, MaximizesOnlyWhenTheWindowDoesNotFit) {
  struct Case {
    const char* what;
    PlacementFacts facts;
    bool maximize;
  } cases[] = {
      {"fits 1920x1040", {monitor(1920, 1040, 1.0), desktop::PhysicalSize{1456, 939}, 1.0, 1.0}, false},
      {"too tall for 1366x728", {monitor(1366, 728, 1.0), desktop::PhysicalSize{1456, 939}, 1.0, 1.0}, true},
      {"fits width, not height", {monitor(2000, 900, 1.0), desktop::PhysicalSize{1456, 939}, 1.0, 1.0}, true},
      {"fits height, not width", {monitor(1500, 1200, 1.0), desktop::PhysicalSize{1456, 939}, 1.0, 1.0}, true},
      {"exact equality", {monitor(1516, 999, 1.0), desktop::PhysicalSize{1456, 939}, 1.0, 1.0}, false},
      {"one pixel over", {monitor(1516, 998, 1.0), desktop::PhysicalSize{1456, 939}, 1.0, 1.0}, true},
      {"scale 1.5 in logical pixels", {monitor(2880, 1560, 1.5), desktop::PhysicalSize{2184, 1409}, 1.5, 1.5}, false},
      {"window scale unknown on one axis uses the monitor's",
       {monitor(2880, 1560, 1.5), desktop::PhysicalSize{2184, 1409}, 1.5, std::nullopt}, false},
      {"window scale 1 on the height axis only",
       {monitor(2880, 1560, 1.5), desktop::PhysicalSize{2184, 1409}, 1.5, 1.0}, true},
      {"no monitor", {std::nullopt, desktop::PhysicalSize{5000, 5000}, 1.0, 1.0}, false},
      {"size query failed", {monitor(100, 100, 1.0), std::nullopt, 1.0, 1.0}, false},
      {"zero monitor scale with empty work area is NaN", {monitor(0, 0, 0.0), desktop::PhysicalSize{1456, 939}, 1.0, 1.0}, true},
      {"NaN window scale", {monitor(1920, 1040, 1.0), desktop::PhysicalSize{1456, 939}, std::nan(""), 1.0}, true},
  };
  // Each failure is tagged with its case's description.
  for (const auto& c : cases) EXPECT_EQ(should_maximize(c.facts), c.maximize) << c.what;
}

}  // namespace
}  // namespace kestrivon::app
