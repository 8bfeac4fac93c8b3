#include <kestrivon/processing/interpolation.hpp>
#include <kestrivon/processing/result.hpp>

namespace kestrivon::processing {

std::string_view position_source_text(PositionSource source) {
  switch (source) {
    case PositionSource::manual: return "manual";
    case PositionSource::rinex_header: return "rinex_header";
    case PositionSource::averaged: return "averaged";
    case PositionSource::none: break;
  }
  return "none";
}

PpkStatistics build_statistics(std::span<const parsers::SolutionEpoch> epochs,
                               std::span<const CameraPosEntry> camera_positions) {
  PpkStatistics statistics;
  statistics.total_epochs = static_cast<std::uint32_t>(epochs.size());
  for (const auto& epoch : epochs) {
    switch (epoch.quality) {
      case SolutionQuality::Fix: ++statistics.fix_count; break;
      case SolutionQuality::Float: ++statistics.float_count; break;
      case SolutionQuality::Single: ++statistics.single_count; break;
      case SolutionQuality::DGPS:
      case SolutionQuality::None: break;
    }
  }
  if (statistics.total_epochs > 0) {
    statistics.fix_rate = static_cast<double>(statistics.fix_count) / static_cast<double>(statistics.total_epochs) * 100.0;
  }
  statistics.camera_count = static_cast<std::uint32_t>(camera_positions.size());
  return statistics;
}

BaseInfo base_info_from_header(const BaseHeaderInfo& header) {
  const auto geodetic = [](const std::optional<Ecef>& position) -> std::optional<Geodetic> {
    if (!position) return std::nullopt;
    return ecef_to_geodetic(position->x, position->y, position->z);
  };
  BaseInfo base;
  base.position = geodetic(header.position);
  base.header_position = geodetic(header.header_position);
  base.position_source = position_source_text(header.position_source);
  base.antenna_source = position_source_text(header.antenna_source);
  base.antenna_height = header.antenna_delta.up;
  return base;
}

nlohmann::ordered_json to_json(const PpkStatistics& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["total_epochs"] = s.total_epochs;
  out["fix_count"] = s.fix_count;
  out["float_count"] = s.float_count;
  out["single_count"] = s.single_count;
  out["fix_rate"] = json_number(s.fix_rate);
  out["rms_horizontal"] = json_number(s.rms_horizontal);
  out["rms_vertical"] = json_number(s.rms_vertical);
  out["camera_count"] = s.camera_count;
  return out;
}

nlohmann::ordered_json to_json(const BaseInfo& base) {
  const auto part = [](const std::optional<Geodetic>& position, double Geodetic::*field) {
    return position ? json_number(position.value().*field) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["latitude"] = part(base.position, &Geodetic::latitude);
  out["longitude"] = part(base.position, &Geodetic::longitude);
  out["height"] = part(base.position, &Geodetic::height);
  out["position_source"] = base.position_source;
  out["antenna_height"] = json_number(base.antenna_height);
  out["antenna_source"] = base.antenna_source;
  out["header_latitude"] = part(base.header_position, &Geodetic::latitude);
  out["header_longitude"] = part(base.header_position, &Geodetic::longitude);
  out["header_height"] = part(base.header_position, &Geodetic::height);
  return out;
}

nlohmann::ordered_json to_json(const PpkResult& result) {
  nlohmann::ordered_json positions = nlohmann::ordered_json::array();
  for (const CameraPosEntry& entry : result.camera_positions) positions.push_back(to_json(entry));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["camera_positions"] = std::move(positions);
  out["statistics"] = to_json(result.statistics);
  out["base"] = to_json(result.base);
  return out;
}

nlohmann::ordered_json to_json(const PpkProgress& progress) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["stage"] = progress.stage;
  out["percent"] = json_number(static_cast<double>(progress.percent));
  out["message"] = progress.message;
  return out;
}

void emit_ppk_progress(const EventEmitter& emit, std::string_view stage, float percent, std::string_view message) {
  if (!emit) return;
  const PpkProgress progress{std::string(stage), percent, std::string(message)};
  try {
    emit("ppk:progress", to_json(progress));
  } catch (...) {
    // An event that cannot be delivered is lost; the run goes on.
  }
}

}  // namespace kestrivon::processing
