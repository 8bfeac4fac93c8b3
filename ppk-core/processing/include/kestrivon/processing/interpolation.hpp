#pragma once
// The antenna position at any time between two solution epochs: cubic Hermite inside the trajectory,
// linear on its first and last interval, with the worse of the two epochs' qualities.
#include <kestrivon/parsers/solution.hpp>
#include <kestrivon/processing/wgs84.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestrivon::processing {

using parsers::SolutionEpoch;
using parsers::SolutionQuality;

struct InterpolatedFix {
  double x = 0.0;  // ECEF metres
  double y = 0.0;
  double z = 0.0;
  double sdn = 0.0;  // standard deviations north, east, up, metres
  double sde = 0.0;
  double sdu = 0.0;
  double tow = 0.0;         // the time asked for
  std::uint32_t week = 0;   // the earlier epoch's GPS week
  SolutionQuality quality = SolutionQuality::None;
};

// Fix 0, Float 1, DGPS 2, Single 3, None 4: higher is worse.
int quality_rank(SolutionQuality quality);
SolutionQuality worse_quality(SolutionQuality a, SolutionQuality b);

// The solution file writes times to the millisecond.
inline constexpr double kSolutionTimeResolution = 0.001;

// The longest interval the trajectory is interpolated over: twice the median step between its epochs
// (plus the time resolution). A single missing epoch is still bridged; two or more make a hole, and no
// position is made up inside a hole: across a turn or a lost base, the straight or cubic guess is
// metres off while the epochs around it still claim millimetres. 0 with fewer than two distinct times.
double longest_interpolated_step(std::span<const SolutionEpoch> epochs);

// The same rule over ascending times in seconds: twice the median positive step plus the resolution.
double longest_ordinary_step(std::span<const double> seconds);

// `epochs` must be ascending in seconds of week. No result with fewer than two epochs, at or before
// the first epoch's time, after the last one's, on an interval of zero length, or inside an interval
// longer than `longest_step` (by default longest_interpolated_step of the epochs); the epoch that ends
// such a hole still gives its own position. Intervals beside a hole are straight, like the first and
// the last, and so are intervals beside an epoch of worse quality than their own.
std::optional<InterpolatedFix> interpolate_solution(std::span<const SolutionEpoch> epochs, double tow);
std::optional<InterpolatedFix> interpolate_solution(std::span<const SolutionEpoch> epochs, double tow,
                                                    double longest_step);

// The epochs in ascending seconds of week, keeping the file order of equal times. A backward-only
// solution is written latest first.
std::vector<SolutionEpoch> in_time_order(std::span<const SolutionEpoch> epochs);

}  // namespace kestrivon::processing
