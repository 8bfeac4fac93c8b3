/*
 * Reads a JSON object into a `Scenario`. Each recognised key is looked up in a static table of
 * `Field` entries whose reader converts the value and stores it through a member pointer, while
 * keys absent from the object keep the `Scenario` defaults. Unknown and repeated keys are
 * rejected. After every key is read, `check` enforces ranges and rules that span several fields,
 * and each error names the key or rule that failed.
 */
#include <kestrivon/json/read.hpp>
#include <kestrivon/simflight/scenario.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string_view>
#include <utility>

namespace kestrivon::simflight {
namespace {

using json::Read;

// Accepts only whole numbers within ±1e6, so the cast to `int` cannot overflow: 3.0 gives 3, while
// 2.5 is rejected.
Read<int> read_int(const json::Value& value) {
  auto number = json::read_f64(value);
  if (!number) return std::unexpected(number.error());
  if (std::floor(*number) != *number || std::fabs(*number) > 1e6) {
    return std::unexpected(json::invalid_value(value, "a whole number"));
  }
  return static_cast<int>(*number);
}

// The array must have exactly three numeric items.
Read<std::array<double, 3>> read_triple(const json::Value& value) {
  const json::Array* items = value.as_array();
  if (items == nullptr) return std::unexpected(json::invalid_type(value, "an array of 3 numbers"));
  if (items->size() != 3) return std::unexpected(json::invalid_length(items->size(), "an array of 3 numbers"));
  std::array<double, 3> triple{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto number = json::read_f64((*items)[i]);
    if (!number) return std::unexpected(number.error());
    triple[i] = *number;
  }
  return triple;
}

Read<std::string> read_systems(const json::Value& value) {
  auto text = json::read_string(value);
  if (!text) return text;
  for (char c : *text) {
    // `find != rfind` detects a repeated letter, so "GG" fails. An empty string passes here;
    // `check` rejects an empty `systems`, but `nav_systems` may stay empty.
    if (std::string_view("GREC").find(c) == std::string_view::npos || text->find(c) != text->rfind(c)) {
      return std::unexpected(json::invalid_value(value, "constellation letters from GREC, each once"));
    }
  }
  return text;
}

Read<CycleSlip> read_slip(const json::Value& value) {
  static constexpr std::string_view fields[] = {"time", "satellite", "cycles", "flagged"};
  static constexpr std::string_view required[] = {"time"};
  // Members come back in the order of `fields`, with null for an absent optional key; only "time"
  // is guaranteed present, which is why index 0 is dereferenced without a test.
  auto members = json::read_record(value, "struct CycleSlip", fields, required);
  if (!members) return std::unexpected(members.error());
  // Optional keys that are missing keep the `CycleSlip` defaults.
  CycleSlip slip;
  auto time = json::read_f64(*(*members)[0]);
  if (!time) return std::unexpected(time.error());
  slip.time = *time;
  if (const json::Value* satellite = (*members)[1]) {
    auto text = json::read_string(*satellite);
    if (!text) return std::unexpected(text.error());
    slip.satellite = *text;
  }
  if (const json::Value* cycles = (*members)[2]) {
    const json::Array* pair = cycles->as_array();
    if (pair == nullptr || pair->size() != 2) {
      return std::unexpected(json::invalid_type(*cycles, "an array of 2 whole numbers"));
    }
    for (std::size_t i = 0; i < 2; ++i) {
      auto n = read_int((*pair)[i]);
      if (!n) return std::unexpected(n.error());
      slip.cycles[i] = *n;
    }
  }
  if (const json::Value* flagged = (*members)[3]) {
    auto flag = json::read_bool(*flagged);
    if (!flag) return std::unexpected(flag.error());
    slip.flagged = *flag;
  }
  return slip;
}

Read<RateChange> read_rate_change(const json::Value& value) {
  static constexpr std::string_view fields[] = {"time", "rate"};
  // Passing `fields` as the required list makes both keys mandatory.
  auto members = json::read_record(value, "struct RateChange", fields, fields);
  if (!members) return std::unexpected(members.error());
  auto time = json::read_f64(*(*members)[0]);
  if (!time) return std::unexpected(time.error());
  auto rate = json::read_f64(*(*members)[1]);
  if (!rate) return std::unexpected(rate.error());
  return RateChange{*time, *rate};
}

// One scenario key: its name and how its value is stored.
struct Field {
  std::string_view name;
  std::function<std::expected<void, std::string>(const json::Value&, Scenario&)> read;
};

template <class T, class Reader>
Field field(std::string_view name, T Scenario::*member, Reader reader) {
  return {name, [member, reader](const json::Value& value, Scenario& scenario) -> std::expected<void, std::string> {
            auto read = reader(value);
            if (!read) return std::unexpected(read.error());
            scenario.*member = static_cast<T>(*read);
            return {};
          }};
}

template <class T, class Reader>
Field list_field(std::string_view name, std::vector<T> Scenario::*member, Reader reader) {
  return {name, [member, reader](const json::Value& value, Scenario& scenario) -> std::expected<void, std::string> {
            const json::Array* items = value.as_array();
            if (items == nullptr) return std::unexpected(json::invalid_type(value, "a sequence"));
            std::vector<T> list;
            for (const json::Value& item : *items) {
              auto read = reader(item);
              if (!read) return std::unexpected(read.error());
              list.push_back(*read);
            }
            scenario.*member = std::move(list);
            return {};
          }};
}

const std::vector<Field>& scenario_fields() {
  // Built once, on first use, and shared by every call to `read_scenario`.
  static const std::vector<Field> fields = {
      field("seed", &Scenario::seed, json::read_u64),
      field("date", &Scenario::date, json::read_string),
      field("start", &Scenario::start, json::read_string),
      field("duration", &Scenario::duration, json::read_f64),
      field("rate", &Scenario::rate, json::read_f64),
      list_field("rate_changes", &Scenario::rate_changes, read_rate_change),
      field("base_rate", &Scenario::base_rate, json::read_f64),
      field("systems", &Scenario::systems, read_systems),
      field("latitude", &Scenario::latitude, json::read_f64),
      field("longitude", &Scenario::longitude, json::read_f64),
      field("ground_height", &Scenario::ground_height, json::read_f64),
      field("ground_time", &Scenario::ground_time, json::read_f64),
      field("height", &Scenario::height, json::read_f64),
      field("speed", &Scenario::speed, json::read_f64),
      field("line_spacing", &Scenario::line_spacing, json::read_f64),
      field("line_length", &Scenario::line_length, json::read_f64),
      field("line_azimuth", &Scenario::line_azimuth, json::read_f64),
      field("photo_interval", &Scenario::photo_interval, json::read_f64),
      field("camera_offset", &Scenario::camera_offset, read_triple),
      field("baseline", &Scenario::baseline, json::read_f64),
      field("baseline_azimuth", &Scenario::baseline_azimuth, json::read_f64),
      field("base_antenna", &Scenario::base_antenna, read_triple),
      field("rover_antenna", &Scenario::rover_antenna, read_triple),
      field("base_header_position", &Scenario::base_header_position, json::read_bool),
      field("base_doppler", &Scenario::base_doppler, json::read_bool),
      field("rover_doppler", &Scenario::rover_doppler, json::read_bool),
      field("base_day_offset", &Scenario::base_day_offset, read_int),
      field("base_stops_early", &Scenario::base_stops_early, json::read_f64),
      field("nav_day_offset", &Scenario::nav_day_offset, read_int),
      field("nav_systems", &Scenario::nav_systems, read_systems),
      list_field("slips", &Scenario::slips, read_slip),
      field("turn_losses", &Scenario::turn_losses, json::read_bool),
      field("missing_epochs", &Scenario::missing_epochs, json::read_f64),
      field("humidity", &Scenario::humidity, json::read_f64),
      field("code_noise", &Scenario::code_noise, json::read_f64),
      field("phase_noise", &Scenario::phase_noise, json::read_f64),
      {"mrk_layout",
       [](const json::Value& value, Scenario& scenario) -> std::expected<void, std::string> {
         // Only "dji" and "columns" are accepted; anything else yields an error listing both.
         static constexpr std::string_view layouts[] = {"dji", "columns"};
         auto text = json::read_string(value);
         if (!text) return std::unexpected(text.error());
         if (*text == "dji") {
           scenario.mrk_layout = MrkLayout::DjiTab;
         } else if (*text == "columns") {
           scenario.mrk_layout = MrkLayout::Columns;
         } else {
           return std::unexpected(json::unknown_variant(*text, layouts));
         }
         return {};
       }},
  };
  return fields;
}

// The epoch step must be a whole number of milliseconds: 5 Hz gives 200 ms and passes, 3 Hz gives
// 333.3 ms and fails, and a zero or negative rate fails.
bool whole_milliseconds_step(double rate) { return rate > 0.0 && 1000.0 / rate == std::floor(1000.0 / rate); }

std::expected<void, std::string> check(const Scenario& s) {
  const double step_ms = 1000.0 / s.rate;
  // A `base_rate` of 0 means the base uses the rover's step.
  const double base_step_ms = s.base_rate > 0.0 ? 1000.0 / s.base_rate : step_ms;
  if (!whole_milliseconds_step(s.rate)) return std::unexpected("rate: 1000 ms must be a whole number of epochs");
  double previous = 0.0;
  // Change times must lie strictly between 0 and the duration and strictly increase.
  for (const RateChange& change : s.rate_changes) {
    if (!whole_milliseconds_step(change.rate)) return std::unexpected("rate_changes: 1000 ms must be a whole number of epochs");
    if (!(change.time > previous) || change.time >= s.duration) {
      return std::unexpected("rate_changes: times inside the flight, after 0 and in increasing order");
    }
    previous = change.time;
  }
  if (!(s.missing_epochs >= 0.0 && s.missing_epochs < 1.0)) return std::unexpected("missing_epochs: a share from 0 up to 1");
  // For example, a base rate of 0.3 Hz gives a step of 3333.3 ms and is rejected, as is any
  // negative rate.
  if (base_step_ms != std::floor(base_step_ms) || s.base_rate < 0.0) {
    return std::unexpected("base_rate: 1000 ms must be a whole number of epochs");
  }
  if (s.systems.empty()) return std::unexpected("systems: at least one constellation");
  // Every navigation system must also be observed.
  for (char c : s.nav_systems) {
    if (s.systems.find(c) == std::string::npos) return std::unexpected("nav_systems: only constellations that are observed");
  }
  // `ground_time` and `baseline` may be zero; the other listed quantities must be strictly
  // positive, and the negated comparisons also reject NaN.
  if (!(s.duration > 0.0) || !(s.speed > 0.0) || !(s.height > 0.0) || !(s.line_length > 0.0) ||
      !(s.line_spacing > 0.0) || !(s.photo_interval > 0.0) || s.ground_time < 0.0 || s.baseline < 0.0) {
    return std::unexpected("duration, speed, height, line_length, line_spacing and photo_interval must be positive");
  }
  // Latitude is limited to ±85°.
  if (std::fabs(s.latitude) > 85.0 || std::fabs(s.longitude) > 180.0) return std::unexpected("latitude or longitude out of range");
  // The base must stop strictly before the flight ends.
  if (s.base_stops_early < 0.0 || s.base_stops_early >= s.duration) {
    return std::unexpected("base_stops_early: from 0 up to the duration");
  }
  if (s.humidity < 0.0 || s.humidity > 1.0) return std::unexpected("humidity: from 0 to 1");
  for (const CycleSlip& slip : s.slips) {
    if (slip.time < 0.0 || slip.time >= s.duration) return std::unexpected("slips: time outside the flight");
  }
  return {};
}

}  // namespace

// Members are processed in object order; `seen` stores each table name, so a key given twice is
// reported as a duplicate. A reader's error is prefixed with its key.
std::expected<Scenario, std::string> read_scenario(const json::Value& value) {
  const json::Object* members = value.as_object();
  if (members == nullptr) return std::unexpected(json::invalid_type(value, "struct Scenario"));
  Scenario scenario;
  std::vector<std::string_view> seen;
  for (const auto& [key, member] : *members) {
    const auto& fields = scenario_fields();
    auto it = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == key; });
    if (it == fields.end()) return std::unexpected("unknown field `" + key + "`");
    if (std::find(seen.begin(), seen.end(), it->name) != seen.end()) return std::unexpected(json::duplicate_field(key));
    seen.push_back(it->name);
    if (auto read = it->read(member, scenario); !read) return std::unexpected(key + ": " + read.error());
  }
  // Cross-field checks run only after every key has been read, so key order in the object does not
  // matter.
  if (auto checked = check(scenario); !checked) return std::unexpected(checked.error());
  return scenario;
}

}  // namespace kestrivon::simflight
