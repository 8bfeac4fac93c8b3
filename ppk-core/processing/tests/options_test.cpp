/*
 * Tests the request reader and the mapping from a request to processing options. read_ppk_request
 * accepts a JSON object by field name, or a ten-element array by position, and reports errors in a
 * fixed wording. processing_options_from_request then fills in defaults, maps option strings to
 * enums, turns letters into systems and validates the base station.
 */
#include <kestrivon/processing/options.hpp>

#include <gtest/gtest.h>

namespace kestrivon::processing {
namespace {

// If parsing fails, the test is marked failed and an empty Value is returned so the test can go
// on.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value{};
}

// Only the four required fields. nav_files repeats a name to show that duplicates are kept as
// given.
constexpr std::string_view kRequiredOnly =
    R"({"rover_obs": "r.obs", "base_obs": "b.obs", "nav_files": ["a.nav", "a.nav"], "mrk_file": "t.MRK"})";

TEST(PpkRequestReader, ObjectAndArrayForms) {
  auto object = read_ppk_request(parsed(kRequiredOnly));
  ASSERT_TRUE(object.has_value()) << object.error();
  EXPECT_EQ(object->rover_obs, "r.obs");
  EXPECT_EQ(object->nav_files, (std::vector<std::string>{"a.nav", "a.nav"}));
  EXPECT_FALSE(object->elevation_mask);
  EXPECT_FALSE(object->base_station);

  // An unknown key is ignored, and null counts as absent for an optional field. base_station needs
  // only coordinates; antenna_height defaults to 0.
  auto full = read_ppk_request(parsed(
      R"({"extra": 1, "rover_obs": "r", "base_obs": "b", "nav_files": [], "mrk_file": "m", "elevation_mask": 15,
          "frequency_mode": "L1", "filter_type": null, "satellite_systems": ["G", "R"], "glonass_ar": "on",
          "base_station": {"coordinates": {"format": "ecef", "x": 2850000, "y": 2195000.5, "z": 5249000}}})"));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->elevation_mask, 15.0);
  EXPECT_EQ(full->frequency_mode, "L1");
  EXPECT_FALSE(full->filter_type);
  EXPECT_TRUE(full->nav_files.empty());
  ASSERT_TRUE(full->base_station);
  EXPECT_EQ(full->base_station->antenna_height, 0.0);
  EXPECT_EQ(std::get<BaseCoordinates::Ecef>(full->base_station->coordinates.value).x, 2850000.0);

  // Array form: the four required fields, then six optional ones by position, all null here. With
  // satellite systems null, the options get the four default systems.
  auto array = read_ppk_request(parsed(R"(["r", "b", ["n"], "m", null, null, null, null, null, null])"));
  ASSERT_TRUE(array.has_value()) << array.error();
  auto options = processing_options_from_request(*array);
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(options->systems.size(), 4u);
}

// Each case holds the exact message expected. Duplicate keys, missing fields, wrong JSON types, a
// wrong array length and a missing nested coordinates field are all rejected.
TEST(PpkRequestReader, Errors) {
  struct Case {
    std::string_view json;
    std::string_view error;
  } cases[] = {
      {R"({"rover_obs": "r", "base_obs": "b", "nav_files": [], "mrk_file": "m", "rover_obs": "x"})",
       "duplicate field `rover_obs`"},
      {R"({"rover_obs": "r", "base_obs": "b", "nav_files": []})", "missing field `mrk_file`"},
      {R"({"rover_obs": null, "base_obs": "b", "nav_files": [], "mrk_file": "m"})",
       "invalid type: null, expected a string"},
      {R"({"rover_obs": "r", "base_obs": "b", "nav_files": [1], "mrk_file": "m"})",
       "invalid type: integer `1`, expected a string"},
      {R"({"rover_obs": "r", "base_obs": "b", "nav_files": [], "mrk_file": "m", "elevation_mask": "15"})",
       "invalid type: string \"15\", expected f64"},
      {R"({"rover_obs": "r", "base_obs": "b", "nav_files": [], "mrk_file": "m", "satellite_systems": "G"})",
       "invalid type: string \"G\", expected a sequence"},
      {R"(["r", "b", [], "m", null, null, null, null, null])", "invalid length 9, expected struct PpkRequest with 10 elements"},
      {R"(["r", "b", [], "m", null, null, null, null, null, null, null])", "invalid length 11, expected fewer elements in array"},
      {R"("request")", "invalid type: string \"request\", expected struct PpkRequest"},
      {R"({"rover_obs": "r", "base_obs": "b", "nav_files": [], "mrk_file": "m", "base_station": {"antenna_height": 1}})",
       "missing field `coordinates`"},
  };
  for (const auto& c : cases) {
    auto read = read_ppk_request(parsed(c.json));
    ASSERT_FALSE(read.has_value()) << c.json;
    EXPECT_EQ(read.error(), c.error);
  }
}

TEST(ProcessingOptions, DefaultsAndMappingOfChoices) {
  const ProcessingOptions defaults = default_processing_options();
  EXPECT_EQ(defaults.elevation_mask, 15.0);
  EXPECT_EQ(defaults.systems,
            (std::vector<GnssSystem>{GnssSystem::Gps, GnssSystem::Glonass, GnssSystem::Galileo, GnssSystem::BeiDou}));
  EXPECT_EQ(defaults.frequency_mode, FrequencyMode::L1L2);
  EXPECT_EQ(defaults.filter_type, FilterType::Combined);
  EXPECT_EQ(defaults.glonass_ar, GlonassArMode::FixAndHold);
  EXPECT_EQ(defaults.positioning_mode, 0);
  EXPECT_FALSE(defaults.base_position);
  EXPECT_EQ(defaults.base_antenna_delta.up, 0.0);

  // Option strings match only exact spellings; anything else falls back to the default. For
  // example, "l1" and "L2" give L1L2, "Forward" and "" give Combined, and "hold" gives FixAndHold.
  PpkRequest request;
  struct TextCase {
    std::optional<std::string> frequency, filter, glonass;
    FrequencyMode frequency_mode;
    FilterType filter_type;
    GlonassArMode glonass_ar;
  } cases[] = {
      {"L1", "forward", "off", FrequencyMode::L1, FilterType::Forward, GlonassArMode::Off},
      {"L1L2L5", "backward", "on", FrequencyMode::L1L2L5, FilterType::Backward, GlonassArMode::On},
      {"l1", "Forward", "autocal", FrequencyMode::L1L2, FilterType::Combined, GlonassArMode::Autocal},
      {{}, "combined", "fixhold", FrequencyMode::L1L2, FilterType::Combined, GlonassArMode::FixAndHold},
      {"L2", "", "hold", FrequencyMode::L1L2, FilterType::Combined, GlonassArMode::FixAndHold},
  };
  for (const auto& c : cases) {
    request.frequency_mode = c.frequency;
    request.filter_type = c.filter;
    request.glonass_ar = c.glonass;
    // The elevation mask passes through unchanged, even a negative value such as −3.5.
    request.elevation_mask = -3.5;
    auto options = processing_options_from_request(request);
    ASSERT_TRUE(options.has_value());
    EXPECT_EQ(options->frequency_mode, c.frequency_mode);
    EXPECT_EQ(options->filter_type, c.filter_type);
    EXPECT_EQ(options->glonass_ar, c.glonass_ar);
    EXPECT_EQ(options->elevation_mask, -3.5);
  }
}

// FixAndHold maps to engine mode 1, the same number as On.
TEST(ProcessingOptions, GlonassModesAsTheEngineRunsThem) {
  struct Case {
    GlonassArMode mode;
    int engine;
  } cases[] = {{GlonassArMode::Off, 0}, {GlonassArMode::On, 1}, {GlonassArMode::Autocal, 2}, {GlonassArMode::FixAndHold, 1}};
  for (const Case& c : cases) EXPECT_EQ(engine_glonass_ar_mode(c.mode), c.engine) << static_cast<int>(c.mode);
}

TEST(ProcessingOptions, SatelliteSystems) {
  using S = GnssSystem;
  // Each known letter maps to its system, in order. Duplicates stay, and unknown or empty entries
  // are dropped.
  EXPECT_EQ(system_letters_to_codes({"R"}), std::vector<S>{S::Glonass});
  EXPECT_EQ(system_letters_to_codes({"G", "G"}), (std::vector<S>{S::Gps, S::Gps}));
  EXPECT_EQ(system_letters_to_codes({"C", "G", "E", "x", ""}), (std::vector<S>{S::BeiDou, S::Gps, S::Galileo}));
  const std::string none_text = "Не выбрано ни одного созвездия. Включите хотя бы GPS, Galileo или BeiDou.";
  // An empty list and a list of only unmatched entries (lowercase "g", the full name "GPS") both
  // leave no system and give the same error.
  for (const auto& letters : {std::vector<std::string>{}, std::vector<std::string>{"g", "GPS"}}) {
    PpkRequest request;
    request.satellite_systems = letters;
    EXPECT_EQ(processing_options_from_request(request).error(), none_text);
    request.base_station = BaseStation{{BaseCoordinates::Geodetic{95.0, 0.0, 0.0}}, 0.0};
    EXPECT_EQ(processing_options_from_request(request).error(), none_text);  // the systems are checked first
  }
}

TEST(ProcessingOptions, ManualBaseStation) {
  PpkRequest request;
  // Geodetic input is converted to ECEF: latitude 0, longitude 0, height 0 gives x = 6378137 m.
  // The antenna height becomes the up part of the base antenna delta, with east and north set to
  // zero.
  request.base_station = BaseStation{{BaseCoordinates::Geodetic{0.0, 0.0, 0.0}}, 1.8};
  auto options = processing_options_from_request(request);
  ASSERT_TRUE(options.has_value());
  ASSERT_TRUE(options->base_position);
  EXPECT_EQ(options->base_position->x, 6378137.0);
  EXPECT_EQ(options->base_antenna_delta.east, 0.0);
  EXPECT_EQ(options->base_antenna_delta.north, 0.0);
  EXPECT_EQ(options->base_antenna_delta.up, 1.8);

  // 12 m is outside the 0–10 m range the message states, so the whole call fails with that text.
  request.base_station->antenna_height = 12.0;
  EXPECT_EQ(processing_options_from_request(request).error(),
            "Координаты базовой станции: высота антенны 12 м вне разумного: ожидается от 0 до 10 м");
}

}  // namespace
}  // namespace kestrivon::processing
