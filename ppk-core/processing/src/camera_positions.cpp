/*
 * Places each camera event on the processed trajectory and prepares the results for the camera
 * position list. interpolate_camera_positions looks up every event's time in the epochs, converts
 * the hit to latitude, longitude and height, shifts it by the event's antenna offset and keeps the
 * trajectory's σ and quality. An event the trajectory cannot serve keeps its own recorded values
 * with quality None. build_camera_pos_entries numbers the results from 1 with their quality as
 * text, and to_json and read_camera_pos_entry write and read one entry, with non-finite numbers
 * written as JSON null.
 */
#include <kestrivon/processing/camera_positions.hpp>
#include <kestrivon/processing/interpolation.hpp>
#include <kestrivon/processing/wgs84.hpp>

#include <algorithm>
#include <cmath>

namespace kestrivon::processing {

namespace {

// "IMG_" and the 1-based position, at least four digits.
std::string numbered_photo_name(std::size_t position) {
  // Pads only up to four digits: position 7 gives IMG_0007, position 12345 gives IMG_12345.
  std::string digits = std::to_string(position);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return "IMG_" + digits;
}

}  // namespace

std::vector<CameraSolution> interpolate_camera_positions(std::span<const parsers::MrkEvent> events,
                                                         std::span<const parsers::SolutionEpoch> epochs) {
  // Matched by the whole GPS time: a camera event of another week falls outside the trajectory.
  const std::vector<SolutionEpoch> ordered = in_time_order(epochs);
  // The first epoch's week is the reference that every event time is passed with; it is 0 when
  // there are no epochs.
  const std::uint32_t first_week = ordered.empty() ? 0 : ordered.front().week;

  std::vector<CameraSolution> solutions;
  solutions.reserve(events.size());
  for (std::size_t k = 0; k < events.size(); ++k) {
    const parsers::MrkEvent& event = events[k];
    CameraSolution camera;
    // Events without a file name are named by their 1-based place in the event list, so the first
    // becomes IMG_0001.
    camera.filename = event.filename ? *event.filename : numbered_photo_name(k + 1);
    camera.tow = event.gps_tow;
    camera.week = event.gps_week;
    const auto fix = interpolate_solution(ordered, seconds_on_time_line(first_week, event.gps_week, event.gps_tow));
    // Without an interpolated solution the event's own recorded position and σ are passed on
    // unchanged, marked with quality None.
    if (!fix) {
      camera.latitude = event.latitude;
      camera.longitude = event.longitude;
      camera.height = event.height;
      camera.std_n = event.std_n;
      camera.std_e = event.std_e;
      camera.std_d = event.std_d;
      camera.quality = SolutionQuality::None;
      solutions.push_back(std::move(camera));
      continue;
    }
    Geodetic position = ecef_to_geodetic(fix->x, fix->y, fix->z);
    if (const auto& offset = event.antenna_offset) {
      // The offset is turned into ECEF in the local frame at the interpolated point and added
      // there, and the sum is converted back, so the shift follows the ellipsoid instead of adding
      // metres to degrees.
      const Ecef d = ned_offset_to_ecef(position.latitude, position.longitude, offset->north, offset->east, offset->vertical);
      position = ecef_to_geodetic(fix->x + d.x, fix->y + d.y, fix->z + d.z);
    }
    camera.latitude = position.latitude;
    camera.longitude = position.longitude;
    camera.height = position.height;
    camera.std_n = fix->sdn;
    camera.std_e = fix->sde;
    // The up σ serves as the down σ, since a standard deviation does not depend on the sign of its
    // axis.
    camera.std_d = fix->sdu;
    camera.quality = fix->quality;
    solutions.push_back(std::move(camera));
  }
  return solutions;
}

std::vector<CameraPosEntry> build_camera_pos_entries(std::span<const CameraSolution> solutions) {
  std::vector<CameraPosEntry> entries;
  entries.reserve(solutions.size());
  std::uint32_t index = 0;
  for (const CameraSolution& s : solutions) {
    // Indices count from 1 in the order of the solutions; no attitude is known here, so yaw, pitch
    // and roll stay empty.
    entries.push_back({++index, s.filename, s.latitude, s.longitude, s.height, s.std_n, s.std_e, s.std_d,
                       std::string(parsers::quality_text(s.quality)), std::nullopt, std::nullopt, std::nullopt});
  }
  return entries;
}

nlohmann::ordered_json json_number(double value) {
  // JSON has no number for NaN or infinity, so these are written as null.
  if (!std::isfinite(value)) return nullptr;
  return value;
}

namespace {

nlohmann::ordered_json json_number(const std::optional<double>& value) {
  // An absent value is written as null, the same as a non-finite one.
  return value ? processing::json_number(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json to_json(const CameraPosEntry& e) {
  // ordered_json keeps insertion order, so the keys appear in the order they are set below.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["index"] = e.index;
  out["filename"] = e.filename;
  out["latitude"] = json_number(e.latitude);
  out["longitude"] = json_number(e.longitude);
  out["height"] = json_number(e.height);
  out["std_n"] = json_number(e.std_n);
  out["std_e"] = json_number(e.std_e);
  out["std_d"] = json_number(e.std_d);
  out["fix_quality"] = e.fix_quality;
  out["yaw"] = json_number(e.yaw);
  out["pitch"] = json_number(e.pitch);
  out["roll"] = json_number(e.roll);
  return out;
}

json::Read<CameraPosEntry> read_camera_pos_entry(const json::Value& value) {
  static constexpr std::string_view kFields[] = {"index", "filename", "latitude", "longitude", "height", "std_n",
                                                 "std_e", "std_d",    "fix_quality", "yaw",   "pitch",  "roll"};
  static constexpr std::string_view kRequired[] = {"index", "filename", "latitude", "longitude", "height",
                                                   "std_n", "std_e",    "std_d",    "fix_quality"};
  // All fields but yaw, pitch and roll are required; m follows kFields, so m[2] to m[7] are the
  // six numbers and m[8] the quality.
  auto members = json::read_record(value, "CameraPosEntry", kFields, kRequired, std::size(kRequired));
  if (!members) return std::unexpected(std::move(members.error()));
  const auto& m = *members;
  CameraPosEntry entry;
  auto index = json::read_u32(*m[0]);
  if (!index) return std::unexpected(std::move(index.error()));
  entry.index = *index;
  auto filename = json::read_string(*m[1]);
  if (!filename) return std::unexpected(std::move(filename.error()));
  entry.filename = std::move(*filename);
  double* const numbers[] = {&entry.latitude, &entry.longitude, &entry.height, &entry.std_n, &entry.std_e, &entry.std_d};
  for (std::size_t k = 0; k < std::size(numbers); ++k) {
    auto number = json::read_f64(*m[2 + k]);
    if (!number) return std::unexpected(std::move(number.error()));
    *numbers[k] = *number;
  }
  auto quality = json::read_string(*m[8]);
  if (!quality) return std::unexpected(std::move(quality.error()));
  entry.fix_quality = std::move(*quality);
  std::optional<double>* const attitude[] = {&entry.yaw, &entry.pitch, &entry.roll};
  for (std::size_t k = 0; k < std::size(attitude); ++k) {
    // The member pointer itself, which may be null for an absent angle, is handed to
    // read_optional.
    auto angle = json::read_optional(m[9 + k], json::read_f64);
    if (!angle) return std::unexpected(std::move(angle.error()));
    *attitude[k] = *angle;
  }
  return entry;
}

}  // namespace kestrivon::processing
