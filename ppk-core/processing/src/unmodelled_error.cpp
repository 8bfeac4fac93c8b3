#include <kestrivon/processing/unmodelled_error.hpp>

#include <cmath>

namespace kestrivon::processing {

Matrix3 unmodelled_covariance(const Ecef& base, const Ecef& rover) {
  const std::array<double, 3> d{rover.x - base.x, rover.y - base.y, rover.z - base.z};
  const double distance = std::hypot(d[0], d[1], d[2]);
  const Geodetic at = ecef_to_geodetic(rover.x, rover.y, rover.z);
  const Geodetic from = ecef_to_geodetic(base.x, base.y, base.z);
  const LocalAxes axes = local_axes(at.latitude, at.longitude);
  const auto dot = [&](const std::array<double, 3>& axis) { return axis[0] * d[0] + axis[1] * d[1] + axis[2] * d[2]; };
  // The horizontal unit vector from the base (east, north); any direction over the base itself, where
  // both horizontal terms are nothing anyway.
  const double east = dot(axes.east), north = dot(axes.north), horizontal = std::hypot(east, north);
  const double be = horizontal > 0.0 ? east / horizontal : 1.0, bn = horizontal > 0.0 ? north / horizontal : 0.0;
  const double along = kUnmodelledAlongBaselinePerMetre * distance, across = kUnmodelledAcrossBaselinePerMetre * distance;
  const double a2 = along * along, c2 = across * across;
  const double vertical2 = std::pow(kUnmodelledVerticalPerMetre * distance, 2) +
                           std::pow(kUnmodelledVerticalPerMetreOfHeight * (at.height - from.height), 2);
  // In the local frame (east, north, up): the horizontal block a² b bᵀ + c² b⊥ b⊥ᵀ and v² vertically;
  // in ECEF Eᵀ Q E with the local unit vectors as the rows of E.
  const double local[3][3] = {{a2 * be * be + c2 * bn * bn, (a2 - c2) * be * bn, 0.0},
                              {(a2 - c2) * be * bn, a2 * bn * bn + c2 * be * be, 0.0},
                              {0.0, 0.0, vertical2}};
  const std::array<double, 3>* rows[3] = {&axes.east, &axes.north, &axes.up};
  Matrix3 covariance{};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      double sum = 0.0;
      for (std::size_t k = 0; k < 3; ++k) {
        for (std::size_t l = 0; l < 3; ++l) sum += (*rows[k])[i] * local[k][l] * (*rows[l])[j];
      }
      covariance[i * 3 + j] = sum;
    }
  }
  return covariance;
}

std::vector<EcefEpoch> with_unmodelled_error(std::vector<EcefEpoch> epochs, const Ecef& base) {
  for (EcefEpoch& epoch : epochs) {
    const Matrix3 bias = unmodelled_covariance(base, epoch.position);
    for (std::size_t i = 0; i < bias.size(); ++i) epoch.covariance[i] += bias[i];
  }
  return epochs;
}

}  // namespace kestrivon::processing
