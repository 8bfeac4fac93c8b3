#pragma once
// 3×3 matrices of position covariances: products, the inverse of a covariance, its eigen-decomposition.
#include <array>

namespace kestrivon::processing {

// A 3×3 matrix, row by row; a covariance in m².
using Matrix3 = std::array<double, 9>;

inline double& element(Matrix3& m, int row, int column) { return m[static_cast<std::size_t>(row * 3 + column)]; }
inline double element(const Matrix3& m, int row, int column) { return m[static_cast<std::size_t>(row * 3 + column)]; }

Matrix3 product(const Matrix3& a, const Matrix3& b);
Matrix3 transposed(const Matrix3& a);
std::array<double, 3> times(const Matrix3& m, const std::array<double, 3>& v);

// Eigen-decomposition of a symmetric matrix by cyclic Jacobi rotations: values, and the unit
// eigenvectors as the columns of `vectors` (A = V diag(values) Vᵀ).
struct SymmetricEigen {
  std::array<double, 3> values{};
  Matrix3 vectors{};
};
SymmetricEigen symmetric_eigen(const Matrix3& matrix);

// V diag(values) Vᵀ.
Matrix3 from_eigen(const Matrix3& vectors, const std::array<double, 3>& values);

// The inverse of a symmetric positive definite matrix through its eigen-decomposition: V diag(1/λ) Vᵀ.
Matrix3 spd_inverse(const Matrix3& matrix);

// (A + Aᵀ) / 2 with every eigenvalue raised to at least `floor` (a not-a-number one too):
// V diag(max(λ, floor)) Vᵀ.
Matrix3 raised_eigenvalues(const Matrix3& matrix, double floor);

}  // namespace kestrivon::processing
