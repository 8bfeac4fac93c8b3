#pragma once
// Forward and backward runs of the RTK filter combined into one trajectory, and a single-direction
// run made fit to report. Each direction's ECEF covariance is made symmetric and its eigenvalues are
// floored at (1 mm)² first: the engine updates its covariance without the Joseph form, so after a fix
// its position variances carry errors as large as themselves and can even be negative.
// Pure functions: text in, text out; the RTKLIB driver does the runs and the files.
#include <kestrivon/parsers/solution.hpp>
#include <kestrivon/processing/wgs84.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrivon::processing {

// A 3×3 matrix, row by row; a covariance in m².
using Matrix3 = std::array<double, 9>;

// The smallest eigenvalue a direction's position covariance keeps: (1 mm)², well above the engine's
// float-precision noise (a floor near that noise lets the weighted mean run away by decimetres).
inline constexpr double kPositionVarianceFloor = 1e-6;

// The smallest variance on each axis that a float solution of this engine can honestly claim when a
// fix of the other direction is judged against it, or when it stands alone: (0.5 m)². Under fix-and-hold its float epochs after
// a lost fix inherit the held ambiguities' millimetre covariance while their positions are decimetres
// to more than a metre off (1.35 m on a simulated 15 km flight with slips), so at their own σ they
// would call every right fix wrong.
inline constexpr double kFloatVarianceFloor = 0.25;

// A direction's track jumps where one step departs from the steps around it by more than this (m). The
// drone's own motion changes a 5 Hz step by centimetres; an unnoticed cycle slip moves a held solution
// by decimetres to metres at once, in both directions alike.
inline constexpr double kJumpThreshold = 0.1;

// The engine holds its ambiguities after this many fixes in a row (the driver's `arminfix`): a jump of
// a fix held that long is a slip the engine missed, while a jump of a float or of a fix only just
// found is the filter settling (at the start of a run it can be a metre).
inline constexpr std::size_t kEstablishedFix = 10;

// How fast base data goes stale, as a rate of range error: RTKLIB's own default satellite clock
// stability (s/s), which the run sets to zero. Times the speed of light, 1.5 mm per second of age of
// the base data, per axis.
inline constexpr double kStaleBaseClockStability = 5e-12;
inline constexpr double kSpeedOfLight = 299792458.0;

// Two epochs of the two directions are the same epoch within this time (the engine's own tolerance).
inline constexpr double kEpochTimeTolerance = 0.025;

// One epoch of a single-direction solution as the engine writes it in ECEF: week, seconds of week,
// x, y, z, Q, ns, sdx, sdy, sdz, sdxy, sdyz, sdzx, age, ratio (the cross terms as signed roots).
struct EcefEpoch {
  std::uint32_t week = 0;
  double tow = 0.0;
  Ecef position;
  Matrix3 covariance{};  // m², symmetric
  int status = 0;        // the engine's quality flag: 1 fix, 2 float, 3 sbas, 4 dgps, 5 single; lower is better
  int ns = 0;
  double age = 0.0;
  double ratio = 0.0;
};

// The data lines of an ECEF solution text; "%" lines and blank lines are skipped, as are lines whose
// time does not read. Any other unreadable field fails with Format (line number, "invalid sdx" …).
std::expected<std::vector<EcefEpoch>, parsers::SolutionError> parse_ecef_solution(std::string_view text);

// Eigen-decomposition of a symmetric matrix by cyclic Jacobi rotations: values, and the unit
// eigenvectors as the columns of `vectors` (A = V diag(values) Vᵀ).
struct SymmetricEigen {
  std::array<double, 3> values{};
  Matrix3 vectors{};
};
SymmetricEigen symmetric_eigen(const Matrix3& matrix);

// (A + Aᵀ) / 2 with every eigenvalue raised to at least `floor`: V diag(max(λ, floor)) Vᵀ.
Matrix3 floored_covariance(const Matrix3& covariance, double floor = kPositionVarianceFloor);

// The engine's agreement test of two solutions of one epoch: on every ECEF axis
// dr² ≤ 16 (q_a + q_b), the difference within four standard deviations of the summed variances.
bool directions_agree(const EcefEpoch& a, const EcefEpoch& b);

// The base's own spacing: the ages of differential data run evenly from 0 up to it, so about twice
// their median; at least one step of the trajectory. 0 without epochs.
double base_spacing(std::span<const EcefEpoch> epochs);

// The oldest base data an epoch may be computed from: twice the base's own spacing (taken as twice the
// median age of differential data, at least one step of the trajectory) plus the time resolution. The
// engine carries base observations across a gap in the base file for up to 30 s (the last ones going
// on, or the next ones with a negative age), and those epochs drift by centimetres while keeping their
// fix: a gap of two base epochs or more is a
// hole in the trajectory, like a gap in the rover file. 0 without epochs.
double longest_base_age(std::span<const EcefEpoch> epochs);

// The epochs of one direction fit to report, in their own order: those computed from base data older
// than longest_base_age left out, covariances floored.
std::vector<EcefEpoch> with_floored_covariances(std::vector<EcefEpoch> epochs);

// Forward and backward epochs (any order) matched by time, in ascending time. Every covariance is
// floored first. Where the two directions agree (directions_agree):
// - equal quality: the covariance-weighted mean x = x_f + Q Q_b⁻¹ (x_b − x_f) with
//   Q = (Q_f⁻¹ + Q_b⁻¹)⁻¹, at the mean of the two times, with the forward satellite count, age and
//   ratio, reported with the covariance 2Q (both directions read the same observations: covariance
//   intersection with equal weights, sound whatever their correlation);
// - different qualities: the better direction as it stands.
// Where they disagree, each direction is right until it crosses what threw the other off: a slip the
// engine missed or a loss of lock moves both tracks at the same epoch, the forward one wrong after it
// and the backward one wrong before it. So inside a stretch of disagreement a direction is suspect
// once a fix it had held for kEstablishedFix epochs jumps (kJumpThreshold; across a gap in its epochs
// nothing is told), counted in its own processing order (the forward run from the stretch's start, the
// backward run from its end); a jump while its filter is still settling does not count. Then:
// - two fixes: the fix of the one direction that is not suspect is kept as it stands;
// - a fix and another quality: the fix is kept as it stands when it is not suspect and either the
//   other direction is suspect, or the fix lies within four σ of the other direction, whose variances
//   are raised to kFloatVarianceFloor unless it only continues, without a jump, an established fix;
// - otherwise the weighted mean (equal qualities) or the better direction, never Fix, with the
//   disagreement added to its covariance: Q + ¼·dr·drᵀ, dr = x_f − x_b, so that its σ along dr is at
//   least half the distance between the directions.
// An epoch present in one direction only is kept with the stale base data's error in its covariance
// (c · kStaleBaseClockStability · |age| per axis); a fix on base data older than half the base's
// spacing becomes Float; a float or worse has its variances raised to kFloatVarianceFloor.
std::vector<EcefEpoch> combine_directions(std::span<const EcefEpoch> forward, std::span<const EcefEpoch> backward);

// The base position an ECEF solution names in its header ("% ref pos   :" x y z); none when it names none.
std::optional<Ecef> reference_position(std::string_view ecef_text);

// The header of a latitude/longitude/height solution made from the header lines of an ECEF one: its
// "%" lines up to the first data line, with the legend and column lines for latitude, longitude and
// height and the solution line naming `solution` ("Forward", "Backward", "Combined").
std::string llh_header(std::string_view ecef_text, std::string_view solution);

// The engine's latitude/longitude/height layout, one line per epoch after `header`: week, seconds of
// week, latitude, longitude, height, Q, ns, sdn, sde, sdu, sdne, sdeu, sdun, age, ratio (the cross
// terms of the local covariance as signed roots).
std::string format_llh_solution(std::string_view header, std::span<const EcefEpoch> epochs);

}  // namespace kestrivon::processing
