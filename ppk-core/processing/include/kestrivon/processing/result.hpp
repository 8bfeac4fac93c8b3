#pragma once
// What a run reports: its progress events ("ppk:progress") and its result (camera positions,
// statistics over the trajectory, and where the base position and antenna height came from).
#include <kestrivon/parsers/solution.hpp>
#include <kestrivon/processing/base_header.hpp>
#include <kestrivon/processing/camera_positions.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrivon::processing {

struct PpkStatistics {
  std::uint32_t total_epochs = 0;
  std::uint32_t fix_count = 0;
  std::uint32_t float_count = 0;
  std::uint32_t single_count = 0;
  double fix_rate = 0.0;  // percent of epochs with quality Fix, unrounded
  double rms_horizontal = 0.0;
  double rms_vertical = 0.0;
  std::uint32_t camera_count = 0;
};

struct BaseInfo {
  std::optional<Geodetic> position;  // null when RTKLIB averages the base's solutions
  std::string position_source;       // "manual", "rinex_header" or "averaged"
  double antenna_height = 0.0;       // the up component of the chosen antenna offset
  std::string antenna_source;        // "manual", "rinex_header" or "none"
  std::optional<Geodetic> header_position;  // the base file's valid header position
};

struct PpkResult {
  std::vector<CameraPosEntry> camera_positions;
  PpkStatistics statistics;
  BaseInfo base;
};

struct PpkProgress {
  std::string stage;  // "validate", "parse", "rtklib", "interpolation", "done"
  float percent = 0.0f;
  std::string message;
};

std::string_view position_source_text(PositionSource source);

// Counts the trajectory's epochs by quality; DGPS and None count in the total only.
PpkStatistics build_statistics(std::span<const parsers::SolutionEpoch> epochs,
                               std::span<const CameraPosEntry> camera_positions);

// The base as the result describes it, from the base header reading of the run.
BaseInfo base_info_from_header(const BaseHeaderInfo& header);

// Keys in declaration order; absent or non-finite numbers as null.
nlohmann::ordered_json to_json(const PpkStatistics& statistics);
nlohmann::ordered_json to_json(const BaseInfo& base);
nlohmann::ordered_json to_json(const PpkResult& result);
nlohmann::ordered_json to_json(const PpkProgress& progress);

// The compact JSON text of to_json(result), written straight from the result without building the
// tree (a flight holds tens of thousands of photos): the same bytes as the tree's compact dump with
// invalid UTF-8 replaced by U+FFFD.
std::string to_json_text(const PpkResult& result);

// Hands an application-wide event to whoever shows it (the desktop layer supplies it).
using EventEmitter = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

// Emits "ppk:progress" with a PpkProgress. A failed emission is ignored: progress never fails a run.
void emit_ppk_progress(const EventEmitter& emit, std::string_view stage, float percent, std::string_view message);

}  // namespace kestrivon::processing
