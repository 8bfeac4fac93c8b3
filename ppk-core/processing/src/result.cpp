/*
 * Builds a run's output: statistics counted from the solution epochs, base information converted
 * from ECEF to geodetic, and its JSON. The to_json overloads build ordered_json trees.
 * to_json_text writes the same layout straight into a string for the camera positions, which grow
 * with the photo count. It does this through JsonTextWriter, which copies the compact dump's
 * format. The two small objects are still written through their trees. emit_ppk_progress sends
 * progress events and drops any that fail.
 */
#include <kestrivon/processing/interpolation.hpp>
#include <kestrivon/processing/result.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace kestrivon::processing {

std::string_view position_source_text(PositionSource source) {
  switch (source) {
    case PositionSource::manual: return "manual";
    case PositionSource::rinex_header: return "rinex_header";
    case PositionSource::averaged: return "averaged";
    // none, like any value outside the enumerators, leaves the switch and gets "none".
    case PositionSource::none: break;
  }
  return "none";
}

PpkStatistics build_statistics(std::span<const parsers::SolutionEpoch> epochs,
                               std::span<const CameraPosEntry> camera_positions) {
  PpkStatistics statistics;
  // The total includes DGPS and None epochs, so fix_rate is taken over all epochs: 80 Fix, 15
  // Float and 5 None give 80.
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
  // With no epochs, fix_rate keeps its default instead of dividing by zero.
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
  // antenna_height takes only the up component of the antenna delta.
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
    // A missing position writes null for each of its latitude, longitude and height.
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

namespace {

// Appends JSON text exactly as nlohmann's compact dump writes it (invalid UTF-8 replaced).
class JsonTextWriter {
 public:
  // out_ is a reference, so the writer must not outlive the string it appends to.
  explicit JsonTextWriter(std::string& out) : out_(out) {}

  // Brackets, braces and commas.
  void raw(std::string_view text) { out_ += text; }

  // `"key":`; keys are our own ASCII names.
  void key(std::string_view name) {
    out_ += '"';
    out_ += name;
    out_ += "\":";
  }

  void number(double value) {
    // JSON has no NaN or infinity, so these are written as null.
    if (!std::isfinite(value)) {
      out_ += "null";
      return;
    }
    // The dump's own shortest form ("75.0", "1e-05", "-0.0"), so the text matches it byte for byte.
    char buffer[64];
    // nlohmann::detail::to_chars returns the end of what it wrote, which sets the length appended.
    out_.append(buffer, nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value));
  }

  void number(const std::optional<double>& value) {
    if (value) {
      number(*value);
    } else {
      out_ += "null";
    }
  }

  void number(std::uint32_t value) {
    char buffer[16];
    // A uint32 has at most 10 digits, so 16 bytes always hold it; .ptr marks the end of the
    // digits.
    out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
  }

  // Printable ASCII without quotes or backslashes goes as it is; anything else (escapes, non-ASCII,
  // invalid UTF-8) is written by the dump itself.
  void string(std::string_view text) {
    // Control characters, DEL, quotes and backslashes, and every byte of 0x80 or above, make the
    // text not plain.
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
    if (plain) {
      out_ += '"';
      out_ += text;
      out_ += '"';
      return;
    }
    // Compact dump with ensure_ascii off, so UTF-8 stays as it is; with replace, invalid UTF-8
    // becomes U+FFFD instead of throwing.
    out_ += nlohmann::ordered_json(std::string(text)).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }

  void tree(const nlohmann::ordered_json& value) {
    out_ += value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }

 private:
  std::string& out_;
};

void write_camera_position(JsonTextWriter& w, const CameraPosEntry& e) {
  w.raw("{");
  w.key("index");
  w.number(e.index);
  w.raw(",");
  w.key("filename");
  w.string(e.filename);
  // The array order sets the key order in the output, after index and filename.
  const std::pair<std::string_view, double> located[] = {{"latitude", e.latitude}, {"longitude", e.longitude},
                                                         {"height", e.height},     {"std_n", e.std_n},
                                                         {"std_e", e.std_e},       {"std_d", e.std_d}};
  for (const auto& [name, value] : located) {
    w.raw(",");
    w.key(name);
    w.number(value);
  }
  w.raw(",");
  w.key("fix_quality");
  w.string(e.fix_quality);
  // Pointers avoid copying the optionals; a missing angle is written as null through
  // number(optional).
  const std::pair<std::string_view, const std::optional<double>*> attitude[] = {
      {"yaw", &e.yaw}, {"pitch", &e.pitch}, {"roll", &e.roll}};
  for (const auto& [name, value] : attitude) {
    w.raw(",");
    w.key(name);
    w.number(*value);
  }
  w.raw("}");
}

}  // namespace

std::string to_json_text(const PpkResult& result) {
  std::string out;
  // About 250 bytes a photo.
  out.reserve(256 + result.camera_positions.size() * 256);
  JsonTextWriter w(out);
  w.raw("{");
  w.key("camera_positions");
  w.raw("[");
  // A comma goes before every entry but the first; no photos give "[]".
  for (std::size_t i = 0; i < result.camera_positions.size(); ++i) {
    if (i > 0) w.raw(",");
    write_camera_position(w, result.camera_positions[i]);
  }
  w.raw("],");
  // The two small objects go through the tree: one each per run.
  w.key("statistics");
  w.tree(to_json(result.statistics));
  w.raw(",");
  w.key("base");
  w.tree(to_json(result.base));
  w.raw("}");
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
  // Without an emitter, nothing is built or sent.
  if (!emit) return;
  const PpkProgress progress{std::string(stage), percent, std::string(message)};
  try {
    // Any exception from the emitter or from building the JSON is caught below, so progress
    // reporting can never end a run.
    emit("ppk:progress", to_json(progress));
  } catch (...) {
    // An event that cannot be delivered is lost; the run goes on.
  }
}

}  // namespace kestrivon::processing
