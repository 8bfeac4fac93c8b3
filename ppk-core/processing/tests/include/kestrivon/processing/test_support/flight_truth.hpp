#pragma once
// The truth of a simulated flight (truth.csv of simflight) and errors measured against it in the local
// frame, for tests and benchmarks that judge a solution.
#include <kestrivon/parsers/text.hpp>
#include <kestrivon/processing/wgs84.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kestrivon::processing::test_support {

// One photo: its GPS seconds of week and the true antenna and camera positions, and its GPS week.
struct PhotoTruth {
  double tow = 0.0;
  Ecef antenna;
  Ecef camera;
  std::uint32_t week = 0;
};

// The rows of truth.csv: index, file name, week, seconds of week, antenna latitude, longitude and
// height, camera latitude, longitude and height.
inline std::vector<PhotoTruth> read_flight_truth(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<PhotoTruth> photos;
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, ',');) fields.push_back(field);
    if (fields.size() < 10) continue;
    // Not through the locale: the truth file is written with a full stop.
    auto number = [&](std::size_t i) { return parsers::parse_decimal(fields[i]).value_or(std::nan("")); };
    photos.push_back({number(3), geodetic_to_ecef(number(4), number(5), number(6)),
                      geodetic_to_ecef(number(7), number(8), number(9)), static_cast<std::uint32_t>(number(2))});
  }
  return photos;
}

// A position's error against the truth: horizontal and vertical in the truth's local frame, and 3-D;
// and its east, north and up parts.
struct LocalError {
  double horizontal = 0.0;
  double vertical = 0.0;
  double distance = 0.0;
  double east = 0.0, north = 0.0, up = 0.0;
};

inline LocalError local_error(const Ecef& got, const Ecef& truth) {
  const Geodetic at = ecef_to_geodetic(truth.x, truth.y, truth.z);
  const double lat = at.latitude * degrees_to_radians, lon = at.longitude * degrees_to_radians;
  const double dx = got.x - truth.x, dy = got.y - truth.y, dz = got.z - truth.z;
  const double east = -std::sin(lon) * dx + std::cos(lon) * dy;
  const double north = -std::sin(lat) * std::cos(lon) * dx - std::sin(lat) * std::sin(lon) * dy + std::cos(lat) * dz;
  const double up = std::cos(lat) * std::cos(lon) * dx + std::cos(lat) * std::sin(lon) * dy + std::sin(lat) * dz;
  return {std::hypot(east, north), std::abs(up), std::hypot(dx, dy, dz), east, north, up};
}

// The value that 95 % of the values do not exceed (nearest rank); 0 for none.
inline double percentile95(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(values.size()))) - 1];
}

}  // namespace kestrivon::processing::test_support
