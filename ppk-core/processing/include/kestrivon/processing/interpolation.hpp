#pragma once
// The antenna position at any time between two solution epochs: cubic Hermite inside the trajectory,
// linear on its first and last interval, with the worse of the two epochs' qualities.
#include <kestrivon/parsers/solution.hpp>
#include <kestrivon/processing/wgs84.hpp>

#include <array>
#include <cstddef>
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

// Gaps in the trajectory. An interval is ordinary when it is at most 1.5 times the spacing around it
// (the larger of the median steps of the ten epochs before it and of the ten after it, plus the time
// resolution), so the slower side of a change of rate is ordinary too. A longer interval, even one
// missing epoch, is a gap: the cubic across a missing epoch at a turn's end was 10 cm off at 1 Hz.
//
// A gap is bridged by the straight line through its ends only where the motion measured around it
// bounds that line's error. With the acceleration inside a gap of length Δ no larger than A, the path
// strays from the line by at most A·m(1 − m)·Δ²/2 at the fraction m of the gap (A·Δ²/8 in its middle).
// A, per local axis (north, east, up), is the acceleration the motion around the gap shows: the
// least-squares velocities of the epochs within max(Δ, 1 s) before and after it (twice as far when
// one side has fewer than two epochs there), each taken at its epochs' mean time, against each other
// and against the line's slope, taken in the middle of the gap. A photo in a gap gets a position when
// the gap is at most kLongestBridgedGap long, both sides can be measured, and its bound is at most
// kLargestBridgedError in 3-D; its standard deviations then include the bound (in quadrature). The
// assumption that no manoeuvre starts and ends unseen inside the gap is why gaps stay short; a real hole
// (the signal lost across a turn, a base gap whose stale epochs are dropped) gives no position.
inline constexpr double kLongestBridgedGap = 5.0;     // seconds
inline constexpr double kLargestBridgedError = 0.02;  // metres, well inside a fix's 5 cm

// Whether the interval that ends at epoch `i` (1 ≤ i < epochs.size()) is ordinary.
bool ordinary_interval(std::span<const SolutionEpoch> epochs, std::size_t i);

// The acceleration north, east and up (m/s², see above) that the motion around the gap ending at epoch
// `i` shows; nothing when the gap is longer than kLongestBridgedGap or a side has too few epochs.
std::optional<std::array<double, 3>> gap_acceleration(std::span<const SolutionEpoch> epochs, std::size_t i);

// Twice the median positive step of ascending times in seconds, plus the time resolution: the longest
// ordinary step of a whole trajectory. 0 with fewer than two distinct times.
double longest_ordinary_step(std::span<const double> seconds);

// `epochs` must be ascending in seconds of week. No result with fewer than two epochs, at or before
// the first epoch's time, after the last one's, on an interval of zero length, or inside a gap that is
// not bridged; the epoch that ends such a gap still gives its own position. Intervals beside a gap are
// straight, like the first and the last, and so are intervals beside an epoch of worse quality than
// their own.
std::optional<InterpolatedFix> interpolate_solution(std::span<const SolutionEpoch> epochs, double tow);
// Every interval longer than `longest_step` is a hole, none is bridged (comparisons across holes).
std::optional<InterpolatedFix> interpolate_solution(std::span<const SolutionEpoch> epochs, double tow,
                                                    double longest_step);

// The epochs in ascending seconds of week, keeping the file order of equal times. A backward-only
// solution is written latest first.
std::vector<SolutionEpoch> in_time_order(std::span<const SolutionEpoch> epochs);

}  // namespace kestrivon::processing
