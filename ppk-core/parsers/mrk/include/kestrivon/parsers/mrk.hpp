#pragma once
// DJI camera-event files (Timestamp.MRK): one line per photo with the GPS time of the exposure, the
// antenna offset and the drone's own position. Two line layouts are read: DJI's tab-separated fields
// with suffixes (",Lat", ",N", "Q"...) and a white-space separated layout of at least 13 columns.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrivon::parsers {

struct AntennaOffset {
  double north = 0.0;  // metres
  double east = 0.0;
  double vertical = 0.0;
};

struct EcefPosition {
  double ecef_x = 0.0;  // metres
  double ecef_y = 0.0;
  double ecef_z = 0.0;
};

// One camera event as written in the file.
struct MrkEvent {
  std::uint32_t index = 0;
  std::uint32_t gps_week = 0;
  double gps_tow = 0.0;  // seconds of the GPS week (GPS time)
  double latitude = 0.0;  // degrees
  double longitude = 0.0;
  double height = 0.0;  // ellipsoidal, metres
  double std_n = 0.0;  // metres; 0.0 where the file gives none
  double std_e = 0.0;
  double std_d = 0.0;
  std::optional<AntennaOffset> antenna_offset;  // DJI layout only; the file gives millimetres
  std::optional<std::string> filename;  // column layout only
  std::optional<std::uint32_t> satellites;
  std::optional<EcefPosition> ecef;  // column layout only
};

enum class MrkFormat { DjiTab, Columns };

enum class DjiModel {
  Phantom4Rtk,
  Matrice300Rtk,
  Matrice350Rtk,
  Matrice400,
  Matrice4,
  Mavic3Enterprise,
  Mavic3Multispectral,
  ZenmuseL2,
  ZenmuseL3,
  OtherModel,
};

std::string_view model_display_name(DjiModel model);
// The model a "camera model name" header value names; OtherModel when absent or unknown.
DjiModel model_from_camera_name(const std::optional<std::string>& camera_model_name);

struct LeverArm {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

struct MrkFile {
  std::vector<MrkEvent> events;  // in file order; never empty
  DjiModel model = DjiModel::OtherModel;
  std::optional<std::string> camera_model_name;
  std::optional<std::string> firmware_version;
  std::optional<std::string> file_version;
  std::optional<std::string> gps_datum;
  std::optional<LeverArm> lever_arm;  // as written, no unit conversion
};

enum class MrkErrorKind { Read, Line, Empty };

struct MrkError {
  MrkErrorKind kind = MrkErrorKind::Empty;
  std::uint64_t line = 0;  // Line: physical line number counted from 1
  std::string message;  // Read: the system's error text; Line: what does not read on that line

  static MrkError read(std::string system_error) { return {MrkErrorKind::Read, 0, std::move(system_error)}; }
  static MrkError at_line(std::uint64_t line, std::string message) {
    return {MrkErrorKind::Line, line, std::move(message)};
  }
  static MrkError empty() { return {MrkErrorKind::Empty, 0, {}}; }
  bool operator==(const MrkError&) const = default;
};

// "Failed to read MRK file: ...", "Failed to parse line N: ..." or "Empty MRK file".
std::string fmt_mrk_error(const MrkError& error);

// A camera-event file holds one line of about 200 bytes per photo; 64 MiB is some 300,000 photos,
// far beyond any flight. A larger file is not read.
inline constexpr std::uint64_t kMaxMrkFileBytes = std::uint64_t{64} << 20;

// Reads the whole file (it must be a regular file of at most kMaxMrkFileBytes, valid UTF-8) and
// parses it.
std::expected<MrkFile, MrkError> parse_mrk_file(const std::filesystem::path& path);
// Parses a text already read; keeps only the events.
std::expected<std::vector<MrkEvent>, MrkError> parse_mrk_text(std::string_view text);
// The parser both entry points share. All or nothing: the first bad data line ends it.
std::expected<MrkFile, MrkError> parse_mrk_core(std::string_view text);

// A number with an optional suffix after a last ",": "    -12,N" gives -12 for the suffix "N", and a
// bare "14" gives 14; "14,n" and "1,5,N" give nothing.
std::optional<double> parse_suffixed_field(std::string_view field, std::string_view suffix);
// The same with the suffix "Q" and an unsigned integer.
std::optional<std::uint32_t> parse_suffixed_count(std::string_view field);

}  // namespace kestrivon::parsers
