/*
 * Small 3×3 linear algebra over Matrix3 values, each entry reached through element(m, row,
 * column). Products, the transpose and matrix-vector multiplication are plain loops that
 * accumulate into zero-initialised results. symmetric_eigen diagonalises a symmetric matrix by
 * Jacobi rotations: the diagonal it leaves gives the eigenvalues, and the product of its rotations
 * gives the eigenvectors as columns. spd_inverse and raised_eigenvalues both decompose, change
 * only the eigenvalues, and rebuild through from_eigen.
 */
#include <kestrivon/processing/matrix3.hpp>

#include <cmath>

namespace kestrivon::processing {

Matrix3 product(const Matrix3& a, const Matrix3& b) {
  Matrix3 c{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      // c starts zeroed by {}, so the += sums row i of a against column j of b.
      for (int k = 0; k < 3; ++k) element(c, i, j) += element(a, i, k) * element(b, k, j);
    }
  }
  return c;
}

Matrix3 transposed(const Matrix3& a) {
  Matrix3 t{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) element(t, i, j) = element(a, j, i);
  }
  return t;
}

std::array<double, 3> times(const Matrix3& m, const std::array<double, 3>& v) {
  std::array<double, 3> r{};
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 3; ++k) r[static_cast<std::size_t>(i)] += element(m, i, k) * v[static_cast<std::size_t>(k)];
  }
  return r;
}

Matrix3 from_eigen(const Matrix3& vectors, const std::array<double, 3>& values) {
  Matrix3 m{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < 3; ++k) {
        // This builds V·diag(values)·Vᵀ, with column k of vectors paired with values[k]; for
        // example, identity vectors and values {2, 3, 4} give diag(2, 3, 4).
        element(m, i, j) += element(vectors, i, k) * values[static_cast<std::size_t>(k)] * element(vectors, j, k);
      }
    }
  }
  return m;
}

Matrix3 spd_inverse(const Matrix3& matrix) {
  SymmetricEigen eigen = symmetric_eigen(matrix);
  // With λ replaced by 1/λ, the rebuilt matrix is the inverse of a symmetric positive definite
  // input; an eigenvalue of exactly zero becomes infinity.
  for (double& value : eigen.values) value = 1.0 / value;
  return from_eigen(eigen.vectors, eigen.values);
}

SymmetricEigen symmetric_eigen(const Matrix3& matrix) {
  // a is rotated in place toward diagonal form, and v gathers every rotation, starting from the
  // identity.
  Matrix3 a = matrix;
  Matrix3 v = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  static constexpr int kPairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  // Cyclic Jacobi: each rotation J zeroes a_pq in Jᵀ A J (t = tan of the angle, the smaller root of
  // t² + 2θt − 1 = 0 with θ = (a_qq − a_pp) / 2a_pq); a 3×3 matrix converges in a few sweeps.
  for (int sweep = 0; sweep < 50; ++sweep) {
    const double off = element(a, 0, 1) * element(a, 0, 1) + element(a, 0, 2) * element(a, 0, 2) +
                       element(a, 1, 2) * element(a, 1, 2);
    const double diagonal = element(a, 0, 0) * element(a, 0, 0) + element(a, 1, 1) * element(a, 1, 1) +
                            element(a, 2, 2) * element(a, 2, 2);
    // The sweeps stop once the off-diagonal sum of squares is zero, or at most 1e-36 of the
    // diagonal's, meaning the norms differ by a factor of 1e18. An all-zero input stops at once
    // with eigenvalues 0 and the identity as vectors.
    if (off == 0.0 || off <= 1e-36 * diagonal) break;
    for (const auto& pair : kPairs) {
      const int p = pair[0], q = pair[1];
      const double apq = element(a, p, q);
      // A zero a_pq needs no rotation, and skipping it also keeps theta from dividing by zero.
      if (apq == 0.0) continue;
      const double theta = (element(a, q, q) - element(a, p, p)) / (2.0 * apq);
      // Beyond |θ| = 1e150, θ² would overflow, so 1/(2θ) stands in for the small root. At θ = 0, t
      // = 1 and c = s = 1/√2, a 45° turn.
      const double t = std::abs(theta) > 1e150 ? 0.5 / theta
                                               : (theta >= 0.0 ? 1.0 : -1.0) / (std::abs(theta) + std::sqrt(theta * theta + 1.0));
      const double c = 1.0 / std::sqrt(t * t + 1.0);
      const double s = t * c;
      for (int k = 0; k < 3; ++k) {  // A J
        const double kp = element(a, k, p), kq = element(a, k, q);
        element(a, k, p) = c * kp - s * kq;
        element(a, k, q) = s * kp + c * kq;
      }
      for (int k = 0; k < 3; ++k) {  // Jᵀ (A J)
        const double pk = element(a, p, k), qk = element(a, q, k);
        element(a, p, k) = c * pk - s * qk;
        element(a, q, k) = s * pk + c * qk;
      }
      for (int k = 0; k < 3; ++k) {  // V J
        const double kp = element(v, k, p), kq = element(v, k, q);
        element(v, k, p) = c * kp - s * kq;
        element(v, k, q) = s * kp + c * kq;
      }
    }
  }
  // The eigenvalues come back unsorted, in the order of v's columns.
  return {{element(a, 0, 0), element(a, 1, 1), element(a, 2, 2)}, v};
}

Matrix3 raised_eigenvalues(const Matrix3& matrix, double floor) {
  Matrix3 symmetric = matrix;
  for (int i = 0; i < 3; ++i) {
    // The rotations read only the entries with p < q, so the input is first made symmetric as (A +
    // Aᵀ)/2.
    for (int j = 0; j < 3; ++j) element(symmetric, i, j) = (element(matrix, i, j) + element(matrix, j, i)) / 2.0;
  }
  SymmetricEigen eigen = symmetric_eigen(symmetric);
  // Raising each eigenvalue to at least floor raises every eigenvalue of the result to at least
  // floor: with floor 1, eigenvalues {-1, 0.5, 4} become {1, 1, 4}.
  for (double& value : eigen.values) {
    if (!(value >= floor)) value = floor;  // a not-a-number variance is no knowledge either
  }
  return from_eigen(eigen.vectors, eigen.values);
}

}  // namespace kestrivon::processing
