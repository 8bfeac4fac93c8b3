/*
 * Tests the WGS84 conversions between geodetic coordinates (degrees, metres) and earth-centred
 * Cartesian ones, and the rotation of a north-east-down offset into that frame. Points on the axes
 * and poles have exact answers for ecef_to_geodetic. A grid of round trips checks the two
 * conversions against each other. The offset checks compare ned_offset_to_ecef with the plain axes
 * at the origin, and with a local frame built by finite differences of geodetic_to_ecef.
 */
#include <kestrivon/processing/wgs84.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace kestrivon::processing {
namespace {

double dot(const Ecef& a, const Ecef& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double length(const Ecef& a) { return std::sqrt(dot(a, a)); }
Ecef minus(const Ecef& a, const Ecef& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Ecef unit(const Ecef& a) { return {a.x / length(a), a.y / length(a), a.z / length(a)}; }

TEST(Wgs84, EcefToGeodeticWorkedPoints) {
  struct Case {
    Ecef ecef;
    Geodetic expected;
    // The axis points get 1e-12 degree and 1e-9 m. The general point gets looser bounds because
    // its coordinates are given only to the millimetre.
    double tolerance_degrees, tolerance_metres;
  } cases[] = {
      {{6378137.0, 0, 0}, {0, 0, 0}, 1e-12, 1e-9},                       // equator, prime meridian
      {{0, 6378137.0, 0}, {0, 90, 0}, 1e-12, 1e-9},
      {{-6378137.0 - 100.0, 0, 0}, {0, 180, 100}, 1e-12, 1e-9},
      {{0, 0, 6356752.314245179}, {90, 0, 0}, 1e-12, 1e-9},               // north pole: the semi-minor axis
      {{0, 0, -6356752.314245179 - 250.0}, {-90, 0, 250}, 1e-12, 1e-9},   // south pole
      {{2850633.605, 2195283.408, 5248950.858}, {55.75, 37.6, 150}, 1e-8, 1e-3},
  };
  for (const auto& c : cases) {
    const Geodetic g = ecef_to_geodetic(c.ecef.x, c.ecef.y, c.ecef.z);
    EXPECT_NEAR(g.latitude, c.expected.latitude, c.tolerance_degrees) << c.ecef.x << " " << c.ecef.z;
    EXPECT_NEAR(g.longitude, c.expected.longitude, c.tolerance_degrees) << c.ecef.x << " " << c.ecef.z;
    EXPECT_NEAR(g.height, c.expected.height, c.tolerance_metres) << c.ecef.x << " " << c.ecef.z;
  }
}

TEST(Wgs84, RoundTripStaysWithinATenthOfAMillimetre) {
  // Latitudes stop short of the poles, and heights run from below sea level to 8800 m.
  for (double lat : {-89.9, -45.0, 0.0, 12.5, 55.0, 89.99}) {
    for (double lon : {-179.0, 0.0, 37.0, 120.0}) {
      for (double h : {-400.0, 0.0, 150.0, 8800.0}) {
        const Ecef e = geodetic_to_ecef(lat, lon, h);
        const Geodetic g = ecef_to_geodetic(e.x, e.y, e.z);
        // 1e-9 degree is about 0.1 mm on the ground, the same as the height tolerance.
        EXPECT_NEAR(g.latitude, lat, 1e-9) << lat << " " << lon << " " << h;
        EXPECT_NEAR(g.longitude, lon, 1e-9);
        EXPECT_NEAR(g.height, h, 1e-4);
      }
    }
  }
}

TEST(Wgs84, NedOffsetAtTheOrigin) {
  // At latitude 0, longitude 0 the axes are plain: X up, Y east, Z north.
  struct Case {
    double n, e, d;
    Ecef expected;
  } cases[] = {{0, 0, 1, {-1, 0, 0}}, {1, 0, 0, {0, 0, 1}}, {0, 1, 0, {0, 1, 0}}};
  for (const auto& c : cases) {
    const Ecef d = ned_offset_to_ecef(0, 0, c.n, c.e, c.d);
    EXPECT_NEAR(d.x, c.expected.x, 1e-15);
    EXPECT_NEAR(d.y, c.expected.y, 1e-15);
    EXPECT_NEAR(d.z, c.expected.z, 1e-15);
  }
  const Ecef top = geodetic_to_ecef(0, 0, 0);
  const Ecef down = ned_offset_to_ecef(0, 0, 0, 0, 1);
  // One metre down from the surface at the origin must read as height −1, which ties the sign of
  // the down component to ecef_to_geodetic.
  EXPECT_NEAR(ecef_to_geodetic(top.x + down.x, top.y + down.y, top.z + down.z).height, -1.0, 1e-9);
}

TEST(Wgs84, NedOffsetAgreesWithTheLocalFrameOfTheEllipsoid) {
  // The local frame at latitude 55, longitude 37 built from the ellipsoid itself: up along the change
  // of height, north along the change of latitude, east along the change of longitude.
  const double lat = 55.0, lon = 37.0, h = 200.0, step = 1e-6;
  const Ecef here = geodetic_to_ecef(lat, lon, h);
  const Ecef up = unit(minus(geodetic_to_ecef(lat, lon, h + 1.0), here));
  // Central differences over ±1e-6 degree give the direction of north; unit() drops the scale.
  const Ecef north = unit(minus(geodetic_to_ecef(lat + step, lon, h), geodetic_to_ecef(lat - step, lon, h)));
  const Ecef east = unit(minus(geodetic_to_ecef(lat, lon + step, h), geodetic_to_ecef(lat, lon - step, h)));
  // The reference frame built from differences must itself be orthogonal before the offset is
  // projected onto it.
  EXPECT_NEAR(dot(up, north), 0.0, 1e-8);
  EXPECT_NEAR(dot(up, east), 0.0, 1e-8);

  const double n = 0.031, e = -0.0125, d = 0.1845;  // a lever arm of a few centimetres
  const Ecef offset = ned_offset_to_ecef(lat, lon, n, e, d);
  // A rotation keeps length: sqrt(0.031² + 0.0125² + 0.1845²) ≈ 0.1875 m.
  EXPECT_NEAR(length(offset), std::sqrt(n * n + e * e + d * d), 1e-12);
  EXPECT_NEAR(dot(offset, north), n, 1e-9);
  EXPECT_NEAR(dot(offset, east), e, 1e-9);
  // Down is the opposite of up, so the projection onto up is −0.1845.
  EXPECT_NEAR(dot(offset, up), -d, 1e-9);
}

}  // namespace
}  // namespace kestrivon::processing
