#pragma once
// What the engine's relative model leaves out, as a covariance to add to a reported position. The
// engine has no ionosphere difference between rover and base and only the hydrostatic troposphere, so
// a fix with the right integers still carries a bias that grows with the distance from the base: about
// 1.5 cm horizontally (95 %) at 10 km and 5 cm at 25 km on simulated flights. The engine's own
// covariance knows nothing of it; without this term a correct fix beyond a few kilometres is reported
// with a σ several times smaller than its error.
#include <kestrivon/processing/solution_combination.hpp>
#include <kestrivon/processing/wgs84.hpp>

namespace kestrivon::processing {

// σ per metre of baseline, on each horizontal axis and vertically (1 ppm: the usual figure for the
// ionosphere left after double differences of a short baseline; measured on simulated flights of
// 2-25 km with the simulator's broadcast ionosphere).
inline constexpr double kUnmodelledHorizontalPerMetre = 1.0e-6;
inline constexpr double kUnmodelledVerticalPerMetre = 1.0e-6;

// The ECEF covariance of the unmodelled bias at `rover` for a base at `base`: in the rover's local frame
// diag(σh², σh², σv²), σh and σv the per-metre figures times the distance between them.
Matrix3 unmodelled_covariance(const Ecef& base, const Ecef& rover);

// `epochs` with unmodelled_covariance added to each covariance.
std::vector<EcefEpoch> with_unmodelled_error(std::vector<EcefEpoch> epochs, const Ecef& base);

}  // namespace kestrivon::processing
