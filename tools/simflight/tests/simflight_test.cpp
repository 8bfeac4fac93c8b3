/*
 * Tests simflight through the files it writes. They check that scenario JSON is read and that
 * faulty scenarios are rejected with a reason. Each flight is written to a temporary folder and
 * read back with RTKLIB's RINEX reader and with plain text checks: header fields, RINEX line
 * layout, camera events against truth, and sameness for the same seed. Each failure switch is
 * compared against a clean flight of the same seed, which is why unrelated values must match
 * exactly. Most tests start from short_flight, four minutes at 1 Hz, so counts like 240 epochs
 * follow from it.
 */
#include "flight_folder.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <map>
#include <set>

#include "rinex_reader.hpp"

namespace kestrivon::simflight::testing {
namespace {

// A four-minute 1 Hz flight at 30 m: two short lines, quick to make.
constexpr std::string_view kShortFlight =
    R"("duration": 240, "rate": 1, "height": 30, "line_length": 100, "ground_time": 20, "photo_interval": 1.5)";

// The short flight with the keys of `extra` in place of its own.
Scenario short_flight(std::string_view extra = "") {
  // kShortFlight holds members without braces so it can be wrapped here and merged with extra.
  auto base = json::parse("{" + std::string(kShortFlight) + "}");
  auto changes = json::parse("{" + std::string(extra) + "}");
  EXPECT_TRUE(base && changes) << extra;
  if (!base || !changes) return Scenario{};
  auto& members = std::get<json::Object>(base->data);
  for (auto& [key, value] : std::get<json::Object>(changes->data)) {
    // A key from extra replaces the base member by removal and re-append, because read_scenario
    // rejects duplicate fields.
    std::erase_if(members, [&](const json::Member& m) { return m.first == key; });
    members.emplace_back(key, value);
  }
  auto scenario = read_scenario(*base);
  EXPECT_TRUE(scenario.has_value()) << extra << ": " << (scenario ? "" : scenario.error());
  return scenario ? *scenario : Scenario{};
}

std::array<double, 3> ecef_of(double lat_deg, double lon_deg, double height) {
  const double pos[3] = {lat_deg * D2R, lon_deg * D2R, height};
  std::array<double, 3> r{};
  pos2ecef(pos, r.data());
  return r;
}

// East, north, up of `point` relative to `origin`.
std::array<double, 3> enu_between(const std::array<double, 3>& origin, const std::array<double, 3>& point) {
  double pos[3], d[3], enu[3];
  // The horizon is taken at origin's geodetic position, so the result is east, north, up as seen
  // from origin.
  ecef2pos(origin.data(), pos);
  for (int i = 0; i < 3; ++i) d[i] = point[i] - origin[i];
  ecef2enu(pos, d, enu);
  return {enu[0], enu[1], enu[2]};
}

double distance(const double* a, const double* b) { return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]); }

TEST(SimflightScenario, ReadsKeysAndRejectsFaults) {
  const Scenario s = scenario_from(
      R"({"seed": 9, "systems": "GR", "rate": 10, "slips": [{"time": 30, "satellite": "G05", "cycles": [9, 7], "flagged": true}],
          "camera_offset": [0.1, 0.0, 0.2], "mrk_layout": "columns", "base_day_offset": -1})");
  // The keys given must arrive in the Scenario's fields unchanged.
  EXPECT_EQ(s.seed, 9u);
  EXPECT_EQ(s.systems, "GR");
  EXPECT_EQ(s.rate, 10.0);
  ASSERT_EQ(s.slips.size(), 1u);
  EXPECT_EQ(s.slips[0].satellite, "G05");
  EXPECT_TRUE(s.slips[0].flagged);
  EXPECT_EQ(s.mrk_layout, MrkLayout::Columns);
  EXPECT_EQ(s.base_day_offset, -1);

  // Every JSON text parses, but read_scenario must refuse it with a message containing error_part.
  struct Case {
    std::string_view json;
    std::string_view error_part;
  } cases[] = {
      {R"({"sede": 1})", "unknown field `sede`"},
      {R"({"seed": 1, "seed": 2})", "duplicate field `seed`"},
      {R"({"rate": 3})", "rate"},
      {R"({"systems": "GX"})", "systems"},
      {R"({"systems": "GG"})", "systems"},
      {R"({"nav_systems": "C", "systems": "GR"})", "nav_systems"},
      {R"({"duration": -5})", "positive"},
      {R"({"humidity": 1.5})", "humidity"},
      {R"({"slips": [{"time": 5000}]})", "slips"},
      {R"({"slips": [{"satellite": "G01"}]})", "missing field `time`"},
      {R"({"base_day_offset": 0.5})", "whole number"},
      {R"({"mrk_layout": "csv"})", "unknown variant"},
      {R"({"camera_offset": [1, 2]})", "invalid length 2"},
      {R"({"rate_changes": [{"time": 100, "rate": 3}]})", "rate_changes"},
      {R"({"rate_changes": [{"time": 0, "rate": 1}]})", "rate_changes"},
      {R"({"rate_changes": [{"time": 300, "rate": 1}, {"time": 200, "rate": 5}]})", "increasing order"},
      {R"({"rate_changes": [{"time": 900, "rate": 1}]})", "inside the flight"},
      {R"({"rate_changes": [{"time": 100}]})", "missing field `rate`"},
      {R"({"missing_epochs": 1})", "missing_epochs"},
      {R"({"missing_epochs": -0.1})", "missing_epochs"},
      {R"([1, 2])", "struct Scenario"},
  };
  for (const Case& c : cases) {
    auto value = json::parse(c.json);
    ASSERT_TRUE(value.has_value()) << c.json;
    auto read = read_scenario(*value);
    ASSERT_FALSE(read.has_value()) << c.json;
    EXPECT_NE(read.error().find(c.error_part), std::string::npos) << c.json << " -> " << read.error();
  }
}

// These scenarios read without error, but write_flight must refuse them, and the reason shows in
// FlightFolder::error.
TEST(SimflightScenario, FlightsThatCannotBeMadeFailWithAReason) {
  struct Case {
    std::string_view json;
    std::string_view error_part;
  } cases[] = {
      {R"({"duration": 60})", "too short"},
      {R"({"date": "31.10.2012"})", "date"},
      {R"({"duration": 240, "rate": 1, "height": 30, "line_length": 100, "ground_time": 20,
           "slips": [{"time": 0, "satellite": "G"}]})", "no satellite G"},
  };
  for (const Case& c : cases) {
    FlightFolder flight(scenario_from(c.json));
    EXPECT_FALSE(flight.ok()) << c.json;
    EXPECT_NE(flight.error().find(c.error_part), std::string::npos) << c.json << " -> " << flight.error();
  }
}

TEST(SimflightFiles, RtklibReadsTheCleanFlightBack) {
  const Scenario scenario = short_flight();
  FlightFolder flight(scenario);
  ASSERT_TRUE(flight.ok()) << flight.error();

  auto nav = read_rinex(flight.file("nav.rnx"));
  ASSERT_EQ(nav->status, 1);
  std::map<int, std::set<int>> nav_satellites;
  // GPS, Galileo and BeiDou satellites are grouped by system from their ephemerides; GLONASS
  // satellites come from geph.
  for (int i = 0; i < nav->nav.n; ++i) nav_satellites[satsys(nav->nav.eph[i].sat, nullptr)].insert(nav->nav.eph[i].sat);
  for (int i = 0; i < nav->nav.ng; ++i) nav_satellites[SYS_GLO].insert(nav->nav.geph[i].sat);
  for (int sys : {SYS_GPS, SYS_GLO, SYS_GAL, SYS_CMP}) EXPECT_GE(nav_satellites[sys].size(), 20u) << sys;

  auto rover = read_rinex(flight.file("rover.obs"), 1);
  ASSERT_EQ(rover->status, 1);
  // 240 s at 1 Hz gives 240 epochs.
  EXPECT_EQ(rover->epochs, 240);
  std::map<int, int> per_system;
  for (int i = 0; i < rover->obs.n; ++i) {
    const obsd_t& o = rover->obs.data[i];
    // Only observations at the first epoch are counted per system, so each count is the number of
    // satellites in view at take-off.
    if (timediff(o.time, rover->obs.data[0].time) == 0.0) ++per_system[satsys(o.sat, nullptr)];
    for (int f = 0; f < 2; ++f) {
      ASSERT_NE(o.P[f], 0.0);
      ASSERT_NE(o.L[f], 0.0);
      ASSERT_NE(o.D[f], 0.0f);
      // SNR is stored in units of SNR_UNIT, so this requires every signal above 19 dB-Hz.
      ASSERT_GT(o.SNR[f] * SNR_UNIT, 19.0);
    }
  }
  for (int sys : {SYS_GPS, SYS_GLO, SYS_GAL, SYS_CMP}) EXPECT_GE(per_system[sys], 4) << sys;
  // GLONASS frequency channels in the observation header are those of the navigation file.
  for (int i = 0; i < nav->nav.ng; ++i) {
    int prn = 0;
    satsys(nav->nav.geph[i].sat, &prn);
    // The reader stores each channel number offset by 8, hence the subtraction before comparing
    // with the ephemeris's frequency number.
    EXPECT_EQ(rover->nav.glo_fcn[prn - 1] - 8, nav->nav.geph[i].frq) << "R" << prn;
  }

  const std::string rover_text = flight.text("rover.obs");
  EXPECT_EQ(header_value(rover_text, "RINEX VERSION / TYPE").substr(0, 41), "     3.04           OBSERVATION DATA    M");
  EXPECT_EQ(header_value(rover_text, "TIME OF FIRST OBS"), "  2012    10    31    09    00   00.0000000     GPS         ");
  // The last observation is 3:59 after the start, the 240th epoch at 1 Hz.
  EXPECT_EQ(header_value(rover_text, "TIME OF LAST OBS"), "  2012    10    31    09    03   59.0000000     GPS         ");
  EXPECT_NE(rover_text.find("> 2012 10 31 09 03 59.0000000"), std::string::npos);
  // Header fields are compared as fixed text because RINEX readers depend on column positions.
  EXPECT_EQ(header_value(rover_text, "SYS / # / OBS TYPES").substr(0, 38), "G    8 C1C L1C D1C S1C C2W L2W D2W S2W");

  // The base stands 2 km from the take-off point with its antenna 1.5 m above the marker; RTKLIB's
  // own single-point solution from the base's pseudoranges finds it within a few metres.
  auto base = read_rinex(flight.file("base.obs"), 2);
  ASSERT_EQ(base->status, 1);
  const auto takeoff = ecef_of(scenario.latitude, scenario.longitude, scenario.ground_height);
  double marker_pos[3];
  ecef2pos(base->sta.pos, marker_pos);
  // The marker is 2 km from take-off to within 0.5 m, and its height equals the take-off ground
  // height.
  EXPECT_NEAR(distance(base->sta.pos, takeoff.data()), 2000.0, 0.5);
  EXPECT_NEAR(marker_pos[2], scenario.ground_height, 1e-3);
  EXPECT_EQ(base->sta.del[0], 0.0);
  EXPECT_EQ(base->sta.del[1], 0.0);
  // The antenna height is written as an up offset, with no east or north offset.
  EXPECT_EQ(base->sta.del[2], 1.5);

  prcopt_t opt = prcopt_default;
  opt.navsys = SYS_GPS | SYS_GLO | SYS_GAL | SYS_CMP;
  opt.ionoopt = IONOOPT_BRDC;
  opt.tropopt = TROPOPT_SAAS;
  int first_epoch = 0;
  while (first_epoch < base->obs.n && timediff(base->obs.data[first_epoch].time, base->obs.data[0].time) == 0.0) ++first_epoch;
  sol_t sol{};
  char message[128] = "";
  ASSERT_TRUE(pntpos(base->obs.data, first_epoch, &nav->nav, &opt, &sol, nullptr, nullptr, message)) << message;
  const double up[3] = {0.0, 0.0, 1.5};
  double arp[3];
  enu2ecef(marker_pos, up, arp);
  // The 1.5 m up offset is turned into ECEF at the marker's horizon and added, giving the antenna
  // point that pntpos solves for.
  for (int i = 0; i < 3; ++i) arp[i] += base->sta.pos[i];
  EXPECT_LT(distance(sol.rr, arp), 5.0);
}

// Line shapes that quick scanners rely on: observation records begin with ">" or a satellite id,
// navigation records with a satellite id and the epoch in fixed columns, continuation lines with
// four blanks; header labels from column 61.
TEST(SimflightFiles, AFlightRunsOnAcrossMidnightAndTheGpsWeeksStart) {
  // Saturday 2012-11-03, 23:58 GPS time: the flight ends in the next day and the next GPS week.
  FlightFolder flight(short_flight(R"("date": "2012-11-03", "start": "23:58:00")"));
  ASSERT_TRUE(flight.ok()) << flight.error();
  // The truth file must hold more than the header row before time continuity can be checked.
  const auto truth = lines(flight.text("truth.csv"));
  ASSERT_GT(truth.size(), 10u);
  std::set<int> weeks;
  double previous = 0.0;
  for (std::size_t i = 1; i < truth.size(); ++i) {
    const auto t = split(truth[i], ',');
    ASSERT_EQ(t.size(), 10u) << truth[i];
    const int week = std::stoi(t[2]);
    const double tow = std::stod(t[3]);
    ASSERT_GE(tow, 0.0);
    ASSERT_LT(tow, 604800.0);
    weeks.insert(week);
    // Week and time of week are joined into one continuous count, so the week rollover does not
    // look like time running backwards. For example, 604790 s in week w followed by 10 s in week
    // w+1 is 20 s later.
    const double seconds = week * 604800.0 + tow;
    EXPECT_GT(seconds, previous) << truth[i];
    // The first row is compared against zero with a huge bound; after that, consecutive photos
    // must be less than 60 s apart.
    EXPECT_LT(seconds - previous, previous == 0.0 ? 1e12 : 60.0) << truth[i];
    previous = seconds;
  }
  ASSERT_EQ(weeks.size(), 2u);
  // The photos span exactly two consecutive GPS weeks.
  EXPECT_EQ(*weeks.rbegin(), *weeks.begin() + 1);

  // Every epoch of the rover is written, and the navigation file gives every satellite it sees a
  // position on both sides of midnight.
  auto rover = read_rinex(flight.file("rover.obs"), 1);
  ASSERT_EQ(rover->status, 1);
  EXPECT_EQ(rover->epochs, 240);
  auto nav = read_rinex(flight.file("nav.rnx"));
  ASSERT_EQ(nav->status, 1);
  const gtime_t first = rover->obs.data[0].time, last = rover->obs.data[rover->obs.n - 1].time;
  int week = 0;
  // The flight starts within the last 800 s of one week and ends within the first 300 s of the
  // next.
  EXPECT_GT(time2gpst(first, &week), 604000.0);
  EXPECT_LT(time2gpst(last, &week), 300.0);
  for (const gtime_t at : {first, last}) {
    int seen = 0;
    for (int i = 0; i < rover->obs.n; ++i) {
      const obsd_t& o = rover->obs.data[i];
      if (timediff(o.time, at) != 0.0) continue;
      double rs[6], dts[2], var = 0.0;
      int svh = 0;
      // Every satellite seen at the first and at the last epoch must get a broadcast position, so
      // ephemerides must cover both sides of the rollover.
      EXPECT_EQ(satpos(o.time, o.time, o.sat, EPHOPT_BRDC, &nav->nav, rs, dts, &var, &svh), 1) << o.sat;
      ++seen;
    }
    EXPECT_GE(seen, 20);
  }
}

TEST(SimflightFiles, FilesKeepTheRinex3LineLayout) {
  FlightFolder flight(short_flight());
  ASSERT_TRUE(flight.ok()) << flight.error();
  // A satellite id is a system letter from GREC followed by two digits.
  auto is_satellite_id = [](std::string_view line) {
    return line.size() >= 3 && std::string_view("GREC").find(line[0]) != std::string_view::npos &&
           std::isdigit(static_cast<unsigned char>(line[1])) && std::isdigit(static_cast<unsigned char>(line[2]));
  };
  for (const char* name : {"rover.obs", "base.obs", "nav.rnx"}) {
    SCOPED_TRACE(name);
    const auto all = lines(flight.text(name));
    std::size_t i = 0;
    for (; i < all.size(); ++i) {
      // Each header line carries its label from column 61, so it is 61 to 80 characters long.
      ASSERT_GE(all[i].size(), 61u) << all[i];
      ASSERT_LE(all[i].size(), 80u) << all[i];
      if (all[i].substr(60).starts_with("END OF HEADER")) break;
    }
    // Fails when the file has no END OF HEADER line.
    ASSERT_LT(i, all.size());
    int records = 0;
    for (++i; i < all.size(); ++i) {
      const std::string& line = all[i];
      if (std::string_view(name) == "nav.rnx") {
        // Navigation continuation lines start with four blanks and are not checked further.
        if (line.starts_with("    ")) continue;
        ASSERT_TRUE(is_satellite_id(line) && line.size() > 23 && line[3] == ' ' && line[8] == ' ') << line;
        // These columns hold the first digit of the year, month, day, hour, minute and second of
        // the record's epoch.
        for (int column : {4, 9, 12, 15, 18, 21}) ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(line[column]))) << line;
      } else {
        ASSERT_TRUE(line.starts_with("> ") || is_satellite_id(line)) << line;
      }
      ++records;
    }
    // More than 100 data lines per file shows that the checks above ran over real records.
    EXPECT_GT(records, 100);
  }
}

TEST(SimflightFiles, CameraEventsAndTruthDescribeTheSamePhotos) {
  const Scenario scenario = short_flight();
  FlightFolder flight(scenario);
  ASSERT_TRUE(flight.ok()) << flight.error();
  const auto mrk = lines(flight.text("Timestamp.MRK"));
  const auto truth = lines(flight.text("truth.csv"));
  ASSERT_GT(mrk.size(), 5u);
  // The MRK file has one line per photo, and truth.csv has a header row plus one row per photo.
  ASSERT_EQ(truth.size(), mrk.size() + 1);
  EXPECT_EQ(truth[0],
            "index,filename,gps_week,gps_tow,antenna_latitude,antenna_longitude,antenna_height,camera_latitude,"
            "camera_longitude,camera_height");
  for (std::size_t i = 0; i < mrk.size(); ++i) {
    const auto f = split(mrk[i], '\t');
    const auto t = split(truth[i + 1], ',');
    // Each MRK line has 11 tab-separated fields: index, time of week, week in brackets, N, E and V
    // offsets in millimetres, latitude, longitude, ellipsoidal height, a three-part field and the
    // quality field.
    ASSERT_EQ(f.size(), 11u) << mrk[i];
    ASSERT_EQ(t.size(), 10u) << truth[i + 1];
    EXPECT_EQ(f[0], std::to_string(i + 1));
    EXPECT_EQ(f[1], t[3]);  // the same GPS time
    EXPECT_EQ(f[2], "[" + t[2] + "]");
    // The N offset is six characters plus the two-character suffix.
    EXPECT_EQ(f[3].size(), 8u);  // offsets padded to six characters before the suffix
    EXPECT_TRUE(f[3].ends_with(",N") && f[4].ends_with(",E") && f[5].ends_with(",V")) << mrk[i];
    EXPECT_TRUE(f[6].ends_with(",Lat") && f[7].ends_with(",Lon") && f[8].ends_with(",Ellh")) << mrk[i];
    EXPECT_EQ(f[10], "16,Q");
    EXPECT_EQ(split(f[9], ',').size(), 3u);

    // The offsets are in millimetres, and V points down, so it is compared with minus up.
    const double north = std::stod(f[3]) / 1000.0, east = std::stod(f[4]) / 1000.0, down = std::stod(f[5]) / 1000.0;
    const auto antenna = ecef_of(std::stod(t[4]), std::stod(t[5]), std::stod(t[6]));
    const auto camera = ecef_of(std::stod(t[7]), std::stod(t[8]), std::stod(t[9]));
    // The camera's position relative to the antenna, in the antenna's horizon, must match the MRK
    // offsets to 0.1 mm.
    const auto offset = enu_between(antenna, camera);
    EXPECT_NEAR(offset[0], east, 1e-4);
    EXPECT_NEAR(offset[1], north, 1e-4);
    EXPECT_NEAR(offset[2], -down, 1e-4);
    // The offset turns with the heading but keeps its length.
    EXPECT_NEAR(std::hypot(north, east), std::hypot(scenario.camera_offset[0], scenario.camera_offset[1]), 1.5e-3);
    // Photos are taken on the lines, at flight height (level in the take-off point's horizon, so a
    // few millimetres higher above the ellipsoid away from it); the drone's own position is metres off.
    EXPECT_NEAR(std::stod(t[6]), scenario.ground_height + scenario.height + 0.02, 0.03);
    const auto own = ecef_of(std::stod(f[6]), std::stod(f[7]), std::stod(f[8]));
    // The drone's own logged position may lie metres from the true antenna, but not more than 12
    // m.
    EXPECT_LT(std::hypot(own[0] - antenna[0], own[1] - antenna[1], own[2] - antenna[2]), 12.0);
  }
}

TEST(SimflightFiles, TheSameSeedMakesTheSameFiles) {
  FlightFolder first(short_flight());
  FlightFolder second(short_flight());
  FlightFolder other(short_flight(R"("seed": 2)"));
  // Two flights from the same default seed must be byte-identical, and seed 2 must change the
  // rover observations.
  ASSERT_TRUE(first.ok() && second.ok() && other.ok());
  for (const char* name : {"base.obs", "rover.obs", "nav.rnx", "Timestamp.MRK", "truth.csv"}) {
    EXPECT_EQ(first.text(name), second.text(name)) << name;
  }
  EXPECT_NE(first.text("rover.obs"), other.text("rover.obs"));
  // No temporary ephemeris file may be left in the flight folder.
  EXPECT_FALSE(std::filesystem::exists(first.file("simflight-ephemerides.tmp")));
}

// Each failure switch, checked on the files it changes.
TEST(SimflightFiles, ScenarioSwitchesShowInTheFiles) {
  struct Case {
    std::string_view name;
    std::string_view json;
    // Each case applies one switch to the short flight, and check inspects the files that switch
    // should change.
    std::function<void(const FlightFolder&)> check;
  };
  const Case cases[] = {
      {"no base header position", R"("base_header_position": false)",
       [](const FlightFolder& f) {
         // With the switch off, the base header's approximate position is written as zeros.
         EXPECT_EQ(header_value(f.text("base.obs"), "APPROX POSITION XYZ"),
                   "        0.0000        0.0000        0.0000                  ");
       }},
      {"rover without Doppler", R"("rover_doppler": false)",
       [](const FlightFolder& f) {
         // Without Doppler the rover lists six observation types per system, while the base keeps
         // eight.
         EXPECT_EQ(header_value(f.text("rover.obs"), "SYS / # / OBS TYPES").substr(0, 30), "G    6 C1C L1C S1C C2W L2W S2W");
         EXPECT_EQ(header_value(f.text("base.obs"), "SYS / # / OBS TYPES").substr(0, 10), "G    8 C1C");
         auto rover = read_rinex(f.file("rover.obs"));
         // With no Doppler field in the file, the reader leaves every rover D[0] at zero.
         for (int i = 0; i < rover->obs.n; ++i) ASSERT_EQ(rover->obs.data[i].D[0], 0.0f);
       }},
      {"base without Doppler", R"("base_doppler": false)",
       [](const FlightFolder& f) {
         EXPECT_EQ(header_value(f.text("base.obs"), "SYS / # / OBS TYPES").substr(0, 10), "G    6 C1C");
       }},
      {"base on another day", R"("base_day_offset": 1)",
       [](const FlightFolder& f) {
         EXPECT_EQ(header_value(f.text("base.obs"), "TIME OF FIRST OBS").substr(0, 40), "  2012    11    01    09    00   00.0000");
         EXPECT_EQ(header_value(f.text("rover.obs"), "TIME OF FIRST OBS").substr(0, 40), "  2012    10    31    09    00   00.0000");
         auto base = read_rinex(f.file("base.obs"), 2);
         EXPECT_EQ(base->epochs, 240);
         // More than 20 observations per epoch on average shows that the shifted base still sees
         // the full sky.
         EXPECT_GT(base->obs.n, 240 * 20);
       }},
      {"navigation of another day", R"("nav_day_offset": 1)",
       [](const FlightFolder& f) {
         auto nav = read_rinex(f.file("nav.rnx"));
         const double ep[6] = {2012, 11, 1, 0, 0, 0};
         const gtime_t day = epoch2time(ep);
         ASSERT_GT(nav->nav.n, 0);
         // Every ephemeris is dated no earlier than two hours before the day after the flight, and
         // every GLONASS ephemeris no earlier than thirty minutes before it.
         for (int i = 0; i < nav->nav.n; ++i) ASSERT_GT(timediff(nav->nav.eph[i].toe, day), -7200.0);
         for (int i = 0; i < nav->nav.ng; ++i) ASSERT_GT(timediff(nav->nav.geph[i].toe, day), -1800.0);
       }},
      {"navigation without BeiDou", R"("nav_systems": "GRE")",
       [](const FlightFolder& f) {
         auto nav = read_rinex(f.file("nav.rnx"));
         for (int i = 0; i < nav->nav.n; ++i) ASSERT_NE(satsys(nav->nav.eph[i].sat, nullptr), SYS_CMP);
         auto rover = read_rinex(f.file("rover.obs"));
         // The rover still observes BeiDou even though the navigation file carries no BeiDou
         // ephemerides.
         EXPECT_TRUE(std::any_of(rover->obs.data, rover->obs.data + rover->obs.n,
                                 [](const obsd_t& o) { return satsys(o.sat, nullptr) == SYS_CMP; }));
       }},
      {"base at 1 Hz under a 5 Hz rover", R"("rate": 5, "base_rate": 1)",
       [](const FlightFolder& f) {
         EXPECT_EQ(header_value(f.text("base.obs"), "INTERVAL").substr(0, 10), "     1.000");
         EXPECT_EQ(header_value(f.text("rover.obs"), "INTERVAL").substr(0, 10), "     0.200");
         EXPECT_EQ(read_rinex(f.file("base.obs"), 2)->epochs, 240);
         // 240 s gives 240 base epochs at 1 Hz and 1200 rover epochs at 5 Hz.
         EXPECT_EQ(read_rinex(f.file("rover.obs"))->epochs, 1200);
       }},
      {"base that stops early", R"("base_stops_early": 60)",
       [](const FlightFolder& f) {
         // Stopping 60 s early moves the base's last epoch back one minute and leaves 180 epochs.
         EXPECT_EQ(header_value(f.text("base.obs"), "TIME OF LAST OBS").substr(0, 40), "  2012    10    31    09    02   59.0000");
         EXPECT_EQ(read_rinex(f.file("base.obs"), 2)->epochs, 180);
       }},
      {"5 Hz, then 1 Hz from 100.5 s, then 2 Hz from 200 s",
       R"("rate": 5, "rate_changes": [{"time": 100.5, "rate": 1}, {"time": 200, "rate": 2}])",
       [](const FlightFolder& f) {
         // A rover whose rate changes gets no INTERVAL header line.
         EXPECT_EQ(header_value(f.text("rover.obs"), "INTERVAL"), "");
         EXPECT_EQ(header_value(f.text("rover.obs"), "TIME OF LAST OBS").substr(0, 40), "  2012    10    31    09    03   59.5000");
         // The base runs at the rover's starting rate.
         EXPECT_EQ(header_value(f.text("base.obs"), "INTERVAL").substr(0, 10), "     0.200");
         auto rover = read_rinex(f.file("rover.obs"));
         // The first segment runs from 0 to 100.4 s every 0.2 s (503 epochs). The 1 Hz segment
         // runs from 101 to 199 s (99 epochs). The 2 Hz segment runs from 200 to 239.5 s (80
         // epochs).
         ASSERT_EQ(rover->epochs, 503 + 99 + 80);
         std::vector<double> times;
         for (int i = 0; i < rover->obs.n; ++i) {
           const double t = timediff(rover->obs.data[i].time, rover->obs.data[0].time);
           if (times.empty() || t != times.back()) times.push_back(t);
         }
         for (std::size_t i = 1; i < times.size(); ++i) {
           // The step into 101 s is 0.6 s because 1 Hz epochs fall on whole seconds after the
           // change at 100.5 s. The step into 200 s is still 1.0 s because 199 s belongs to the 1
           // Hz segment.
           const double expected = times[i] < 100.5 ? 0.2 : times[i] == 101.0 ? 0.6 : times[i] <= 200.0 ? 1.0 : 0.5;
           ASSERT_NEAR(times[i] - times[i - 1], expected, 1e-6) << times[i];
         }
       }},
      {"10 km baseline", R"("baseline": 10000)",
       [](const FlightFolder& f) {
         auto base = read_rinex(f.file("base.obs"), 2);
         auto rover = read_rinex(f.file("rover.obs"));
         // Both positions come from the file headers, so the baseline is checked to within 5 m.
         EXPECT_NEAR(distance(base->sta.pos, rover->sta.pos), 10000.0, 5.0);
       }},
      {"flight on another date", R"("date": "2024-05-01")",
       [](const FlightFolder& f) {
         EXPECT_EQ(header_value(f.text("rover.obs"), "TIME OF FIRST OBS").substr(0, 40), "  2024    05    01    09    00   00.0000");
         const std::string nav_text = f.text("nav.rnx");
         EXPECT_EQ(header_value(nav_text, "LEAP SECONDS").substr(0, 6), "    18");
         EXPECT_NE(nav_text.find("\nG01 2024 05 01 00 00 00"), std::string::npos);
         EXPECT_NE(nav_text.find("\nR01 2024 05 01 00 15 00"), std::string::npos);  // UTC quarter hours
         // The week in the MRK events follows the new date.
         EXPECT_TRUE(split(lines(f.text("Timestamp.MRK"))[0], '\t')[2] == "[2312]");
         auto rover = read_rinex(f.file("rover.obs"));
         EXPECT_EQ(rover->epochs, 240);
       }},
      {"column layout of the camera events", R"("mrk_layout": "columns")",
       [](const FlightFolder& f) {
         const auto mrk = lines(f.text("Timestamp.MRK"));
         ASSERT_GT(mrk.size(), 2u);
         EXPECT_TRUE(mrk[0].starts_with("Index "));
         const auto columns = split(mrk[1], ' ');
         // The column layout puts a header line first, then 14 space-separated columns per photo:
         // index, week, time of week matching truth.csv, and the image name in column 12.
         ASSERT_EQ(columns.size(), 14u);
         EXPECT_EQ(columns[0], "1");
         EXPECT_EQ(columns[1], "1712");
         EXPECT_EQ(columns[12], "DJI_0001.JPG");
         EXPECT_EQ(columns[2], split(lines(f.text("truth.csv"))[1], ',')[3]);
       }},
  };
  // Each switch gets a fresh folder, so one case's files never affect another's.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlightFolder flight(short_flight(c.json));
    ASSERT_TRUE(flight.ok()) << flight.error();
    c.check(flight);
  }
}

// The phase of a slipped satellite differs from the clean flight's by exactly the slip, from the
// slip on; everything else is untouched.
TEST(SimflightFiles, CycleSlipsChangeOnlyTheSlippedPhase) {
  struct Case {
    std::string_view slip;
    bool flagged;
  } cases[] = {
      {R"("slips": [{"time": 100, "satellite": "G", "cycles": [9, 7]}])", false},
      {R"("slips": [{"time": 100, "satellite": "E", "cycles": [-1, 0], "flagged": true}])", true},
  };
  FlightFolder clean(short_flight());
  ASSERT_TRUE(clean.ok()) << clean.error();
  auto before = read_rinex(clean.file("rover.obs"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slip);
    FlightFolder slipped(short_flight(c.slip));
    ASSERT_TRUE(slipped.ok()) << slipped.error();
    auto after = read_rinex(slipped.file("rover.obs"));
    // Same seed and same observation count, so the two flights are compared observation by
    // observation at the same index.
    ASSERT_EQ(after->obs.n, before->obs.n);
    const gtime_t t0 = before->obs.data[0].time;
    std::set<int> changed;
    int flags = 0;
    for (int i = 0; i < after->obs.n; ++i) {
      const obsd_t& a = after->obs.data[i];
      const obsd_t& b = before->obs.data[i];
      ASSERT_EQ(a.sat, b.sat);
      // Pseudoranges stay untouched; only the phase of one satellite may change.
      EXPECT_EQ(a.P[0], b.P[0]);
      const double d1 = a.L[0] - b.L[0], d2 = a.L[1] - b.L[1];
      // Any phase difference above 1e-6 cycles counts as a change, and it must appear only from
      // 100 s on.
      if (std::fabs(d1) > 1e-6 || std::fabs(d2) > 1e-6) {
        ASSERT_GE(timediff(a.time, t0), 100.0);
        changed.insert(a.sat);
        if (c.flagged) {
          EXPECT_NEAR(d1, -1.0, 2e-3);
          EXPECT_NEAR(d2, 0.0, 2e-3);
        } else {
          EXPECT_NEAR(d1, 9.0, 2e-3);
          EXPECT_NEAR(d2, 7.0, 2e-3);
        }
      }
      // The slip bit may appear only in the flagged case, and only at the slip's own epoch.
      if (a.LLI[0] & LLI_SLIP) {
        ++flags;
        EXPECT_EQ(timediff(a.time, t0), 100.0);
      }
    }
    // Exactly one satellite slips even though only a system was named.
    EXPECT_EQ(changed.size(), 1u);
    EXPECT_EQ(flags, c.flagged ? 1 : 0);
  }
}

// Missing epochs are the clean flight's epochs left out: the ones written are unchanged, the first and
// the last are always there, and about the asked share is gone.
TEST(SimflightFiles, MissingEpochsAreLeftOutOfTheCleanFlight) {
  FlightFolder clean(short_flight());
  FlightFolder thinned(short_flight(R"("missing_epochs": 0.2)"));
  ASSERT_TRUE(clean.ok() && thinned.ok());
  auto all = read_rinex(clean.file("rover.obs"));
  auto kept = read_rinex(thinned.file("rover.obs"));
  // The summary counts only the epochs actually written.
  EXPECT_EQ(thinned.summary().rover_epochs, kept->epochs);
  // 240 epochs with 20 % lost: 48 ± 6.2 expected.
  EXPECT_GE(all->epochs - kept->epochs, 48 - 25);
  EXPECT_LE(all->epochs - kept->epochs, 48 + 25);
  EXPECT_EQ(timediff(kept->obs.data[0].time, all->obs.data[0].time), 0.0);
  EXPECT_EQ(timediff(kept->obs.data[kept->obs.n - 1].time, all->obs.data[all->obs.n - 1].time), 0.0);
  // i only moves forward through the clean flight's observations, which are sorted by time like
  // the kept ones, so each kept observation must match at or after the previous match.
  int i = 0;
  for (int k = 0; k < kept->obs.n; ++k) {
    const obsd_t& o = kept->obs.data[k];
    while (i < all->obs.n && (timediff(all->obs.data[i].time, o.time) < 0.0 || all->obs.data[i].sat != o.sat)) ++i;
    ASSERT_LT(i, all->obs.n) << "an observation the clean flight does not have";
    ASSERT_EQ(timediff(o.time, all->obs.data[i].time), 0.0);
    ASSERT_EQ(o.P[0], all->obs.data[i].P[0]);
    ASSERT_EQ(o.L[1], all->obs.data[i].L[1]);
  }
  // Thinning touches only the rover observations; the camera events and the base file stay
  // byte-identical.
  EXPECT_EQ(thinned.text("Timestamp.MRK"), clean.text("Timestamp.MRK"));
  EXPECT_EQ(thinned.text("base.obs"), clean.text("base.obs"));
}

TEST(SimflightFiles, BankedTurnsLoseLowSatellitesAndFlagTheirReturn) {
  FlightFolder clean(short_flight());
  FlightFolder banked(short_flight(R"("turn_losses": true)"));
  ASSERT_TRUE(clean.ok() && banked.ok());
  auto with = read_rinex(banked.file("rover.obs"));
  auto without = read_rinex(clean.file("rover.obs"));
  // Banked turns drop satellites, not epochs, so the epoch counts agree while the observation
  // count falls.
  EXPECT_EQ(with->epochs, without->epochs);
  EXPECT_LT(with->obs.n, without->obs.n);
  int reacquired = 0;
  // A satellite coming back after a turn carries the slip bit on its first-frequency phase.
  for (int i = 0; i < with->obs.n; ++i) reacquired += (with->obs.data[i].LLI[0] & LLI_SLIP) ? 1 : 0;
  EXPECT_GT(reacquired, 0);
  // The base does not bank: its observations stay those of the clean flight.
  auto base_with = read_rinex(banked.file("base.obs"), 2);
  auto base_without = read_rinex(clean.file("base.obs"), 2);
  ASSERT_EQ(base_with->obs.n, base_without->obs.n);
  for (int i = 0; i < base_with->obs.n; ++i) {
    ASSERT_EQ(base_with->obs.data[i].sat, base_without->obs.data[i].sat);
    // Base phases must agree with the clean flight to within 2e-3 cycles.
    ASSERT_NEAR(base_with->obs.data[i].L[0], base_without->obs.data[i].L[0], 2e-3);
  }
}

}  // namespace
}  // namespace kestrivon::simflight::testing
