/*
 * Builds solution epochs with a fixed week, satellite count, age and ratio, so tests vary only
 * time, status, position and covariance. The comparison helpers check each coordinate or matrix
 * element within a tolerance and name the failing one.
 */
#pragma once
// Epochs and checks the tests of the solution reader, its layout and the combination share.
#include <kestrivon/processing/ecef_solution.hpp>

#include <gtest/gtest.h>

#include <string>

namespace kestrivon::processing::test_epochs {

// Status codes as read from the Q column of a solution line.
constexpr int kFix = 1;
constexpr int kFloat = 2;
constexpr int kSingle = 5;
constexpr double mm2 = 1e-6;  // (1 mm)²

// The variances sit in elements 0, 4 and 8, and a diagonal matrix reads the same in either storage
// order.
inline Matrix3 diagonal(double xx, double yy, double zz) { return {xx, 0, 0, 0, yy, 0, 0, 0, zz}; }

// A point near Moscow, about 100 m above the ellipsoid.
constexpr Ecef kPoint{2845000.1234, 2183000.5678, 5237000.9012};

// The default covariance of 9 mm² per axis is a standard deviation of 3 mm.
inline EcefEpoch epoch(double tow, int status, Ecef position = kPoint, Matrix3 covariance = diagonal(9 * mm2, 9 * mm2, 9 * mm2)) {
  EcefEpoch e;
  e.week = 1700;
  e.tow = tow;
  e.position = position;
  e.covariance = covariance;
  e.status = status;
  e.ns = 20;
  e.age = 0.2;
  e.ratio = 12.5;
  return e;
}

inline Ecef moved(Ecef p, double dx, double dy, double dz) { return {p.x + dx, p.y + dy, p.z + dz}; }

inline void expect_matrix_near(const Matrix3& got, const Matrix3& expected, double tolerance, const std::string& name) {
  for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(got[i], expected[i], tolerance) << name << " element " << i;
}

inline void expect_position_near(const Ecef& got, const Ecef& expected, double tolerance, const std::string& name) {
  EXPECT_NEAR(got.x, expected.x, tolerance) << name;
  EXPECT_NEAR(got.y, expected.y, tolerance) << name;
  EXPECT_NEAR(got.z, expected.z, tolerance) << name;
}

}  // namespace kestrivon::processing::test_epochs
