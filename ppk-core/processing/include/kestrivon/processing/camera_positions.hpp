#pragma once
// One position per camera event: the antenna interpolated on the trajectory at the exposure, moved by
// the antenna offset recorded for it, as latitude, longitude and ellipsoidal height.
#include <kestrivon/json/read.hpp>
#include <kestrivon/parsers/mrk.hpp>
#include <kestrivon/parsers/solution.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrivon::processing {

struct CameraSolution {
  std::string filename;
  double latitude = 0.0;  // degrees
  double longitude = 0.0;
  double height = 0.0;  // ellipsoidal metres
  double std_n = 0.0;   // metres
  double std_e = 0.0;
  double std_d = 0.0;
  double tow = 0.0;  // the event's seconds of week
  std::uint32_t week = 0;
  parsers::SolutionQuality quality = parsers::SolutionQuality::None;  // None: no solution at the event
};

// One photo's position as the front end shows it and sends it back for the export.
struct CameraPosEntry {
  std::uint32_t index = 0;  // 1-based position in the list
  std::string filename;
  double latitude = 0.0;
  double longitude = 0.0;
  double height = 0.0;
  double std_n = 0.0;
  double std_e = 0.0;
  double std_d = 0.0;
  std::string fix_quality;  // "Fix", "Float", "Single", "DGPS" or "None"
  std::optional<double> yaw;
  std::optional<double> pitch;
  std::optional<double> roll;

  bool operator==(const CameraPosEntry&) const = default;
};

// One solution per camera event, in event order. The trajectory is put in time order first (a
// backward-only solution arrives latest first), and events are matched to it by GPS week and seconds
// of week together. An event outside the trajectory (of another week too), or in a gap that is
// not bridged (interpolation.hpp), keeps its own position with quality None; any other gets the
// interpolated antenna position moved by the event's antenna offset (north, east, vertical downward),
// with the deviations of the interpolation. Events without a file name are named IMG_0001...
// by their position in the list.
std::vector<CameraSolution> interpolate_camera_positions(std::span<const parsers::MrkEvent> events,
                                                         std::span<const parsers::SolutionEpoch> epochs);

std::vector<CameraPosEntry> build_camera_pos_entries(std::span<const CameraSolution> solutions);

// The twelve keys in declaration order; absent attitude and non-finite numbers as null.
nlohmann::ordered_json to_json(const CameraPosEntry& entry);
// An object (keys in any order, attitude optional) or an array of 9 to 12 values in key order.
json::Read<CameraPosEntry> read_camera_pos_entry(const json::Value& value);

// A number as JSON: the shortest form that reads back the same, null when not finite.
nlohmann::ordered_json json_number(double value);

}  // namespace kestrivon::processing
