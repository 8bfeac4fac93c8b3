#pragma once
// The run request as the front end sends it, and the processing options of one run built from it.
#include <kestrivon/json/read.hpp>
#include <kestrivon/processing/base_station.hpp>
#include <kestrivon/processing/wgs84.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kestrivon::processing {

struct PpkRequest {
  std::string rover_obs;
  std::string base_obs;
  std::vector<std::string> nav_files;  // the user's order, repeats kept
  std::string mrk_file;
  std::optional<double> elevation_mask;                       // degrees
  std::optional<std::string> frequency_mode;                  // "L1", "L1L2", "L1L2L5"
  std::optional<std::string> filter_type;                     // "forward", "backward", "combined"
  std::optional<std::vector<std::string>> satellite_systems;  // "G", "R", "E", "C"
  std::optional<std::string> glonass_ar;                      // "off", "on", "autocal", "fixhold"
  std::optional<BaseStation> base_station;
};

// An object with the ten keys (the first four required, the others absent or null for "none") or an
// array of exactly ten elements in that order. Errors are the JSON reader's standard texts.
json::Read<PpkRequest> read_ppk_request(const json::Value& value);

enum class GnssSystem : std::uint8_t { Gps = 0, Glonass = 1, Galileo = 2, BeiDou = 3, Qzss = 4, NavIc = 5 };
enum class FrequencyMode : std::uint8_t { L1 = 0, L1L2 = 1, L1L2L5 = 2 };
enum class FilterType : std::uint8_t { Forward = 0, Backward = 1, Combined = 2 };
enum class GlonassArMode : std::uint8_t { Off = 0, On = 1, Autocal = 2, FixAndHold = 3 };

// An antenna offset in the local frame, metres.
struct AntennaDelta {
  double east = 0.0;
  double north = 0.0;
  double up = 0.0;
};

struct ProcessingOptions {
  std::optional<Ecef> base_position;  // only from a manual base station
  std::vector<GnssSystem> systems;    // never empty after a successful mapping
  double elevation_mask = 15.0;       // degrees
  AntennaDelta base_antenna_delta;    // (0, 0, antenna height) with a manual base
  std::uint8_t positioning_mode = 0;  // kinematic
  FrequencyMode frequency_mode = FrequencyMode::L1L2;
  FilterType filter_type = FilterType::Combined;
  GlonassArMode glonass_ar = GlonassArMode::FixAndHold;
};

ProcessingOptions default_processing_options();

// The engine's GLONASS ambiguity mode for `mode`: off 0, on 1, auto-calibration 2. This engine has no
// GLONASS fix-and-hold of its own (3 is no value it knows): under the run's fix-and-hold it holds the
// fixed GLONASS ambiguities with all the others, which is what "on" does, so fix-and-hold runs as 1.
int engine_glonass_ar_mode(GlonassArMode mode);

// "G", "R", "E", "C" in the given order, repeats kept; every other text is skipped.
std::vector<GnssSystem> system_letters_to_codes(const std::vector<std::string>& letters);

// The defaults with the request's choices applied, or one Russian failure text.
std::expected<ProcessingOptions, std::string> processing_options_from_request(const PpkRequest& request);

}  // namespace kestrivon::processing
