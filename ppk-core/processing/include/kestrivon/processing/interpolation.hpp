#pragma once
// The antenna position at any time between two solution epochs: cubic Hermite where the motion is
// steady, a straight line elsewhere and on the trajectory's first and last interval, with the worse of
// the two epochs' qualities and the curve's own error bound in its deviations.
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
// the larger of kLargestBridgedError and the 3-D σ the gap's two ends claim (a straight line that
// strays no further than the positions it joins are uncertain is as good as they are: a float track's
// decimetres beside a missing epoch are far better than the drone's own metres); its standard
// deviations then include the bound (in quadrature). The
// assumption that no manoeuvre starts and ends unseen inside the gap is why gaps stay short; a real hole
// (the signal lost across a turn, a base gap whose stale epochs are dropped) gives no position.
inline constexpr double kLongestBridgedGap = 5.0;     // seconds
inline constexpr double kLargestBridgedError = 0.02;  // metres, well inside a fix's 5 cm

// Ordinary intervals. The accelerations a0 and a1 at the interval's two ends, per local axis, come from
// the chords to their neighbours (the second differences). With the acceleration inside the interval
// between them, at the fraction m of an interval Δ long the straight line strays from the path by at
// most max(|a0|, |a1|)·m(1 − m)·Δ²/2 and the cubic (which bends by the blend of a0 and a1) by at most
// |a1 − a0|·m(1 − m)·Δ²/2. The cubic is taken only where the motion is steady: its bound at most
// kSteadyMotion times the line's in 3-D. Where the motion changes within the neighbours (the end of a
// turn at 1 Hz, a neighbour inside the turn) the cubic overshoots by centimetres while the line does
// not, and the line is taken. The chosen curve's bound is added to the deviations (in quadrature), so
// σ speaks of the interpolation's own error; beside a gap or at the trajectory's ends only the sound
// side's acceleration is known and bounds the line.
inline constexpr double kSteadyMotion = 0.5;

// Seconds of a GPS week.
inline constexpr double kSecondsPerGpsWeek = 604800.0;

// Whether the interval that ends at epoch `i` (1 ≤ i < epochs.size()) is ordinary.
bool ordinary_interval(std::span<const SolutionEpoch> epochs, std::size_t i);

// The acceleration north, east and up (m/s², see above) that the motion around the gap ending at epoch
// `i` shows; nothing when the gap is longer than kLongestBridgedGap or a side has too few epochs.
std::optional<std::array<double, 3>> gap_acceleration(std::span<const SolutionEpoch> epochs, std::size_t i);

// Twice the median positive step of ascending times in seconds, plus the time resolution: the longest
// ordinary step of a whole trajectory. 0 with fewer than two distinct times.
double longest_ordinary_step(std::span<const double> seconds);

// `epochs` must be ascending on one time line (in_time_order). No result with fewer than two epochs, at or before
// the first epoch's time, after the last one's, on an interval of zero length, or inside a gap that is
// not bridged; the epoch that ends such a gap still gives its own position. Intervals beside a gap are
// straight, like the first and the last, and so are intervals beside an epoch of worse quality than
// their own.
std::optional<InterpolatedFix> interpolate_solution(std::span<const SolutionEpoch> epochs, double tow);
// Every interval longer than `longest_step` is a hole, none is bridged (comparisons across holes).
std::optional<InterpolatedFix> interpolate_solution(std::span<const SolutionEpoch> epochs, double tow,
                                                    double longest_step);

// The epochs in time order (GPS week, then seconds of week; the file order of equal times kept: a
// backward-only solution is written latest first) on one time line: every `week` the earliest epoch's
// and every `tow` counted from that week's start, so that a trajectory across the week's start stays
// ascending (its later epochs past 604800 s).
std::vector<SolutionEpoch> in_time_order(std::span<const SolutionEpoch> epochs);

// The time `week`, `tow` on the time line of in_time_order that starts at the week `first_week`:
// negative or far beyond the trajectory for a time of another week.
double seconds_on_time_line(std::uint32_t first_week, std::uint32_t week, double tow);

}  // namespace kestrivon::processing
