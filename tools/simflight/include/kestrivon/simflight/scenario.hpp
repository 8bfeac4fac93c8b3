#pragma once
// What one simulated flight looks like: the place, the time, the flight plan, the receivers and the
// faults to put into the files. Every field has a default, so an empty scenario is a clean
// 15-minute 5 Hz four-constellation flight with a 2 km baseline.
#include <kestrivon/json/value.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace kestrivon::simflight {

// A cycle slip put into the rover's carrier phase from `time` (seconds after the first rover
// epoch) on: `satellite` is a satellite id such as "G05", or a system letter ("G") for the highest
// satellite of that system at that moment. `flagged` sets the loss-of-lock indicator.
struct CycleSlip {
  double time = 0.0;
  std::string satellite = "G";
  std::array<int, 2> cycles{9, 7};
  bool flagged = false;
};

// From `time` (seconds after the first rover epoch) on, the rover logs `rate` epochs per second, on
// the whole multiples of its new step.
struct RateChange {
  double time = 0.0;
  double rate = 1.0;
};

enum class MrkLayout { DjiTab, Columns };

struct Scenario {
  std::uint64_t seed = 1;
  std::string date = "2012-10-31";  // GPS calendar date of the flight
  std::string start = "09:00:00";   // GPS time of day of the first rover epoch
  double duration = 900.0;          // seconds the rover records
  double rate = 5.0;                // rover epochs per second
  std::vector<RateChange> rate_changes;  // later rover rates, in time order
  double base_rate = 0.0;           // base epochs per second; 0: the rover's rate
  std::string systems = "GREC";     // constellations observed: G, R, E, C

  double latitude = 55.70;  // take-off point, degrees
  double longitude = 37.50;
  double ground_height = 180.0;  // ellipsoidal height of the ground at take-off, metres
  double ground_time = 60.0;     // seconds on the ground before take-off

  double height = 100.0;  // flight height above the take-off point, metres
  double speed = 10.0;    // metres per second on the lines and in the turns
  double line_spacing = 60.0;
  double line_length = 400.0;
  double line_azimuth = 30.0;  // degrees from north
  double photo_interval = 2.0;  // seconds between photos on a line
  // Camera relative to the antenna in the drone's frame: forward, right, down (metres).
  std::array<double, 3> camera_offset{0.030, -0.015, 0.185};

  double baseline = 2000.0;  // metres from the take-off point to the base
  double baseline_azimuth = 225.0;
  std::array<double, 3> base_antenna{1.5, 0.0, 0.0};   // ANTENNA: DELTA H/E/N of the base
  std::array<double, 3> rover_antenna{0.0, 0.0, 0.0};  // ANTENNA: DELTA H/E/N of the rover
  bool base_header_position = true;  // false: APPROX POSITION XYZ of the base is 0 0 0
  bool base_doppler = true;
  bool rover_doppler = true;
  int base_day_offset = 0;        // base observed this many days after the flight
  double base_stops_early = 0.0;  // seconds before the rover's end that the base stops

  int nav_day_offset = 0;      // navigation file of another day
  std::string nav_systems;     // constellations in the navigation file; empty: `systems`

  std::vector<CycleSlip> slips;
  bool turn_losses = false;  // the banked drone loses low satellites in the turns
  // Share of the rover's epochs left out of its file at random (drawn from the seed; never the first
  // or the last): the receiver still tracks through them, the logger just lost them.
  double missing_epochs = 0.0;

  double humidity = 0.5;      // relative humidity of the wet troposphere
  double code_noise = 0.3;    // zenith standard deviation of the pseudoranges, metres
  double phase_noise = 0.002; // zenith standard deviation of the carrier phases, metres

  MrkLayout mrk_layout = MrkLayout::DjiTab;
};

// Reads a scenario from a JSON object; absent keys keep their defaults, unknown keys are errors.
std::expected<Scenario, std::string> read_scenario(const json::Value& value);

}  // namespace kestrivon::simflight
