#include <kestrivon/processing/camera_positions.hpp>
#include <kestrivon/processing/wgs84.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

namespace kestrivon::processing {
namespace {

using parsers::AntennaOffset;
using parsers::MrkEvent;
using parsers::SolutionEpoch;
using Q = parsers::SolutionQuality;

SolutionEpoch epoch_at(double tow, double lat, double lon, double height, Q quality = Q::Fix) {
  SolutionEpoch e;
  e.week = 2295;
  e.tow = tow;
  e.latitude = lat;
  e.longitude = lon;
  e.height = height;
  const Ecef p = geodetic_to_ecef(lat, lon, height);
  e.x = p.x;
  e.y = p.y;
  e.z = p.z;
  e.sdn = 0.01;
  e.sde = 0.02;
  e.sdu = 0.03;
  e.quality = quality;
  return e;
}

// Four epochs at one place: every time between the first and the last gets that place.
std::vector<SolutionEpoch> hovering(double lat, double lon, double height) {
  std::vector<SolutionEpoch> epochs;
  for (int k = 0; k < 4; ++k) epochs.push_back(epoch_at(100.0 + k, lat, lon, height));
  return epochs;
}

MrkEvent event_at(double tow, std::optional<AntennaOffset> offset = std::nullopt) {
  MrkEvent e;
  e.gps_week = 2295;
  e.gps_tow = tow;
  e.latitude = 10.0;  // the drone's own, rough position
  e.longitude = 20.0;
  e.height = 30.0;
  e.std_n = 1.0;
  e.std_e = 2.0;
  e.std_d = 3.0;
  e.antenna_offset = offset;
  return e;
}

double dot(const Ecef& a, const Ecef& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Ecef minus(const Ecef& a, const Ecef& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Ecef unit(const Ecef& a) {
  const double n = std::sqrt(dot(a, a));
  return {a.x / n, a.y / n, a.z / n};
}

TEST(CameraPositions, EventsOutsideTheTrajectoryKeepTheirOwnPosition) {
  const auto epochs = hovering(55.0, 37.0, 200.0);
  const std::vector<MrkEvent> events = {event_at(99.0, AntennaOffset{0.1, 0.1, 0.1}), event_at(100.0), event_at(104.0)};
  for (const auto& trajectory : {std::vector<SolutionEpoch>{}, std::vector<SolutionEpoch>{epochs[0]}, epochs}) {
    const auto cameras = interpolate_camera_positions(events, trajectory);
    ASSERT_EQ(cameras.size(), 3u);
    for (const CameraSolution& c : cameras) {
      EXPECT_EQ(c.quality, Q::None);
      EXPECT_EQ(c.latitude, 10.0);
      EXPECT_EQ(c.longitude, 20.0);
      EXPECT_EQ(c.height, 30.0);  // no offset applied
      EXPECT_EQ(c.std_n, 1.0);
      EXPECT_EQ(c.std_e, 2.0);
      EXPECT_EQ(c.std_d, 3.0);
    }
  }
}

// One-second epochs with 30 s missing between 103 and 133: photos in the hole keep their own position
// as None; photos beside it, and one over a single missing epoch, are placed.
TEST(CameraPositions, EventsInsideAHoleKeepTheirOwnPosition) {
  std::vector<SolutionEpoch> epochs;
  for (int k = 0; k <= 40; ++k) {
    if ((k > 3 && k < 33) || k == 37) continue;
    epochs.push_back(epoch_at(100.0 + k, 55.0, 37.0, 200.0));
  }
  const std::vector<MrkEvent> events = {event_at(102.5), event_at(103.5), event_at(118.0), event_at(132.9),
                                        event_at(133.5), event_at(137.0)};
  const Q expected[] = {Q::Fix, Q::None, Q::None, Q::None, Q::Fix, Q::Fix};
  const auto cameras = interpolate_camera_positions(events, epochs);
  ASSERT_EQ(cameras.size(), std::size(expected));
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    EXPECT_EQ(cameras[i].quality, expected[i]) << i;
    EXPECT_NEAR(cameras[i].latitude, expected[i] == Q::None ? 10.0 : 55.0, 1e-9) << i;
    EXPECT_EQ(cameras[i].std_n, expected[i] == Q::None ? 1.0 : 0.01) << i;
  }
}

// A drone flying north at 10 m/s and climbing 1 m/s² from 150 s on, logging at 5 Hz and at 1 Hz from
// 120 s, with 0.6 s missing at 110.0, one epoch at 130 and at 151 and 20 s from 160: photos over the
// change of rate and over the short gaps of the level flight are placed, their deviations those of the
// epochs (a straight line is exact there); a gap at the climb's start and the photos in the 20 s hole
// keep their own position.
TEST(CameraPositions, PhotosAcrossAChangeOfRateAndShortGaps) {
  std::vector<SolutionEpoch> epochs;
  for (long long ms = 100000; ms <= 200000; ms += ms < 120000 ? 200 : 1000) {
    const double t = static_cast<double>(ms) / 1000.0;
    if ((t > 109.9 && t < 110.5) || t == 130.0 || t == 151.0 || (t > 160.5 && t < 180.5)) continue;
    const double climb = t > 150.0 ? 0.5 * (t - 150.0) * (t - 150.0) : 0.0;
    epochs.push_back(epoch_at(t, 55.0 + 10.0 * (t - 100.0) / 6367000.0 * radians_to_degrees, 37.0, 200.0 + climb));
  }
  struct Case {
    double tow;
    Q quality;
  } cases[] = {
      {105.1, Q::Fix}, {110.1, Q::Fix},  {119.9, Q::Fix},  {120.5, Q::Fix},  {125.5, Q::Fix}, {129.3, Q::Fix},
      {130.0, Q::Fix}, {150.5, Q::None}, {165.0, Q::None}, {180.2, Q::None}, {181.0, Q::Fix},
  };
  std::vector<MrkEvent> events;
  for (const Case& c : cases) events.push_back(event_at(c.tow));
  const auto cameras = interpolate_camera_positions(events, epochs);
  ASSERT_EQ(cameras.size(), std::size(cases));
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(cameras[i].quality, c.quality) << c.tow;
    if (c.quality == Q::None) {
      EXPECT_EQ(cameras[i].latitude, 10.0) << c.tow;
      continue;
    }
    const double north = (cameras[i].latitude - 55.0) * degrees_to_radians * 6367000.0;
    EXPECT_NEAR(north, 10.0 * (c.tow - 100.0), 0.05) << c.tow;
    EXPECT_NEAR(cameras[i].std_n, 0.01, 1e-6) << c.tow;
    EXPECT_NEAR(cameras[i].std_d, 0.03, 1e-6) << c.tow;
  }
}

TEST(CameraPositions, WithoutOffsetTheAntennaPositionItself) {
  const auto epochs = hovering(55.0, 37.0, 200.0);
  const MrkEvent event = event_at(101.5);
  const auto cameras = interpolate_camera_positions(std::vector{event}, epochs);
  ASSERT_EQ(cameras.size(), 1u);
  EXPECT_NEAR(cameras[0].latitude, 55.0, 1e-10);
  EXPECT_NEAR(cameras[0].longitude, 37.0, 1e-10);
  EXPECT_NEAR(cameras[0].height, 200.0, 1e-6);
  EXPECT_NEAR(cameras[0].std_n, 0.01, 1e-15);
  EXPECT_NEAR(cameras[0].std_e, 0.02, 1e-15);
  EXPECT_NEAR(cameras[0].std_d, 0.03, 1e-15);
  EXPECT_EQ(cameras[0].quality, Q::Fix);
  EXPECT_EQ(cameras[0].tow, 101.5);
  EXPECT_EQ(cameras[0].week, 2295u);
}

TEST(CameraPositions, OffsetsAtLatitudeZeroLongitudeZero) {
  const auto epochs = hovering(0.0, 0.0, 0.0);
  struct Case {
    AntennaOffset offset;
    Ecef expected_move;  // ECEF metres
  } cases[] = {
      {{0.0, 0.0, 1.0}, {-1.0, 0.0, 0.0}},  // V = 1 m lowers the point
      {{1.0, 0.0, 0.0}, {0.0, 0.0, 1.0}},   // N = 1 m: north is +Z here
      {{0.0, 1.0, 0.0}, {0.0, 1.0, 0.0}},   // E = 1 m: east is +Y here
  };
  for (const auto& c : cases) {
    const auto camera = interpolate_camera_positions(std::vector{event_at(101.0, c.offset)}, epochs)[0];
    const Ecef moved = geodetic_to_ecef(camera.latitude, camera.longitude, camera.height);
    EXPECT_NEAR(moved.x - 6378137.0, c.expected_move.x, 1e-6);
    EXPECT_NEAR(moved.y, c.expected_move.y, 1e-6);
    EXPECT_NEAR(moved.z, c.expected_move.z, 1e-6);
  }
  const auto lowered = interpolate_camera_positions(std::vector{event_at(101.0, AntennaOffset{0, 0, 1.0})}, epochs)[0];
  EXPECT_NEAR(lowered.height, -1.0, 1e-9);
}

TEST(CameraPositions, OffsetAt55North37EastMovesAlongTheLocalFrame) {
  const double lat = 55.0, lon = 37.0, h = 180.0;
  const auto epochs = hovering(lat, lon, h);
  const AntennaOffset offset{0.0312, -0.0187, 0.2045};  // north, east, vertical (down)
  const auto camera = interpolate_camera_positions(std::vector{event_at(102.25, offset)}, epochs)[0];

  // The local frame from the ellipsoid itself, by small steps in latitude, longitude and height.
  const double step = 1e-6;
  const Ecef antenna = geodetic_to_ecef(lat, lon, h);
  const Ecef up = unit(minus(geodetic_to_ecef(lat, lon, h + 1.0), antenna));
  const Ecef north = unit(minus(geodetic_to_ecef(lat + step, lon, h), geodetic_to_ecef(lat - step, lon, h)));
  const Ecef east = unit(minus(geodetic_to_ecef(lat, lon + step, h), geodetic_to_ecef(lat, lon - step, h)));

  const Ecef moved = minus(geodetic_to_ecef(camera.latitude, camera.longitude, camera.height), antenna);
  const double length = std::sqrt(offset.north * offset.north + offset.east * offset.east + offset.vertical * offset.vertical);
  EXPECT_NEAR(std::sqrt(dot(moved, moved)), length, 1e-6);
  EXPECT_NEAR(dot(moved, north), offset.north, 1e-6);
  EXPECT_NEAR(dot(moved, east), offset.east, 1e-6);
  EXPECT_NEAR(dot(moved, up), -offset.vertical, 1e-6);
  EXPECT_NEAR(camera.height, h - offset.vertical, 1e-6);
  EXPECT_NEAR(camera.std_d, 0.03, 1e-15);  // deviations are the antenna's
}

TEST(CameraPositions, PhotoNamesByPosition) {
  const auto epochs = hovering(55.0, 37.0, 200.0);
  std::vector<MrkEvent> events(10000, event_at(101.0));
  events[1].filename = "DJI_0002.JPG";
  const auto cameras = interpolate_camera_positions(events, epochs);
  EXPECT_EQ(cameras[0].filename, "IMG_0001");
  EXPECT_EQ(cameras[1].filename, "DJI_0002.JPG");
  EXPECT_EQ(cameras[2].filename, "IMG_0003");
  EXPECT_EQ(cameras[998].filename, "IMG_0999");
  EXPECT_EQ(cameras[9999].filename, "IMG_10000");
}

TEST(CameraPositions, BackwardSolutionIsPutInTimeOrder) {
  std::vector<SolutionEpoch> forward;
  for (int k = 0; k < 8; ++k) forward.push_back(epoch_at(200.0 + k, 55.0 + 1e-5 * k * k, 37.0 + 2e-5 * k, 150.0 + 0.1 * k));
  forward[5].quality = Q::Float;
  const std::vector<SolutionEpoch> backward(forward.rbegin(), forward.rend());
  const std::vector<MrkEvent> events = {event_at(200.5), event_at(203.25), event_at(204.5), event_at(206.9), event_at(207.5)};

  const auto expected = interpolate_camera_positions(events, forward);
  const auto from_backward = interpolate_camera_positions(events, backward);
  ASSERT_EQ(from_backward.size(), events.size());
  for (std::size_t k = 0; k < events.size(); ++k) {
    if (k + 1 < events.size()) {
      EXPECT_NE(from_backward[k].quality, Q::None) << k;
    }
    EXPECT_EQ(from_backward[k].latitude, expected[k].latitude) << k;
    EXPECT_EQ(from_backward[k].height, expected[k].height) << k;
    EXPECT_EQ(from_backward[k].quality, expected[k].quality) << k;
  }
  EXPECT_EQ(from_backward[2].quality, Q::Float);  // between epochs 4 and 5
  EXPECT_EQ(from_backward[4].quality, Q::None);   // after the last epoch
}

// Events are matched by GPS week and seconds together. A trajectory across the week's start (Sunday
// 00:00 GPS time) places the photos on both sides of it in the order of the whole time, and an event
// of another week with the same seconds is outside the trajectory.
TEST(CameraPositions, EventsAreMatchedByWeekAndSeconds) {
  constexpr std::uint32_t kWeek = 2295;
  constexpr double kWeekEnd = 604800.0;
  std::vector<SolutionEpoch> epochs;
  for (int k = 0; k < 10; ++k) {  // 1 s apart, moving north, from 5 s before the week's start
    SolutionEpoch e = epoch_at(kWeekEnd - 5.0 + k, 55.0 + 1e-5 * k, 37.0, 150.0);
    if (e.tow >= kWeekEnd) {
      e.week = kWeek + 1;
      e.tow -= kWeekEnd;
    }
    epochs.push_back(e);
  }
  const std::vector<SolutionEpoch> backward(epochs.rbegin(), epochs.rend());
  const auto at = [](std::uint32_t week, double tow) {
    MrkEvent e = event_at(tow);
    e.gps_week = week;
    return e;
  };
  struct Case {
    const char* what;
    MrkEvent event;
    std::optional<double> latitude;  // nothing: None
  } cases[] = {
      {"before the week's start", at(kWeek, kWeekEnd - 2.0), 55.0 + 3e-5},
      {"across the start", at(kWeek, kWeekEnd - 0.5), 55.0 + 4.5e-5},
      {"after the start", at(kWeek + 1, 2.0), 55.0 + 7e-5},
      {"the same seconds a week earlier", at(kWeek - 1, kWeekEnd - 2.0), std::nullopt},
      {"the same seconds a week later", at(kWeek + 2, 2.0), std::nullopt},
      {"the next week's seconds in this week", at(kWeek, 2.0), std::nullopt},
  };
  for (const auto& trajectory : {epochs, backward}) {
    for (const Case& c : cases) {
      const CameraSolution camera = interpolate_camera_positions(std::vector{c.event}, trajectory)[0];
      EXPECT_EQ(camera.week, c.event.gps_week) << c.what;
      EXPECT_EQ(camera.tow, c.event.gps_tow) << c.what;
      if (!c.latitude) {
        EXPECT_EQ(camera.quality, Q::None) << c.what;
        EXPECT_EQ(camera.latitude, 10.0) << c.what;  // the drone's own
        continue;
      }
      EXPECT_EQ(camera.quality, Q::Fix) << c.what;
      EXPECT_NEAR(camera.latitude, *c.latitude, 1e-9) << c.what;
    }
  }
}

}  // namespace
}  // namespace kestrivon::processing
