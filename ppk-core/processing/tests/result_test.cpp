/*
 * Tests the result types returned after processing: statistics counted from solution epochs, base
 * information from the header reading, camera position entries and their JSON form, progress
 * events, and the compact JSON text. The JSON uses nlohmann ordered_json, so key order is part of
 * every expected string, and non-finite numbers become null. The last test checks that
 * to_json_text gives the same bytes as dumping the to_json tree, using awkward numbers, invalid
 * UTF-8 names and 3000 random bit patterns.
 */
#include <kestrivon/processing/result.hpp>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>

namespace kestrivon::processing {
namespace {

using Q = parsers::SolutionQuality;

TEST(RunResult, StatisticsCountEpochsByQuality) {
  std::vector<parsers::SolutionEpoch> epochs;
  // 150 Fix epochs out of 200 give fix_rate 150 / 200 × 100 = 75. DGPS and None epochs count
  // toward the total but have no counter of their own.
  const std::pair<Q, int> counts[] = {{Q::Fix, 150}, {Q::Float, 30}, {Q::Single, 10}, {Q::DGPS, 6}, {Q::None, 4}};
  for (const auto& [quality, count] : counts) {
    for (int k = 0; k < count; ++k) epochs.push_back(parsers::SolutionEpoch{.quality = quality});
  }
  const std::vector<CameraPosEntry> cameras(3);
  const PpkStatistics s = build_statistics(epochs, cameras);
  EXPECT_EQ(s.total_epochs, 200u);
  EXPECT_EQ(s.fix_count, 150u);
  EXPECT_EQ(s.float_count, 30u);
  EXPECT_EQ(s.single_count, 10u);
  EXPECT_EQ(s.fix_rate, 75.0);
  EXPECT_EQ(s.rms_horizontal, 0.0);
  EXPECT_EQ(s.rms_vertical, 0.0);
  EXPECT_EQ(s.camera_count, 3u);
  EXPECT_EQ(to_json(s).dump(),
            R"({"total_epochs":200,"fix_count":150,"float_count":30,"single_count":10,"fix_rate":75.0,)"
            R"("rms_horizontal":0.0,"rms_vertical":0.0,"camera_count":3})");
  // With no epochs the rate is 0, not the NaN of 0/0.
  EXPECT_EQ(build_statistics({}, {}).fix_rate, 0.0);
}

TEST(RunResult, BaseInfoFromTheHeaderReading) {
  // A default header reading gives null coordinates, averaged as the position source, zero antenna
  // height and none as the antenna source.
  BaseHeaderInfo averaged;
  EXPECT_EQ(to_json(base_info_from_header(averaged)).dump(),
            R"({"latitude":null,"longitude":null,"height":null,"position_source":"averaged","antenna_height":0.0,)"
            R"("antenna_source":"none","header_latitude":null,"header_longitude":null,"header_height":null})");

  BaseHeaderInfo manual;
  // Positions go in as ECEF and come out as geodetic. The converted values must match within 1e-9
  // degrees and 0.1 mm, and the ECEF point (6378137, 0, 0) comes out at latitude 0 and height 0.
  manual.position = geodetic_to_ecef(55.75, 37.6, 150.0);
  manual.header_position = Ecef{6378137.0, 0.0, 0.0};
  manual.position_source = PositionSource::manual;
  manual.antenna_source = PositionSource::manual;
  manual.antenna_delta = {0.0, 0.0, 1.8};
  const BaseInfo base = base_info_from_header(manual);
  ASSERT_TRUE(base.position && base.header_position);
  EXPECT_NEAR(base.position->latitude, 55.75, 1e-9);
  EXPECT_NEAR(base.position->longitude, 37.6, 1e-9);
  EXPECT_NEAR(base.position->height, 150.0, 1e-4);
  EXPECT_EQ(base.header_position->latitude, 0.0);
  const auto json = to_json(base);
  EXPECT_EQ(json["position_source"], "manual");
  EXPECT_EQ(json["antenna_source"], "manual");
  EXPECT_EQ(json["antenna_height"], 1.8);
  EXPECT_EQ(json["header_height"], 0.0);
}

TEST(RunResult, PositionSourceTexts) {
  EXPECT_EQ(position_source_text(PositionSource::manual), "manual");
  EXPECT_EQ(position_source_text(PositionSource::rinex_header), "rinex_header");
  EXPECT_EQ(position_source_text(PositionSource::averaged), "averaged");
  EXPECT_EQ(position_source_text(PositionSource::none), "none");
}

TEST(RunResult, ResultJsonKeysAndNonFiniteNumbers) {
  PpkResult result;
  // Positional fields, in order: index, filename, latitude, longitude, height, the three standard
  // deviations, quality, then yaw, pitch and roll.
  result.camera_positions = {CameraPosEntry{1, "IMG_0001", 55.75, 37.6, std::numeric_limits<double>::infinity(), 0.01,
                                            0.02, 0.03, "Fix", std::nullopt, std::nullopt, std::nullopt}};
  // The infinite height and the NaN fix_rate must both be written as JSON null.
  result.statistics.fix_rate = std::nan("");
  const auto json = to_json(result);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"camera_positions", "statistics", "base"}));
  EXPECT_TRUE(json["camera_positions"][0]["height"].is_null());
  EXPECT_TRUE(json["statistics"]["fix_rate"].is_null());
}

TEST(RunResult, ProgressEventsAreFireAndForget) {
  std::vector<std::pair<std::string, std::string>> seen;
  // The recorder captures by reference and stores each event name with its dumped payload.
  const EventEmitter record = [&](std::string_view event, const nlohmann::ordered_json& payload) {
    seen.emplace_back(std::string(event), payload.dump());
  };
  // Each progress call is sent as the event ppk:progress, with stage, percent and message in that
  // order. The float percent 5 is written as 5.0.
  emit_ppk_progress(record, "validate", 5.0f, "Проверка временных диапазонов...");
  emit_ppk_progress(record, "done", 100.0f, "Готово!");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "ppk:progress");
  EXPECT_EQ(seen[0].second, R"({"stage":"validate","percent":5.0,"message":"Проверка временных диапазонов..."})");
  EXPECT_EQ(seen[1].second, R"({"stage":"done","percent":100.0,"message":"Готово!"})");

  // Neither an emitter that throws nor an empty one lets an exception out of emit_ppk_progress.
  const EventEmitter broken = [](std::string_view, const nlohmann::ordered_json&) { throw std::runtime_error("gone"); };
  EXPECT_NO_THROW(emit_ppk_progress(broken, "parse", 10.0f, "x"));
  EXPECT_NO_THROW(emit_ppk_progress(EventEmitter{}, "parse", 10.0f, "x"));
}

TEST(CameraPosEntryJson, WritesTwelveKeysAndReadsBack) {
  const CameraPosEntry entry{7, "DJI_0007.JPG", 55.12345678901, 37.6, 150.25, 0.003, 0.004, 0.0125, "Float",
                             std::nullopt, std::nullopt, std::nullopt};
  const auto json = to_json(entry);
  // Absent yaw, pitch and roll are written as null, so all twelve keys are always present.
  EXPECT_EQ(json.dump(),
            R"({"index":7,"filename":"DJI_0007.JPG","latitude":55.12345678901,"longitude":37.6,"height":150.25,)"
            R"("std_n":0.003,"std_e":0.004,"std_d":0.0125,"fix_quality":"Float","yaw":null,"pitch":null,"roll":null})");
  // The dump is parsed again and read back, and the result must equal the original entry.
  const auto back = read_camera_pos_entry(*json::parse(json.dump()));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, entry);

  CameraPosEntry with_pitch = entry;
  with_pitch.pitch = -90.0;
  EXPECT_EQ(*read_camera_pos_entry(*json::parse(to_json(with_pitch).dump())), with_pitch);
}

TEST(CameraPosEntryJson, ReadingForms) {
  struct Case {
    // The array form needs at least the nine required values and accepts up to twelve. The object
    // form ignores unknown keys and key order. index is checked against the full u32 range, so
    // 4294967295 reads, while 4294967296 and 1.5 fail.
    std::string_view json, error;  // empty error: reads
  } cases[] = {
      {R"([1, "a", 1, 2, 3, 0.1, 0.2, 0.3, "Fix"])", ""},
      {R"([1, "a", 1, 2, 3, 0.1, 0.2, 0.3, "Fix", 10, null, 30])", ""},
      {R"({"fix_quality": "Fix", "std_d": 0, "std_e": 0, "std_n": 0, "height": 0, "longitude": 0, "latitude": 0,
           "filename": "a", "index": 4294967295, "other": [1]})", ""},
      {R"([1, "a", 1, 2, 3, 0.1, 0.2, 0.3])", "invalid length 8, expected struct CameraPosEntry with 12 elements"},
      {R"([1, "a", 1, 2, 3, 0.1, 0.2, 0.3, "Fix", 1, 2, 3, 4])", "invalid length 13, expected fewer elements in array"},
      {R"({"index": 1, "filename": "a", "latitude": 1, "longitude": 2, "height": 3, "std_n": 0, "std_e": 0, "std_d": 0})",
       "missing field `fix_quality`"},
      {R"({"index": 1, "index": 1, "filename": "a", "latitude": 1, "longitude": 2, "height": 3, "std_n": 0, "std_e": 0,
           "std_d": 0, "fix_quality": "Fix"})",
       "duplicate field `index`"},
      {R"([4294967296, "a", 1, 2, 3, 0.1, 0.2, 0.3, "Fix"])", "invalid value: integer `4294967296`, expected u32"},
      {R"([1.5, "a", 1, 2, 3, 0.1, 0.2, 0.3, "Fix"])", "invalid type: floating point `1.5`, expected u32"},
      {R"([1, "a", null, 2, 3, 0.1, 0.2, 0.3, "Fix"])", "invalid type: null, expected f64"},
      {R"([1, "a", 1, 2, 3, 0.1, 0.2, 0.3, "Fix", "10"])", "invalid type: string \"10\", expected f64"},
      {R"("IMG_0001")", "invalid type: string \"IMG_0001\", expected struct CameraPosEntry"},
  };
  for (const auto& c : cases) {
    auto read = read_camera_pos_entry(*json::parse(c.json));
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << c.json << ": " << (read ? "" : read.error());
    } else {
      ASSERT_FALSE(read.has_value()) << c.json;
      EXPECT_EQ(read.error(), c.error);
    }
  }
  // With ten elements, yaw comes from the tenth and pitch and roll stay absent.
  const auto partial = read_camera_pos_entry(*json::parse(R"([1, "a", 1, 2, 3, 0.1, 0.2, 0.3, "Fix", 10])"));
  EXPECT_EQ(partial->yaw, 10.0);
  EXPECT_FALSE(partial->pitch);
  EXPECT_FALSE(partial->roll);
}

TEST(CameraPosEntries, NumberedByListPosition) {
  const std::vector<CameraSolution> solutions = {
      CameraSolution{.filename = "A.JPG", .latitude = 1, .std_d = 0.2, .quality = Q::Fix},
      CameraSolution{.filename = "B.JPG", .quality = Q::DGPS},
      CameraSolution{.filename = "C.JPG", .quality = Q::None},
  };
  const auto entries = build_camera_pos_entries(solutions);
  ASSERT_EQ(entries.size(), 3u);
  // Indices are one-based list positions, and the quality enum is written as its name.
  EXPECT_EQ(entries[0].index, 1u);
  EXPECT_EQ(entries[0].latitude, 1.0);
  EXPECT_EQ(entries[0].std_d, 0.2);
  EXPECT_EQ(entries[0].fix_quality, "Fix");
  EXPECT_EQ(entries[1].fix_quality, "DGPS");
  EXPECT_EQ(entries[2].index, 3u);
  EXPECT_EQ(entries[2].fix_quality, "None");
  EXPECT_FALSE(entries[2].yaw || entries[2].pitch || entries[2].roll);
}

// The answer text written straight from the result is the tree's compact dump, byte for byte.
std::string dumped(const PpkResult& result) {
  // An indent of -1 gives compact output, false leaves non-ASCII characters unescaped, and the
  // replace handler puts U+FFFD in place of invalid UTF-8 instead of throwing.
  return to_json(result).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

TEST(RunResult, DirectTextEqualsTheDumpOnAwkwardValues) {
  const double inf = std::numeric_limits<double>::infinity();
  // Covers signed zeros, values at digit-count boundaries, the largest double, the smallest normal
  // and subnormal doubles, NaN and both infinities. Each value goes into several fields, with sign
  // flips and a ×3 factor.
  const double awkward[] = {-0.0, 0.0, 1.0, -1.0, 75.0, 0.1, 1e-5, 1e-4, 123.456, 1e15, 1e16, 1.2345e15,
                            123456789012345678.0, 1e300, -1e-300, 5e-324, std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::min(), 55.751244123456789, 37.61844, 4294967296.0,
                            std::nan(""), inf, -inf};
  // The names mix empty text, non-ASCII text, characters JSON must escape, control bytes, invalid
  // and truncated UTF-8, and an encoded surrogate.
  const std::string names[] = {"IMG_0001.JPG", "", "Съёмка 001.jpg", "a\"b\\c/d", "tab\there\nnew\x01\x1f",
                               "del\x7f", "\xff\xfe bad", "cut \xd0", "emoji \xf0\x9f\x9a\x81", "\xed\xa0\x80 surrogate"};
  PpkResult result;
  std::uint32_t index = 0;
  for (const double value : awkward) {
    // index is incremented before it picks the names. So the first entry, with value -0.0, gets
    // names[1] (the empty name) and quality names[4].
    CameraPosEntry e{++index, names[index % std::size(names)], value, -value, value * 3, value, value, value,
                     names[(index + 3) % std::size(names)], std::nullopt, std::nullopt, std::nullopt};
    // Yaw, pitch and roll are set on different index patterns, so present and absent values mix
    // across the entries.
    if (index % 2) e.yaw = value;
    if (index % 3) e.pitch = -value;
    if (index % 5) e.roll = 0.5;
    result.camera_positions.push_back(e);
  }
  // Random bit patterns: every exponent and odd digit strings.
  std::mt19937_64 random(20261217);
  // The fixed seed gives the same 3000 random entries on every run.
  for (int k = 0; k < 3000; ++k) {
    CameraPosEntry e;
    e.index = std::numeric_limits<std::uint32_t>::max() - static_cast<std::uint32_t>(k);
    e.filename = "DJI_" + std::to_string(k) + ".JPG";
    e.fix_quality = "Float";
    double* fields[] = {&e.latitude, &e.longitude, &e.height, &e.std_n, &e.std_e, &e.std_d};
    // bit_cast reads each random 64-bit integer as a double, so NaNs, infinities and subnormals
    // turn up along with ordinary values.
    for (double* field : fields) *field = std::bit_cast<double>(random());
    e.yaw = std::bit_cast<double>(random());
    result.camera_positions.push_back(e);
  }
  // Fields in JSON order: 7 epochs, 3 fix, 2 float, 1 single, fix_rate 300 / 7 ≈ 42.857, a NaN RMS
  // and a negative-zero RMS, and 3023 cameras.
  result.statistics = PpkStatistics{7, 3, 2, 1, 100.0 * 3 / 7, std::nan(""), -0.0, 3023};
  result.base.position = Geodetic{55.75, -0.0, 1e-7};
  result.base.position_source = "manual";
  result.base.antenna_height = 1.8;
  result.base.antenna_source = "rinex_header";

  const std::string text = to_json_text(result);
  // The direct text must match the dump byte for byte. The first entry's latitude of -0.0 keeps
  // its sign when parsed back.
  EXPECT_EQ(text, dumped(result));
  // The text reads back as the same values (nulls where the numbers are not finite).
  EXPECT_EQ(nlohmann::ordered_json::parse(text)["camera_positions"][0]["latitude"].dump(), "-0.0");

  // An empty result must match too, and it starts with an empty camera_positions array.
  EXPECT_EQ(to_json_text(PpkResult{}), dumped(PpkResult{}));
  EXPECT_EQ(to_json_text(PpkResult{}).substr(0, 22), R"({"camera_positions":[])");
}

}  // namespace
}  // namespace kestrivon::processing
