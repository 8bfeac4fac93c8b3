/*
 * Converts between WGS84 geodetic coordinates (degrees, metres above the ellipsoid) and ECEF
 * metres, builds the east, north and up unit vectors at a latitude and longitude, and turns a
 * north/east/down offset into an ECEF offset. ecef_to_geodetic uses a single closed-form step, not
 * an iteration.
 */
#include <kestrivon/processing/wgs84.hpp>

#include <cmath>

namespace kestrivon::processing {

Ecef geodetic_to_ecef(double latitude, double longitude, double height) {
  const double phi = latitude * degrees_to_radians;
  const double lambda = longitude * degrees_to_radians;
  const double sin_phi = std::sin(phi);
  // n is the prime vertical radius. At latitude 0 the sine is 0, so n equals a and (0, 0, 0) gives
  // x = 6378137 exactly.
  const double n = wgs84::a / std::sqrt(1.0 - wgs84::e2 * sin_phi * sin_phi);
  return {(n + height) * std::cos(phi) * std::cos(lambda), (n + height) * std::cos(phi) * std::sin(lambda),
          (n * wgs84::one_minus_e2 + height) * sin_phi};
}

Geodetic ecef_to_geodetic(double x, double y, double z) {
  const double p = std::sqrt(x * x + y * y);
  // theta is the parametric latitude, used to start the closed-form latitude estimate.
  const double theta = std::atan2(z * wgs84::a, p * wgs84::b);
  const double sin_theta = std::sin(theta);
  const double cos_theta = std::cos(theta);
  const double phi = std::atan2(z + wgs84::b_ep2 * sin_theta * sin_theta * sin_theta,
                                p - wgs84::a_e2 * cos_theta * cos_theta * cos_theta);
  const double lambda = std::atan2(y, x);
  const double sin_phi = std::sin(phi);
  const double cos_phi = std::cos(phi);
  const double n = wgs84::a / std::sqrt(1.0 - wgs84::e2 * sin_phi * sin_phi);
  // Near the poles cos_phi tends to 0, so the height comes from z instead. At latitude 90 this is
  // z minus n times one_minus_e2.
  const double height = std::abs(cos_phi) > 1e-10 ? p / cos_phi - n : z / sin_phi - n * wgs84::one_minus_e2;
  return {phi * radians_to_degrees, lambda * radians_to_degrees, height};
}

LocalAxes local_axes(double latitude, double longitude) {
  const double phi = latitude * degrees_to_radians;
  const double lambda = longitude * degrees_to_radians;
  const double sin_phi = std::sin(phi), cos_phi = std::cos(phi);
  const double sin_lambda = std::sin(lambda), cos_lambda = std::cos(lambda);
  // Rows are east, north and up in ECEF; east has no z part. unmodelled_covariance uses them as
  // the rows of E.
  return {{-sin_lambda, cos_lambda, 0.0},
          {-sin_phi * cos_lambda, -sin_phi * sin_lambda, cos_phi},
          {cos_phi * cos_lambda, cos_phi * sin_lambda, sin_phi}};
}

Ecef ned_offset_to_ecef(double latitude, double longitude, double north, double east, double down) {
  const double phi = latitude * degrees_to_radians;
  const double lambda = longitude * degrees_to_radians;
  const double sin_phi = std::sin(phi), cos_phi = std::cos(phi);
  const double sin_lambda = std::sin(lambda), cos_lambda = std::cos(lambda);
  // The result equals east times the east axis plus north times the north axis minus down times
  // the up axis of local_axes.
  return {-sin_lambda * east - sin_phi * cos_lambda * north - cos_phi * cos_lambda * down,
          cos_lambda * east - sin_phi * sin_lambda * north - cos_phi * sin_lambda * down,
          cos_phi * north - sin_phi * down};
}

}  // namespace kestrivon::processing
