/*
 * Builds the drone's path as a time-ordered list of segments, each a hold, a straight leg or a
 * circular arc, starting at the previous one's end time. plan() adds ground time, climb and
 * lead-in, then alternating survey lines joined by half-circle turns while each line and the way
 * home still fit the duration, then return, descent and a final hold. at() finds the segment
 * holding a time and interpolates along it, and survey_lines() lists the survey legs' times.
 */
#include <algorithm>
#include <cmath>

#include "flight_path.hpp"

namespace kestrivon::simflight {
namespace {

constexpr double kClimbRate = 3.0;     // m/s
constexpr double kDescentRate = 2.0;   // m/s
constexpr double kLeadIn = 20.0;       // metres from the take-off point to the first line
constexpr double kGroundAfter = 10.0;  // seconds on the ground after landing, at least
constexpr double kGravity = 9.80665;
constexpr double kDeg = M_PI / 180.0;

Enu plus(const Enu& a, const Enu& b, double scale = 1.0) {
  return {a[0] + scale * b[0], a[1] + scale * b[1], a[2] + scale * b[2]};
}

double distance(const Enu& a, const Enu& b) { return std::hypot(b[0] - a[0], b[1] - a[1], b[2] - a[2]); }

}  // namespace

// The point where the last segment ends, from which the next one starts; at least one segment must
// exist.
Enu FlightPath::end_point() const {
  const Segment& s = segments_.back();
  switch (s.kind) {
    case Kind::Hold: return s.p0;
    case Kind::Straight: return s.p1;
    case Kind::Arc: {
      const double az = s.azimuth0 + s.sweep;
      return {s.centre[0] + s.radius * std::sin(az), s.centre[1] + s.radius * std::cos(az), s.centre[2]};
    }
  }
  return {};
}

void FlightPath::add_hold(double seconds, const Enu& at, double heading) {
  Segment s;
  s.kind = Kind::Hold;
  s.t0 = end_time();
  s.t1 = s.t0 + seconds;
  s.p0 = at;
  s.heading = heading;
  segments_.push_back(s);
}

void FlightPath::add_straight(const Enu& to, double speed, double heading_if_vertical, bool survey_line) {
  Segment s;
  s.kind = Kind::Straight;
  s.p0 = segments_.empty() ? Enu{} : end_point();
  s.p1 = to;
  s.t0 = end_time();
  // A leg takes its length over the speed; a zero-length leg takes no time.
  s.t1 = s.t0 + distance(s.p0, s.p1) / speed;
  const double de = to[0] - s.p0[0], dn = to[1] - s.p0[1];
  // Heading from the horizontal move, clockwise from north; under 0.1 m of it, as in a climb or
  // descent, the given heading is kept.
  s.heading = std::hypot(de, dn) > 0.1 ? std::atan2(de, dn) : heading_if_vertical;
  s.survey_line = survey_line;
  segments_.push_back(s);
}

void FlightPath::add_arc(const Enu& centre, double radius, double azimuth0, double sweep, double speed) {
  Segment s;
  s.kind = Kind::Arc;
  s.centre = centre;
  s.radius = radius;
  s.azimuth0 = azimuth0;
  s.sweep = sweep;
  s.t0 = end_time();
  // Example: 40 m spacing gives a 20 m radius, and a half circle at 10 m/s takes π·20/10 ≈ 6.3 s.
  s.t1 = s.t0 + std::fabs(sweep) * radius / speed;
  segments_.push_back(s);
}

std::expected<FlightPath, std::string> FlightPath::plan(const Scenario& sc) {
  FlightPath path;
  path.speed_ = sc.speed;
  const double az = sc.line_azimuth * kDeg;
  const Enu along{std::sin(az), std::cos(az), 0.0};
  const Enu across{std::cos(az), -std::sin(az), 0.0};  // to the right of `along`
  const Enu ground{0.0, 0.0, kAntennaOnGround};
  const Enu above{0.0, 0.0, sc.height};
  const double radius = sc.line_spacing / 2.0;

  path.add_hold(sc.ground_time, ground, az);
  path.add_straight(above, kClimbRate, az);
  path.add_straight(plus(above, along, kLeadIn), sc.speed, az);

  // Time still needed after the last line: back over the take-off point, down, a moment landed.
  auto finish_time = [&](const Enu& from) {
    // Example: 300 m from above the take-off point at 10 m/s and 100 m height give 30 s + 99.65/2
    // s + 10 s ≈ 89.8 s.
    return distance(from, above) / sc.speed + (sc.height - kAntennaOnGround) / kDescentRate + kGroundAfter;
  };
  int lines = 0;
  while (true) {
    const bool forward = lines % 2 == 0;
    const Enu start = path.end_point();
    const Enu finish = plus(start, along, forward ? sc.line_length : -sc.line_length);
    const double line_end = path.end_time() + sc.line_length / sc.speed;
    // The check comes before the line is added, so a line that would not leave time to get home is
    // never flown.
    if (line_end + finish_time(finish) > sc.duration) break;
    path.add_straight(finish, sc.speed, az, true);
    ++lines;
    // The turn to the next line, if that line and the way home still fit.
    const Enu next_start = plus(finish, across, sc.line_spacing);
    const Enu next_finish = plus(next_start, along, forward ? -sc.line_length : sc.line_length);
    const double next_end = path.end_time() + (M_PI * radius + sc.line_length) / sc.speed;
    if (next_end + finish_time(next_finish) > sc.duration) break;
    const Enu centre = plus(finish, across, radius);
    // The finish lies opposite `across` from the centre; the arc starts at that azimuth and sweeps
    // +π, a right turn, after a forward line and -π after a backward one: with lines north and
    // `across` east it passes west, north, east of the centre.
    const double azimuth0 = std::atan2(-across[0], -across[1]);
    path.add_arc(centre, radius, azimuth0, forward ? M_PI : -M_PI, sc.speed);
  }
  if (lines == 0) return std::unexpected("duration: too short for one survey line");

  path.add_straight(above, sc.speed, az);
  // The return leg's heading is kept through the descent and final hold.
  const double home_heading = path.segments_.back().heading;
  path.add_straight(ground, kDescentRate, home_heading);
  // The final hold reaches at least one second past the duration, so at() has a segment for every
  // epoch.
  path.add_hold(std::max(0.0, sc.duration - path.end_time()) + 1.0, ground, home_heading);
  return path;
}

FlightState FlightPath::at(double t) const {
  // The first segment ending at or after t, so a boundary time belongs to the earlier segment;
  // later times fall on the last segment, earlier ones on the first.
  auto it = std::lower_bound(segments_.begin(), segments_.end(), t,
                             [](const Segment& s, double time) { return s.t1 < time; });
  if (it == segments_.end()) it = std::prev(segments_.end());
  const Segment& s = *it;
  FlightState state;
  switch (s.kind) {
    case Kind::Hold:
      state.position = s.p0;
      state.heading = s.heading;
      break;
    case Kind::Straight: {
      const double span = s.t1 - s.t0;
      // A zero-span leg gives its end point.
      const double f = span > 0.0 ? std::clamp((t - s.t0) / span, 0.0, 1.0) : 1.0;
      for (int i = 0; i < 3; ++i) {
        state.position[i] = s.p0[i] + f * (s.p1[i] - s.p0[i]);
        state.velocity[i] = span > 0.0 ? (s.p1[i] - s.p0[i]) / span : 0.0;
      }
      state.heading = s.heading;
      break;
    }
    case Kind::Arc: {
      const double rate = s.sweep / (s.t1 - s.t0);  // radians per second, about the centre
      const double az = s.azimuth0 + rate * std::clamp(t - s.t0, 0.0, s.t1 - s.t0);
      state.position = {s.centre[0] + s.radius * std::sin(az), s.centre[1] + s.radius * std::cos(az), s.centre[2]};
      state.velocity = {s.radius * rate * std::cos(az), -s.radius * rate * std::sin(az), 0.0};
      state.heading = std::atan2(state.velocity[0], state.velocity[1]);
      // A coordinated turn: bank so that lift balances the centripetal acceleration.
      state.bank = std::atan(speed_ * rate / kGravity);
      break;
    }
  }
  return state;
}

std::vector<std::pair<double, double>> FlightPath::survey_lines() const {
  std::vector<std::pair<double, double>> lines;
  for (const Segment& s : segments_) {
    if (s.survey_line) lines.emplace_back(s.t0, s.t1);
  }
  return lines;
}

}  // namespace kestrivon::simflight
