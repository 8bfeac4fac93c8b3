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

// The bias grows with the distance from the base, the same way in every direction of the local frame:
// σ = 1 ppm on each horizontal axis and vertically, nothing between the axes.
TEST(UnmodelledCovariance, GrowsWithTheBaseline) {
  const double latitude = 55.7, longitude = 37.5, height = 280.0;
  const Ecef rover = geodetic_to_ecef(latitude, longitude, height);
  const Ecef north = ned_offset_to_ecef(latitude, longitude, 1.0, 0.0, 0.0);
  const Ecef east = ned_offset_to_ecef(latitude, longitude, 0.0, 1.0, 0.0);
  const Ecef up = ned_offset_to_ecef(latitude, longitude, 0.0, 0.0, -1.0);
  struct Case {
    const char* name;
    double north, east, down;  // the base from the rover, metres
    double sigma;              // expected on each axis, metres
  };
  const Case cases[] = {
      {"at the base", 0.0, 0.0, 0.0, 0.0},
      {"2 km north", 2000.0, 0.0, 0.0, 0.002},
      {"10 km east, 100 m below", 0.0, 10000.0, 100.0, 0.01 * std::hypot(10000.0, 100.0) / 10000.0},
      {"25 km north-west", 25000.0 / std::sqrt(2.0), -25000.0 / std::sqrt(2.0), 0.0, 0.025},
  };
  for (const Case& c : cases) {
    const Ecef offset = ned_offset_to_ecef(latitude, longitude, c.north, c.east, c.down);
    const Ecef base{rover.x + offset.x, rover.y + offset.y, rover.z + offset.z};
    const Matrix3 q = unmodelled_covariance(base, rover);
    const double expected = c.sigma * c.sigma;
    EXPECT_NEAR(variance_along(q, north), expected, 1e-12) << c.name;
    EXPECT_NEAR(variance_along(q, east), expected, 1e-12) << c.name;
    EXPECT_NEAR(variance_along(q, up), expected, 1e-12) << c.name;
    const Ecef north_east{north.x + east.x, north.y + east.y, north.z + east.z};
    EXPECT_NEAR(variance_along(q, north_east), 2.0 * expected, 1e-12) << c.name << ": no north-east term";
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
