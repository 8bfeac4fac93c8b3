#pragma once
// What the engine's relative model leaves out, as a covariance to add to a reported position. A fix
// with the right integers still carries two biases the engine's own covariance knows nothing of:
// - the ionosphere: the engine has no ionosphere difference between rover and base, and what is left
//   after double differences shortens the baseline by a scale (the rover is pulled towards the base,
//   about 1.5 ppm on simulated flights of 2-15 km) with little across it or vertically;
// - the wet troposphere: the engine's standard atmosphere has its own humidity, not the day's, so its
//   delay between a base on the ground and a drone above it is off by a share that grows with the
//   height between them (the height comes out a few millimetres low per 100 m on simulated flights).
// Without these terms a correct fix far from the base, or high above it, is reported with a σ smaller
// than its error on some axis although the 3-D sum may look right.
#include <kestrivon/processing/solution_combination.hpp>
#include <kestrivon/processing/wgs84.hpp>

namespace kestrivon::processing {

// σ per metre of baseline: horizontally along the baseline and across it, and vertically.
inline constexpr double kUnmodelledAlongBaselinePerMetre = 1.5e-6;
inline constexpr double kUnmodelledAcrossBaselinePerMetre = 0.5e-6;
inline constexpr double kUnmodelledVerticalPerMetre = 0.25e-6;
// Vertical σ per metre of height between base and rover.
inline constexpr double kUnmodelledVerticalPerMetreOfHeight = 3.5e-5;

// The ECEF covariance of the unmodelled bias at `rover` for a base at `base`. In the rover's local
// frame: along the horizontal direction from the base σa = 1.5 ppm, across it σc = 0.5 ppm of the
// distance between them, and vertically σv = hypot(0.25 ppm of the distance, 3.5·10⁻⁵ of the height
// between them); nothing between horizontal and vertical.
Matrix3 unmodelled_covariance(const Ecef& base, const Ecef& rover);

// `epochs` with unmodelled_covariance added to each covariance.
std::vector<EcefEpoch> with_unmodelled_error(std::vector<EcefEpoch> epochs, const Ecef& base);

}  // namespace kestrivon::processing
