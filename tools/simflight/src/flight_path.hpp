#pragma once
// The drone's path in a local east-north-up frame at the take-off point: on the ground, climb,
// survey lines joined by half-circle turns, return, descent, on the ground again.
#include <kestrivon/simflight/scenario.hpp>

#include <array>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace kestrivon::simflight {

using Enu = std::array<double, 3>;

struct FlightState {
  Enu position{};  // antenna, metres from the take-off ground point
  Enu velocity{};  // metres per second
  double heading = 0.0;  // radians clockwise from north
  double bank = 0.0;     // radians, positive with the right side down
};

class FlightPath {
 public:
  // Plans as many survey lines as fit into the scenario's duration.
  static std::expected<FlightPath, std::string> plan(const Scenario& scenario);

  // The state `t` seconds after the first rover epoch.
  FlightState at(double t) const;

  // Start and end times of the survey lines.
  std::vector<std::pair<double, double>> survey_lines() const;

  static constexpr double kAntennaOnGround = 0.35;  // antenna above the ground while landed

 private:
  enum class Kind { Hold, Straight, Arc };
  struct Segment {
    Kind kind = Kind::Hold;
    double t0 = 0.0, t1 = 0.0;
    Enu p0{}, p1{};  // Hold: p0; Straight: p0 to p1
    Enu centre{};    // Arc: centre, radius, start azimuth, signed sweep (radians)
    double radius = 0.0, azimuth0 = 0.0, sweep = 0.0;
    double heading = 0.0;  // Hold and vertical Straight
    bool survey_line = false;
  };

  void add_hold(double seconds, const Enu& at, double heading);
  void add_straight(const Enu& to, double speed, double heading_if_vertical, bool survey_line = false);
  void add_arc(const Enu& centre, double radius, double azimuth0, double sweep, double speed);
  double end_time() const { return segments_.empty() ? 0.0 : segments_.back().t1; }
  Enu end_point() const;

  std::vector<Segment> segments_;
  double speed_ = 0.0;
};

}  // namespace kestrivon::simflight
