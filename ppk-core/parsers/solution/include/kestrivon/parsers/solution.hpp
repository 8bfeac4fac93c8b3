#pragma once
// RTKLIB's solution file (solution.pos) read back into epochs: one line per epoch with the time,
// latitude, longitude, ellipsoidal height, quality flag, satellite count and standard deviations.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrivon::parsers {

// Declaration order; the interpolation ranks qualities differently (see quality_rank).
enum class SolutionQuality : std::uint8_t { Fix, Float, Single, DGPS, None };

// "Fix", "Float", "Single", "DGPS", "None".
std::string_view quality_text(SolutionQuality quality);

struct SolutionEpoch {
  std::uint32_t week = 0;  // GPS week
  double tow = 0.0;        // seconds of the GPS week
  double latitude = 0.0;   // degrees, WGS-84, as written
  double longitude = 0.0;  // degrees
  double height = 0.0;     // ellipsoidal metres
  SolutionQuality quality = SolutionQuality::None;
  std::uint8_t ns = 0;  // satellites
  double sdn = 0.0;     // standard deviations north, east, up, metres
  double sde = 0.0;
  double sdu = 0.0;
  double x = 0.0;  // ECEF metres, from latitude, longitude and height
  double y = 0.0;
  double z = 0.0;
};

struct SolutionError {
  enum class Kind : std::uint8_t { Io, Format };
  Kind kind = Kind::Io;
  std::uint64_t line = 0;  // Format: physical line, counted from 1
  std::string message;     // Io: the read error; Format: "invalid latitude" and the like
};

// "Failed to read solution file: {}" or "Invalid solution format at line {}: {}".
std::string error_text(const SolutionError& error);

// The epochs in file order (neither sorted nor deduplicated). Lines that are blank, comments ("%"),
// shorter than ten fields or whose time does not read are skipped; an unreadable position fails.
std::expected<std::vector<SolutionEpoch>, SolutionError> parse_solution(std::string_view text);

// The file read whole as UTF-8 text, then parse_solution.
std::expected<std::vector<SolutionEpoch>, SolutionError> read_solution_file(const std::filesystem::path& path);

}  // namespace kestrivon::parsers
