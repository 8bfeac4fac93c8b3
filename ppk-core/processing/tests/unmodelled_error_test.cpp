#include <kestrivon/processing/unmodelled_error.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace kestrivon::processing {
namespace {

// vᵀ Q v for a unit vector v.
double variance_along(const Matrix3& q, const Ecef& v) {
  const double x[3] = {v.x, v.y, v.z};
  double sum = 0.0;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) sum += x[i] * q[static_cast<std::size_t>(i * 3 + j)] * x[j];
  }
  return sum;
}

// Horizontally the bias lies along the baseline (1.5 ppm, 0.5 ppm across it); vertically it grows
// with the distance (0.25 ppm) and with the height between base and rover (3.5·10⁻⁵), nothing between
// horizontal and vertical.
TEST(UnmodelledCovariance, AlongTheBaselineAndWithTheHeightAboveTheBase) {
  const double latitude = 55.7, longitude = 37.5, height = 280.0;
  const Ecef rover = geodetic_to_ecef(latitude, longitude, height);
  const auto direction = [&](double north, double east, double up) {
    const double n = std::hypot(north, east, up);
    return ned_offset_to_ecef(latitude, longitude, north / n, east / n, -up / n);
  };
  const double s = 1.0 / std::sqrt(2.0);
  struct Case {
    const char* name;
    double north, east, down;   // the base from the rover, metres
    double sigma_along;         // along the horizontal direction from the base to the rover
    double sigma_across;
    double sigma_up;
  };
  const double far = std::hypot(10000.0, 100.0), near = std::hypot(1000.0, 150.0);
  const Case cases[] = {
      {"at the base", 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
      {"2 km north, as high", 2000.0, 0.0, 0.0, 0.003, 0.001, 0.0005},
      {"10 km east, 100 m below", 0.0, 10000.0, 100.0, 1.5e-6 * far, 0.5e-6 * far, std::hypot(0.25e-6 * far, 0.0035)},
      {"25 km north-west, as high", 25000.0 * s, -25000.0 * s, 0.0, 0.0375, 0.0125, 0.00625},
      {"1 km south, 150 m below", -1000.0, 0.0, 150.0, 1.5e-6 * near, 0.5e-6 * near, std::hypot(0.25e-6 * near, 0.00525)},
  };
  for (const Case& c : cases) {
    // The base `down` metres below the rover's ellipsoidal height, not the tangent plane's.
    const Ecef offset = ned_offset_to_ecef(latitude, longitude, c.north, c.east, 0.0);
    const Geodetic place = ecef_to_geodetic(rover.x + offset.x, rover.y + offset.y, rover.z + offset.z);
    const Ecef base = geodetic_to_ecef(place.latitude, place.longitude, height - c.down);
    const Matrix3 q = unmodelled_covariance(base, rover);
    // The horizontal direction from the base (any at the base).
    const double h = std::hypot(c.north, c.east);
    const double bn = h > 0.0 ? -c.north / h : 0.0, be = h > 0.0 ? -c.east / h : 1.0;
    const auto expect_variance = [&](const Ecef& along, double variance) {
      EXPECT_NEAR(variance_along(q, along), variance, 1e-4 * variance + 1e-15) << c.name;
    };
    expect_variance(direction(bn, be, 0.0), c.sigma_along * c.sigma_along);
    expect_variance(direction(-be, bn, 0.0), c.sigma_across * c.sigma_across);
    expect_variance(direction(0.0, 0.0, 1.0), c.sigma_up * c.sigma_up);
    // Nothing between the horizontal and the vertical: up plus a horizontal direction adds up.
    expect_variance(direction(bn, be, 1.0), (c.sigma_along * c.sigma_along + c.sigma_up * c.sigma_up) / 2.0);
  }
}

TEST(WithUnmodelledError, AddsToEveryEpoch) {
  const Ecef base = geodetic_to_ecef(55.7, 37.5, 180.0);
  EcefEpoch near, far;
  near.position = geodetic_to_ecef(55.7, 37.5 + 0.01, 280.0);  // about 630 m east, 100 m up
  far.position = geodetic_to_ecef(55.7 + 0.1, 37.5, 280.0);    // about 11 km north
  near.covariance = far.covariance = {1e-6, 0, 0, 0, 1e-6, 0, 0, 0, 1e-6};
  const auto reported = with_unmodelled_error({near, far}, base);
  ASSERT_EQ(reported.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    const Matrix3 added = unmodelled_covariance(base, reported[k].position);
    for (std::size_t i = 0; i < 9; ++i) {
      EXPECT_NEAR(reported[k].covariance[i], (i % 4 == 0 ? 1e-6 : 0.0) + added[i], 1e-15) << k << " " << i;
    }
  }
}

}  // namespace
}  // namespace kestrivon::processing
