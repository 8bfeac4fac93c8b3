#include <kestrivon/processing/unmodelled_error.hpp>

#include <cmath>

namespace kestrivon::processing {

Matrix3 unmodelled_covariance(const Ecef& base, const Ecef& rover) {
  const double baseline = std::hypot(rover.x - base.x, rover.y - base.y, rover.z - base.z);
  const double horizontal = kUnmodelledHorizontalPerMetre * baseline;
  const double vertical = kUnmodelledVerticalPerMetre * baseline;
  // Eᵀ diag(h², h², v²) E with the local east, north, up unit vectors as the rows of E; only the up
  // vector u matters: h² I + (v² − h²) u uᵀ.
  const Geodetic at = ecef_to_geodetic(rover.x, rover.y, rover.z);
  const std::array<double, 3> up = local_axes(at.latitude, at.longitude).up;
  const double h2 = horizontal * horizontal, difference = vertical * vertical - h2;
  Matrix3 covariance{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      covariance[static_cast<std::size_t>(i * 3 + j)] = (i == j ? h2 : 0.0) + difference * up[static_cast<std::size_t>(i)] * up[static_cast<std::size_t>(j)];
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
