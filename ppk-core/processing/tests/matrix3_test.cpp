/*
 * Checks symmetric_eigen on one symmetric matrix with a large off-diagonal term: the sorted
 * eigenvalues must match known ones, and each returned vector must be an eigenvector with unit
 * length, perpendicular to the others.
 */
#include <kestrivon/processing/matrix3.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

namespace kestrivon::processing {
namespace {


TEST(SymmetricEigen, DecomposesACorrelatedMatrix) {
  // [[4,5,0],[5,4,0],[0,0,1]] has the eigenvalues 9, −1 and 1.
  const Matrix3 a = {4, 5, 0, 5, 4, 0, 0, 0, 1};
  const SymmetricEigen eigen = symmetric_eigen(a);
  std::array<double, 3> values = eigen.values;
  std::sort(values.begin(), values.end());
  EXPECT_NEAR(values[0], -1.0, 1e-12);
  EXPECT_NEAR(values[1], 1.0, 1e-12);
  EXPECT_NEAR(values[2], 9.0, 1e-12);
  // A v = λ v for every column, and the columns are orthonormal.
  for (int k = 0; k < 3; ++k) {
    for (int i = 0; i < 3; ++i) {
      double av = 0.0;
      // Eigenvector k is read as column k of vectors, at index j*3+k, and is paired with the
      // unsorted values[k].
      for (int j = 0; j < 3; ++j) av += a[i * 3 + j] * eigen.vectors[j * 3 + k];
      EXPECT_NEAR(av, eigen.values[k] * eigen.vectors[i * 3 + k], 1e-12);
    }
    for (int l = 0; l < 3; ++l) {
      double dot = 0.0;
      // The column dot products must form the identity matrix.
      for (int i = 0; i < 3; ++i) dot += eigen.vectors[i * 3 + k] * eigen.vectors[i * 3 + l];
      EXPECT_NEAR(dot, k == l ? 1.0 : 0.0, 1e-12);
    }
  }
}

}  // namespace
}  // namespace kestrivon::processing
