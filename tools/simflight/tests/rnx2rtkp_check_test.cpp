// The simulator checked by a program that shares no code with it: Debian's rnx2rtkp processes a
// clean flight, and its trajectory must meet the truth at the photos.
#include "flight_folder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>

#include "rinex_reader.hpp"

// environ hands the test's own environment to the child, including the PATH that posix_spawnp
// searches.
extern char** environ;

namespace kestrivon::simflight::testing {
namespace {

// RTKLIB's options for a drone flight: kinematic, L1+L2, base position from its RINEX header,
// receiver dynamics off (with dynamics on this engine needs Doppler to start).
constexpr std::string_view kOptions =
    "pos1-posmode       =kinematic\n"
    "pos1-frequency     =l1+2\n"
    "pos1-soltype       =forward\n"
    "pos1-elmask        =15\n"
    "pos1-dynamics      =off\n"
    "pos1-navsys        =45\n"
    "pos2-armode        =continuous\n"
    "pos2-gloarmode     =on\n"
    "pos2-arthres       =3\n"
    "ant2-postype       =rinex\n"
    "out-solformat      =xyz\n"
    "out-timesys        =gpst\n"
    "out-timeform       =tow\n";

// One line of rnx2rtkp's xyz output: time of week, ECEF position in metres, and quality, where 1
// means fixed.
struct SolutionEpoch {
  double tow;
  double xyz[3];
  int quality;
};

// Runs arguments[0], found on PATH, with stdout written to log and stderr discarded. Returns the
// exit status, or -1 when the program could not start or did not exit normally.
int run(const std::vector<std::string>& arguments, const std::filesystem::path& log) {
  std::vector<char*> argv;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Discarding stderr keeps the program's progress output out of the test log.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<SolutionEpoch> read_solution(const std::string& text) {
  std::vector<SolutionEpoch> epochs;
  for (const std::string& line : lines(text)) {
    // rnx2rtkp's header and option lines start with %.
    if (line.empty() || line[0] == '%') continue;
    SolutionEpoch e{};
    int week = 0;
    // Week, time of week, X, Y, Z, quality; any line that does not yield all six values is
    // skipped.
    if (std::sscanf(line.c_str(), "%d %lf %lf %lf %lf %d", &week, &e.tow, &e.xyz[0], &e.xyz[1], &e.xyz[2], &e.quality) == 6) {
      epochs.push_back(e);
    }
  }
  // Sorting by time lets the interpolation below search with upper_bound.
  std::sort(epochs.begin(), epochs.end(), [](const auto& a, const auto& b) { return a.tow < b.tow; });
  return epochs;
}

double percentile95(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // Nearest-rank percentile. With 20 values the rank is ceil(19) = 19, so values[18] is returned;
  // a single value gives rank 1 and index 0.
  const auto rank = static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(values.size())));
  return values[std::max<std::size_t>(rank, 1) - 1];
}

TEST(SimflightCheckedByRnx2rtkp, CleanFlightFixesAndMeetsTheTruth) {
  // A 15-minute flight at 5 Hz over all four constellations with the base 2 km away.
  FlightFolder flight(scenario_from(
      R"({"seed": 1, "duration": 900, "rate": 5, "systems": "GREC", "baseline": 2000})"));
  ASSERT_TRUE(flight.ok()) << flight.error();
  {
    std::ofstream conf(flight.file("rnx2rtkp.conf"));
    conf << kOptions;
  }
  const int status = run({"rnx2rtkp", "-k", flight.file("rnx2rtkp.conf").string(), "-o", flight.file("solution.pos").string(),
                          flight.file("rover.obs").string(), flight.file("base.obs").string(),
                          flight.file("nav.rnx").string()},
                         flight.file("rnx2rtkp.log"));
  ASSERT_EQ(status, 0) << "rnx2rtkp (Debian package rtklib) did not run";

  const auto solution = read_solution(flight.text("solution.pos"));
  const int fixed = static_cast<int>(std::count_if(solution.begin(), solution.end(), [](const auto& e) { return e.quality == 1; }));
  // The denominator is the rover epochs the simulator wrote, so any epoch rnx2rtkp left out counts
  // as not fixed.
  const double fix_rate = static_cast<double>(fixed) / flight.summary().rover_epochs;

  std::vector<double> horizontal, vertical;
  const auto truth = lines(flight.text("truth.csv"));
  // Row 0 of truth.csv is the header. Columns 3 to 6 are time of week and antenna latitude,
  // longitude in degrees, and ellipsoidal height.
  for (std::size_t i = 1; i < truth.size(); ++i) {
    const auto t = split(truth[i], ',');
    const double tow = std::stod(t[3]);
    const auto after = std::upper_bound(solution.begin(), solution.end(), tow,
                                        [](double value, const SolutionEpoch& e) { return value < e.tow; });
    // A photo before the first or after the last solution epoch cannot be interpolated. It is
    // skipped here and then fails the size check after the loop.
    if (after == solution.begin() || after == solution.end()) continue;
    const SolutionEpoch& a = *std::prev(after);
    const SolutionEpoch& b = *after;
    // Linear interpolation fraction: a photo at 100.3 s between solutions at 100.2 s and 100.4 s
    // gives 0.5.
    const double m = (tow - a.tow) / (b.tow - a.tow);
    const double pos[3] = {std::stod(t[4]) * D2R, std::stod(t[5]) * D2R, std::stod(t[6])};
    double antenna[3], d[3], enu[3];
    pos2ecef(pos, antenna);
    for (int k = 0; k < 3; ++k) d[k] = a.xyz[k] + m * (b.xyz[k] - a.xyz[k]) - antenna[k];
    // The error is rotated into the local east-north-up frame at the photo, which separates
    // horizontal from vertical.
    ecef2enu(pos, d, enu);
    horizontal.push_back(std::hypot(enu[0], enu[1]));
    vertical.push_back(std::fabs(enu[2]));
  }
  ASSERT_EQ(horizontal.size(), truth.size() - 1) << "photos outside the solution";
  const double h95 = percentile95(horizontal), v95 = percentile95(vertical);
  std::cout << "rnx2rtkp: " << fixed << " of " << flight.summary().rover_epochs << " epochs fixed (" << fix_rate * 100.0
            << " %), antenna at " << horizontal.size() << " photos: 95th percentile " << h95 * 1000.0
            << " mm horizontal, " << v95 * 1000.0 << " mm vertical\n";
  // At least 98 % fixed, with 95 % of photos within 1 cm horizontally and 2 cm vertically.
  EXPECT_GE(fix_rate, 0.98);
  EXPECT_LE(h95, 0.01);
  EXPECT_LE(v95, 0.02);
}

}  // namespace
}  // namespace kestrivon::simflight::testing
