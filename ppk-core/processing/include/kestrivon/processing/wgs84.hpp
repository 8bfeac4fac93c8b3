#pragma once

#include <array>

// The WGS-84 ellipsoid: geodetic latitude, longitude and height to Earth-centred, Earth-fixed (ECEF)
// coordinates and back, and offsets given in the local north-east-down frame of a point.
namespace kestrivon::processing {

namespace wgs84 {
inline constexpr double a = 6378137.0;                  // semi-major axis, m
inline constexpr double b = 6356752.314245179;          // semi-minor axis, m = a (1 - f), f = 1 / 298.257223563
inline constexpr double e2 = 0.0066943799901413165;     // first eccentricity squared, f (2 - f)
inline constexpr double one_minus_e2 = 0.9933056200098587;
inline constexpr double a_e2 = 42697.67270717997;       // a e²
inline constexpr double b_ep2 = 42841.31151331357;      // b e'², e'² = e² / (1 - e²)
}  // namespace wgs84

inline constexpr double degrees_to_radians = 0.017453292519943295;
inline constexpr double radians_to_degrees = 57.29577951308232;

struct Ecef {
  double x = 0.0;  // metres
  double y = 0.0;
  double z = 0.0;
};

struct Geodetic {
  double latitude = 0.0;   // degrees
  double longitude = 0.0;  // degrees
  double height = 0.0;     // ellipsoidal metres
};

// Closed form through the prime vertical radius of curvature N.
Ecef geodetic_to_ecef(double latitude, double longitude, double height);

// Bowring's method with one step (sub-millimetre near the Earth's surface); at the poles the height
// is taken along the axis.
Geodetic ecef_to_geodetic(double x, double y, double z);

// The unit vectors of the local east, north and up directions, in ECEF, at geodetic latitude and
// longitude (degrees).
struct LocalAxes {
  std::array<double, 3> east, north, up;
};
LocalAxes local_axes(double latitude, double longitude);

// The ECEF difference of an offset of `north`, `east` metres and `down` metres (positive downward)
// in the local frame at geodetic latitude and longitude (degrees).
Ecef ned_offset_to_ecef(double latitude, double longitude, double north, double east, double down);

}  // namespace kestrivon::processing
