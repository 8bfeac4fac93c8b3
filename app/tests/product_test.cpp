// The product's command table through the dispatcher: argument errors of the processing and file
// commands, and PPK runs on simulated flights against their truth.
#include "recording_app.hpp"

#include <kestrivon/app/dispatcher.hpp>
#include <kestrivon/parsers/test_support/temp_files.hpp>
#include <kestrivon/processing/wgs84.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

namespace kestrivon::app {
namespace {

namespace fs = std::filesystem;
using parsers::test_support::TempFolder;
using kestrivon::app::testing::RecordingApp;

// Each test gets a fresh recording handle, a task runtime, a command context over both and the
// product's command table; members are built in declaration order, so the context refers to an app
// and a runtime already made.
class ProductCommands : public ::testing::Test {
 protected:
  RecordingApp app;
  TaskRuntime runtime{2, 2};
  CommandContext context{app, runtime};
  const CommandTable table = product_commands();

  // Dispatches one command as the window "main" would and blocks for its answer: the arguments go
  // as JSON text, and the responder fulfils a promise held through a shared pointer, so the
  // promise lives as long as any copy of the responder a worker keeps. The handler must be found
  // in the table, and the answer must arrive within five minutes.
  desktop::Answer call(const std::string& name, const nlohmann::ordered_json& arguments) {
    auto promise = std::make_shared<std::promise<desktop::Answer>>();
    desktop::CommandCall c{name, desktop::JsonArguments{arguments.dump()}, "main",
                           desktop::Responder([promise](desktop::Answer a) { promise->set_value(std::move(a)); })};
    EXPECT_TRUE(invoke_handler(table, context, c)) << name;
    auto future = promise->get_future();
    EXPECT_EQ(future.wait_for(std::chrono::minutes(5)), std::future_status::ready);
    return future.get();
  }
};

// Malformed arguments are refused with an error naming the argument and the command; the last case
// is a request object that lacks mrk_file.
TEST_F(ProductCommands, ArgumentErrors) {
  const std::pair<std::string, std::string> calls[] = {
      {"validate_file", R"({"path": 5})"},
      {"parse_mrk", "{}"},
      {"export_csv", R"({"request": "x"})"},
      {"run_ppk", R"({"request": 5})"},
      {"run_ppk", R"({"request": {"rover_obs": "a", "base_obs": "b", "nav_files": ["n"]}})"},
  };
  const std::string texts[] = {
      "invalid args `path` for command `validate_file`: invalid type: integer `5`, expected a string",
      "invalid args `path` for command `parse_mrk`: command parse_mrk missing required key path",
      "invalid args `request` for command `export_csv`: invalid type: string \"x\", expected struct ExportRequest",
      "invalid args `request` for command `run_ppk`: invalid type: integer `5`, expected struct PpkRequest",
      "invalid args `request` for command `run_ppk`: missing field `mrk_file`",
  };
  // calls and texts are matched by index, so an entry added to one needs its counterpart at the
  // same place in the other.
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    const auto answer = call(calls[i].first, nlohmann::ordered_json::parse(calls[i].second));
    ASSERT_FALSE(answer) << calls[i].first;
    EXPECT_EQ(answer.error(), texts[i]);
  }
  // No run started: no event.
  EXPECT_TRUE(app.events().empty());
}

// The commands that read or write a file of the user's are answered from a worker, never from the
// thread that dispatched them (the window's): a 60 MB camera-event file takes seconds to parse.
TEST_F(ProductCommands, FileCommandsNeverHoldTheDispatchingThread) {
  TempFolder folder;
  // A camera-event file of one tab-separated mark, so a successful parse counts exactly one.
  const auto mrk = folder.write("Timestamp.MRK",
                                "1\t196508.849312\t[2156]\t    -4,N\t    13,E\t   183,V\t43.63211245,Lat\t-79.38421883,Lon\t"
                                "38.446,Ellh\t1.112569, 1.211863, 2.918694\t50,Q\n");
  const std::pair<std::string, nlohmann::ordered_json> calls[] = {
      {"validate_file", {{"path", mrk.string()}}},
      {"parse_mrk", {{"path", mrk.string()}}},
      {"export_csv", {{"request", {{"path", (folder.path() / "out.csv").string()}, {"positions", nlohmann::ordered_json::array()}}}}},
  };
  // The responder records the thread it runs on; the test thread is the one that dispatched, so a
  // differing id shows the answer came from a worker. Each command's answer is awaited for one
  // minute.
  for (const auto& [name, arguments] : calls) {
    auto answered_on = std::make_shared<std::promise<std::thread::id>>();
    desktop::CommandCall c{name, desktop::JsonArguments{arguments.dump()}, "main",
                           desktop::Responder([answered_on](desktop::Answer) { answered_on->set_value(std::this_thread::get_id()); })};
    ASSERT_TRUE(invoke_handler(table, context, c)) << name;
    auto future = answered_on->get_future();
    ASSERT_EQ(future.wait_for(std::chrono::minutes(1)), std::future_status::ready) << name;
    EXPECT_NE(future.get(), std::this_thread::get_id()) << name;
  }
}

TEST_F(ProductCommands, FileCommandsAnswer) {
  TempFolder folder;
  const auto mrk = folder.write("Timestamp.MRK",
                                "1\t196508.849312\t[2156]\t    -4,N\t    13,E\t   183,V\t43.63211245,Lat\t-79.38421883,Lon\t"
                                "38.446,Ellh\t1.112569, 1.211863, 2.918694\t50,Q\n");
  // A well-formed one-mark file: the preview counts one mark and validation calls it valid.
  const auto preview = call("parse_mrk", {{"path", mrk.string()}});
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(nlohmann::json::parse(*preview)["count"], 1);
  const auto kind = call("validate_file", {{"path", mrk.string()}});
  ASSERT_TRUE(kind) << kind.error();
  EXPECT_EQ(nlohmann::json::parse(*kind)["valid"], true);
}

// The file commands through the dispatcher on the inputs users get wrong most often.
TEST_F(ProductCommands, FileCommandsOnAwkwardInputs) {
  TempFolder folder;
  // Two RINEX header lines, reused below as the start of a file that merely carries an MRK name.
  const std::string rinex = "     3.04           OBSERVATION DATA    M                   RINEX VERSION / TYPE\n"
                            "                                                            END OF HEADER\n";
  // Its parent folder does not exist either, so the file cannot be found.
  const fs::path missing = folder.path() / "nowhere" / "Timestamp.MRK";
  const fs::path empty = folder.write("empty.MRK", "");
  // Upper-case name and a CRLF line end; it must still be read as one mark.
  const fs::path capital = folder.write("FLIGHT.MRK",
                                        "1\t196508.849312\t[2156]\t    -4,N\t    13,E\t   183,V\t43.63211245,Lat\t"
                                        "-79.38421883,Lon\t38.446,Ellh\t1.112569, 1.211863, 2.918694\t50,Q\r\n");
  // Observation data under an .mrk name: validation answers with valid false, and the preview
  // fails on the first line's field count.
  const fs::path rinex_as_mrk = folder.write("rover.mrk", rinex + "> 2024 05 01 10 20 30.0000000  0  1\nG05  1.0\n");
  struct Case {
    fs::path path;
    std::string validate;  // the answer of validate_file
    std::string preview;   // parse_mrk's error text, empty when it answers
  } cases[] = {
      {missing, R"j({"valid":false,"file_type":"unknown","info":"Файл не найден: )j" + missing.string() + R"j(","warnings":[]})j",
       "Файл не найден: " + missing.string()},
      {empty, R"j({"valid":false,"file_type":"unknown","info":"Файл пуст (0 байт)","warnings":[]})j",
       "MRK файл пуст — не содержит меток камеры. Возможно, это неправильный файл."},
      {capital, R"j({"valid":true,"file_type":"MRK","info":"1 меток камеры, модель: Unknown DJI Model","warnings":[]})j", ""},
      {rinex_as_mrk,
       R"j({"valid":false,"file_type":"MRK","info":"Ошибка парсинга MRK: Failed to parse line 1: expected at least 13 fields, got 8","warnings":[]})j",
       "Ошибка в строке 1 MRK файла: expected at least 13 fields, got 8. Файл повреждён или имеет нестандартный формат."},
  };
  // validate_file answers successfully in every case, carrying its verdict in the JSON, which is
  // compared as exact text, so key order and message wording both matter; parse_mrk answers only
  // for the good file and otherwise fails with a message of its own.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    const auto validated = call("validate_file", {{"path", c.path.string()}});
    ASSERT_TRUE(validated) << validated.error();
    EXPECT_EQ(*validated, c.validate);
    const auto preview = call("parse_mrk", {{"path", c.path.string()}});
    if (c.preview.empty()) {
      ASSERT_TRUE(preview) << preview.error();
      EXPECT_EQ(nlohmann::json::parse(*preview)["count"], 1);
    } else {
      ASSERT_FALSE(preview) << *preview;
      EXPECT_EQ(preview.error(), c.preview);
    }
  }
}

// One photo of truth.csv: the GPS time and the true camera position.
struct Truth {
  double tow;
  double latitude, longitude, height;
};

// Skips the header line, splits each row on commas with no quoting, ignores rows of fewer than ten
// fields, and takes the time from the fourth field and latitude, longitude and height from the
// eighth to tenth; std::stod throws on a field that is not a number.
std::vector<Truth> read_truth(const fs::path& path) {
  std::ifstream in(path);
  std::vector<Truth> rows;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, ',');) fields.push_back(field);
    if (fields.size() < 10) continue;
    rows.push_back({std::stod(fields[3]), std::stod(fields[7]), std::stod(fields[8]), std::stod(fields[9])});
  }
  return rows;
}

// Nearest-rank 95th percentile of a non-empty list: for 20 values, ceil(0.95 × 20) − 1 = 18, the
// 19th smallest.
double percentile95(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(values.size()))) - 1];
}

// A flight made by the simulator into a folder of the test; arguments after the folder are its options.
fs::path simulate(const fs::path& folder, const std::string& options) {
  // The simulator's path is built in; the folder is single-quoted so spaces survive the shell, and
  // the output is discarded. A failing exit only fails the expectation: the folder is returned
  // either way.
  const std::string command = std::string(KESTRIVON_SIMFLIGHT) + " --out '" + folder.string() + "' " + options + " >/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return folder;
}

// The request every flight test starts from; a null base_station leaves the base to the
// observation file's header, as the header test checks.
nlohmann::ordered_json flight_request(const fs::path& flight) {
  return {{"rover_obs", (flight / "rover.obs").string()},
          {"base_obs", (flight / "base.obs").string()},
          {"nav_files", {(flight / "nav.rnx").string()}},
          {"mrk_file", (flight / "Timestamp.MRK").string()},
          {"elevation_mask", 15},
          {"frequency_mode", "L1L2"},
          {"filter_type", "combined"},
          {"satellite_systems", {"G", "R", "E", "C"}},
          {"glonass_ar", "fixhold"},
          {"base_station", nullptr}};
}

// The base header's APPROX POSITION XYZ.
processing::Ecef header_position(const fs::path& base) {
  std::ifstream in(base);
  for (std::string line; std::getline(in, line);) {
    if (line.find("APPROX POSITION XYZ") != std::string::npos) {
      // The label starts after the 60th column, so only the first 60 characters hold the three
      // coordinates.
      std::istringstream numbers(line.substr(0, 60));
      processing::Ecef p;
      numbers >> p.x >> p.y >> p.z;
      return p;
    }
  }
  // No such line gives a default-built position.
  return {};
}

struct Accuracy {
  std::size_t photos = 0;
  std::size_t fixed = 0;
  std::size_t zero_deviation = 0;  // photos with a standard deviation that reads 0
  double horizontal95 = 0.0;
  double vertical95 = 0.0;
  double epoch_fix_rate = 0.0;  // percent of the trajectory
};

// Pairs camera positions with truth rows by index up to the shorter list, after expecting equal
// counts.
Accuracy against_truth(const nlohmann::json& result, const std::vector<Truth>& truth) {
  Accuracy accuracy;
  const auto& positions = result["camera_positions"];
  EXPECT_EQ(positions.size(), truth.size());
  std::vector<double> horizontal, vertical;
  for (std::size_t i = 0; i < std::min(positions.size(), truth.size()); ++i) {
    const auto& p = positions[i];
    ++accuracy.photos;
    if (p["fix_quality"] == "Fix") ++accuracy.fixed;
    EXPECT_NE(p["fix_quality"], "None") << i;
    // A photo counts once as zero-deviation however many of its three deviations are at or below
    // zero.
    for (const char* key : {"std_n", "std_e", "std_d"}) {
      if (p[key].get<double>() <= 0.0) {
        ++accuracy.zero_deviation;
        break;
      }
    }
    const double lat = truth[i].latitude * processing::degrees_to_radians;
    // Small-angle metres from degree differences on a sphere of the equatorial radius, east
    // narrowed by the cosine of latitude: 1e-7° of latitude is about 1e-7 × 111319.5 ≈ 0.011 m.
    const double north = (p["latitude"].get<double>() - truth[i].latitude) * processing::degrees_to_radians * 6378137.0;
    const double east = (p["longitude"].get<double>() - truth[i].longitude) * processing::degrees_to_radians *
                        6378137.0 * std::cos(lat);
    horizontal.push_back(std::hypot(north, east));
    vertical.push_back(std::abs(p["height"].get<double>() - truth[i].height));
  }
  // Both percentiles need at least one photo.
  accuracy.horizontal95 = percentile95(horizontal);
  accuracy.vertical95 = percentile95(vertical);
  // The epoch fix rate is the run's own statistic, over the whole trajectory rather than the
  // photos.
  accuracy.epoch_fix_rate = result["statistics"]["fix_rate"].get<double>();
  return accuracy;
}

// A clean flight: the forward and backward fixes agree, so practically every epoch and photo is Fix,
// within a centimetre horizontally and two vertically, and no photo reports a deviation of 0.
void expect_survey_grade(const Accuracy& a, const std::string& name) {
  EXPECT_LE(a.horizontal95, 0.01) << name;
  EXPECT_LE(a.vertical95, 0.02) << name;
  EXPECT_GE(a.epoch_fix_rate, 99.5) << name;
  EXPECT_GE(static_cast<double>(a.fixed), 0.99 * static_cast<double>(a.photos)) << name;
  EXPECT_EQ(a.zero_deviation, 0u) << name;
  // The summary line is printed even when an expectation fails, for comparing runs.
  std::cout << name << ": epochs " << a.epoch_fix_rate << " % Fix, photos " << a.fixed << "/" << a.photos
            << " Fix, 95 % horizontal " << a.horizontal95 << " m, vertical " << a.vertical95 << " m\n";
}

// The clean 15-minute 5 Hz flight with all four constellations, the base position from its header.
TEST_F(ProductCommands, SimulatedFlightFromTheBaseHeader) {
  TempFolder folder;
  // No options: the simulator's default flight.
  const fs::path flight = simulate(folder.path() / "flight", "");
  const auto answer = call("run_ppk", {{"request", flight_request(flight)}});
  ASSERT_TRUE(answer) << answer.error();
  const auto result = nlohmann::json::parse(*answer);
  // With base_station null the run must take both the base position and the antenna height from
  // the base file's header.
  EXPECT_EQ(result["base"]["position_source"], "rinex_header");
  EXPECT_EQ(result["base"]["antenna_source"], "rinex_header");
  EXPECT_EQ(result["base"]["antenna_height"], 1.5);
  expect_survey_grade(against_truth(result, read_truth(flight / "truth.csv")), "header");

  const auto events = app.events();
  // Exactly eight events are expected for the run, the last reporting the done stage at 100
  // percent.
  ASSERT_EQ(events.size(), 8u);
  EXPECT_TRUE(events.back().starts_with("ppk:progress {\"stage\":\"done\",\"percent\":100")) << events.back();
}

// A shorter flight with the base entered by hand, as latitude/longitude/height and as X/Y/Z.
TEST_F(ProductCommands, SimulatedFlightWithAManualBase) {
  TempFolder folder;
  const fs::path flight = simulate(folder.path() / "flight", "--duration 360 --seed 3");
  // The header's approximate XYZ, also turned into latitude, longitude and height, is entered by
  // hand both ways, so both entries describe the same point and are judged against the same truth.
  const processing::Ecef base = header_position(flight / "base.obs");
  const processing::Geodetic geodetic = processing::ecef_to_geodetic(base.x, base.y, base.z);
  const auto truth = read_truth(flight / "truth.csv");
  const std::pair<std::string, nlohmann::ordered_json> entries[] = {
      {"geodetic",
       {{"coordinates", {{"format", "geodetic"}, {"lat", geodetic.latitude}, {"lon", geodetic.longitude},
                         {"height", geodetic.height}}},
        {"antenna_height", 1.5}}},
      {"ecef", {{"coordinates", {{"format", "ecef"}, {"x", base.x}, {"y", base.y}, {"z", base.z}}}, {"antenna_height", 1.5}}},
  };
  for (const auto& [name, entry] : entries) {
    auto request = flight_request(flight);
    // Replaces the null base of the default request with the hand entry.
    request["base_station"] = entry;
    const auto answer = call("run_ppk", {{"request", request}});
    ASSERT_TRUE(answer) << answer.error();
    const auto result = nlohmann::json::parse(*answer);
    EXPECT_EQ(result["base"]["position_source"], "manual") << name;
    EXPECT_EQ(result["base"]["antenna_source"], "manual") << name;
    expect_survey_grade(against_truth(result, truth), name);
  }
}

// A rover that records no Doppler: the receiver dynamics stay off, and the run fixes as with Doppler.
TEST_F(ProductCommands, SimulatedFlightWithoutRoverDoppler) {
  TempFolder folder;
  const fs::path flight = simulate(folder.path() / "flight", "--duration 240 --seed 5 --rover_doppler false");
  std::ifstream rover(flight / "rover.obs");
  // Reads only the header: every observation-type line must list no Doppler code, so a match of "
  // D" in its first 60 columns fails.
  for (std::string line; std::getline(rover, line) && line.find("END OF HEADER") == std::string::npos;) {
    if (line.find("SYS / # / OBS TYPES") != std::string::npos) {
      EXPECT_EQ(line.substr(0, 60).find(" D"), std::string::npos) << line;
    }
  }
  const auto answer = call("run_ppk", {{"request", flight_request(flight)}});
  ASSERT_TRUE(answer) << answer.error();
  expect_survey_grade(against_truth(nlohmann::json::parse(*answer), read_truth(flight / "truth.csv")), "no Doppler");
}

}  // namespace
}  // namespace kestrivon::app
