#pragma once
// Forward and backward runs of the RTK filter combined into one trajectory, and a single-direction
// run made fit to report. Each direction's ECEF covariance is made symmetric and its eigenvalues are
// floored at (1 mm)² first: the engine updates its covariance without the Joseph form, so after a fix
// its position variances carry errors as large as themselves and can even be negative.
// Pure functions: text in, text out; the RTKLIB driver does the runs and the files.
#include <kestrivon/parsers/solution.hpp>
#include <kestrivon/processing/wgs84.hpp>

#include <array>
#include <cstdint>
#include <expected>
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

// The epochs of one direction with floored covariances, in their own order.
std::vector<EcefEpoch> with_floored_covariances(std::vector<EcefEpoch> epochs);

// Forward and backward epochs (any order) matched by time, in ascending time:
// - equal quality: the covariance-weighted mean x = x_f + Q Q_b⁻¹ (x_b − x_f) with
//   Q = (Q_f⁻¹ + Q_b⁻¹)⁻¹, at the mean of the two times, with the forward satellite count, age and ratio;
// - different qualities: the better direction as it stands;
// - a Fix whose position disagrees with the other direction's (directions_agree) becomes Float;
// - an epoch present in one direction only is kept as it is.
// Every covariance is floored first.
std::vector<EcefEpoch> combine_directions(std::span<const EcefEpoch> forward, std::span<const EcefEpoch> backward);

// The header of a latitude/longitude/height solution made from the header lines of an ECEF one: its
// "%" lines up to the first data line, with the legend and column lines for latitude, longitude and
// height and the solution line naming `solution` ("Forward", "Backward", "Combined").
std::string llh_header(std::string_view ecef_text, std::string_view solution);

// The engine's latitude/longitude/height layout, one line per epoch after `header`: week, seconds of
// week, latitude, longitude, height, Q, ns, sdn, sde, sdu, sdne, sdeu, sdun, age, ratio (the cross
// terms of the local covariance as signed roots).
std::string format_llh_solution(std::string_view header, std::span<const EcefEpoch> epochs);

}  // namespace kestrivon::processing
