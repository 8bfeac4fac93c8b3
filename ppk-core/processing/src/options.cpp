/*
 * Reads a processing request from JSON and turns it into engine options. read_ppk_request looks up
 * the members by the index of their name in kFields and reads them in that order. take makes the
 * chain stop at the first failure and keeps that failure's error. processing_options_from_request
 * starts from the defaults and overrides only the fields the request carries. Unrecognised strings
 * fall back to a fixed choice instead of failing.
 */
#include <kestrivon/processing/options.hpp>

namespace kestrivon::processing {

namespace {

// take moves a successful read into target, or the error into error. Its bool result lets the
// reads be chained with &&, so later fields are not read after a failure.
template <class T>
bool take(json::Read<T> read, T& target, std::string& error) {
  if (!read) {
    error = std::move(read.error());
    return false;
  }
  target = std::move(*read);
  return true;
}

}  // namespace

json::Read<PpkRequest> read_ppk_request(const json::Value& value) {
  static constexpr std::string_view kFields[] = {"rover_obs",      "base_obs",       "nav_files",   "mrk_file",
                                                 "elevation_mask", "frequency_mode", "filter_type", "satellite_systems",
                                                 "glonass_ar",     "base_station"};
  static constexpr std::string_view kRequired[] = {"rover_obs", "base_obs", "nav_files", "mrk_file"};
  auto members = json::read_record(value, "PpkRequest", kFields, kRequired);
  if (!members) return std::unexpected(std::move(members.error()));
  // m[i] is the member named by kFields[i]. The four listed in kRequired are dereferenced
  // directly; the others go to read_optional as they are.
  const auto& m = *members;
  PpkRequest request;
  std::string error;
  const bool read = take(json::read_string(*m[0]), request.rover_obs, error) &&
                    take(json::read_string(*m[1]), request.base_obs, error) &&
                    take(json::read_string_list(*m[2]), request.nav_files, error) &&
                    take(json::read_string(*m[3]), request.mrk_file, error) &&
                    take(json::read_optional(m[4], json::read_f64), request.elevation_mask, error) &&
                    take(json::read_optional(m[5], json::read_string), request.frequency_mode, error) &&
                    take(json::read_optional(m[6], json::read_string), request.filter_type, error) &&
                    take(json::read_optional(m[7], json::read_string_list), request.satellite_systems, error) &&
                    take(json::read_optional(m[8], json::read_string), request.glonass_ar, error) &&
                    take(json::read_optional(m[9], read_base_station), request.base_station, error);
  if (!read) return std::unexpected(std::move(error));
  return request;
}

ProcessingOptions default_processing_options() {
  ProcessingOptions options;
  // Every other option keeps the default of ProcessingOptions itself.
  options.systems = {GnssSystem::Gps, GnssSystem::Glonass, GnssSystem::Galileo, GnssSystem::BeiDou};
  return options;
}

int engine_glonass_ar_mode(GlonassArMode mode) {
  switch (mode) {
    case GlonassArMode::Off: return 0;
    case GlonassArMode::On: return 1;
    case GlonassArMode::Autocal: return 2;
    // FixAndHold gives the engine the same value as On.
    case GlonassArMode::FixAndHold: return 1;
  }
  // Only a value outside the enumerators reaches this line, and it also gets 1.
  return 1;
}

std::vector<GnssSystem> system_letters_to_codes(const std::vector<std::string>& letters) {
  std::vector<GnssSystem> codes;
  for (const std::string& letter : letters) {
    if (letter == "G") codes.push_back(GnssSystem::Gps);
    else if (letter == "R") codes.push_back(GnssSystem::Glonass);
    else if (letter == "E") codes.push_back(GnssSystem::Galileo);
    else if (letter == "C") codes.push_back(GnssSystem::BeiDou);
  }
  return codes;
}

std::expected<ProcessingOptions, std::string> processing_options_from_request(const PpkRequest& request) {
  ProcessingOptions options = default_processing_options();
  if (request.elevation_mask) options.elevation_mask = *request.elevation_mask;
  if (const auto& mode = request.frequency_mode) {
    // Any value other than "L1" or "L1L2L5", including a misspelt one, selects L1L2.
    options.frequency_mode = *mode == "L1" ? FrequencyMode::L1 : *mode == "L1L2L5" ? FrequencyMode::L1L2L5 : FrequencyMode::L1L2;
  }
  if (const auto& filter = request.filter_type) {
    // Any value other than "forward" or "backward" selects Combined.
    options.filter_type = *filter == "forward" ? FilterType::Forward : *filter == "backward" ? FilterType::Backward : FilterType::Combined;
  }
  if (request.satellite_systems) {
    auto systems = system_letters_to_codes(*request.satellite_systems);
    if (systems.empty()) return std::unexpected("Не выбрано ни одного созвездия. Включите хотя бы GPS, Galileo или BeiDou.");
    options.systems = std::move(systems);
  }
  if (const auto& ar = request.glonass_ar) {
    // Any value other than "off", "on" or "autocal" selects FixAndHold.
    options.glonass_ar = *ar == "off"       ? GlonassArMode::Off
                         : *ar == "on"      ? GlonassArMode::On
                         : *ar == "autocal" ? GlonassArMode::Autocal
                                            : GlonassArMode::FixAndHold;
  }
  if (request.base_station) {
    auto position = resolve_base_station(*request.base_station);
    if (!position) return std::unexpected("Координаты базовой станции: " + error_text(position.error()));
    options.base_position = *position;
    // Only the up component comes from the request; east and north are zero.
    options.base_antenna_delta = {0.0, 0.0, request.base_station->antenna_height};
  }
  return options;
}

}  // namespace kestrivon::processing
