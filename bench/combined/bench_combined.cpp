// The combined filter on simulated four-constellation flights: our run (RTKLIB forward and backward,
// combined by our own code) beside Debian's rnx2rtkp with its own combined filter, on the same files
// with equivalent options, each against the simulator's truth. The flights: clean ones, holes cut out
// of the rover or the base file, cycle slips (up to four satellites at once), satellites lost in the
// turns, a base logging every 15 or 30 s, GPS alone, rate changes, missing epochs and long baselines;
// slips hidden in short rover holes, L1 alone under a high mask, one-cycle L1 slips, a base hole under a
// base at 5 s. Where a flight asks for it, our forward-only and backward-only requests too ("ppk for",
// "ppk bac"). Per flight and solution:
// - epochs Fix, photos Fix and photos without a position (None);
// - the photos' 95th-percentile horizontal and vertical error, the worst Fix photo and the Fix photos
//   more than 5 cm off;
// - kept: of the photos that the forward or the backward run alone (rnx2rtkp) fixes within 5 cm, the
//   share labelled Fix; ≤3σ: the share of the photos with a position whose 3-D error is within three
//   times their 3-D σ; σ Fix: the median 3-D σ of the Fix photos;
// - Float > 5σ: Float photos whose 3-D error is more than five times their 3-D σ; blunders: Fix or Float
//   photos more than 0.5 m off whose 3-D σ is less than a fifth of their error;
// - in holes: photos inside a hole that still got a position (they must be None);
// - our photos axis by axis (east, north, down): the shares within 1, 2 and 3 of that axis's σ, those
//   beyond 5, and the Fix photos' median σ and median signed error.
// A flight with a camera-event file of another week passes when the run refuses it as another
// flight's.
// The row "across" is rnx2rtkp's trajectory interpolated across holes, as photos were before holes
// were respected.
// Usage: bench_combined [duration seconds, 600 by default] [flight name part]   (KESTRIVON_BENCH_DIR:
// where the flights are written; the temporary folder by default)
#include "observation_holes.hpp"
#include "run_ppk.hpp"

#include <kestrivon/processing/interpolation.hpp>
#include <kestrivon/processing/test_support/flight_truth.hpp>
#include <kestrivon/processing/test_support/sample_stations.hpp>
#include <kestrivon/processing/wgs84.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace kestrivon;
using namespace kestrivon::processing;
using Clock = std::chrono::steady_clock;
using bench::cut_hole;
using bench::epoch_seconds;
using bench::Hole;

namespace {

struct Flight {
  const char* name;
  const char* options;  // simflight's, after --out and --duration; %d: a third of the duration
  std::vector<Hole> holes;
  int duration = 0;  // seconds; 0: the bench's
  bool l1_only = false;  // the request's frequencies: L1 alone instead of L1+L2
  double elevation_mask = 0.0;  // degrees; 0: the request's default
  bool directions = false;  // also our forward-only and backward-only requests
  int camera_week_shift = 0;  // the camera-event file moved by this many GPS weeks (a file of another flight)
};

// An unflagged (9, 7) slip (which leaves the geometry-free combination almost unchanged) of one GPS
// satellite at `time` seconds, as a simflight `slips` entry.
#define KESTRIVON_SLIP97(time, satellite) "{\"time\": " #time ", \"satellite\": \"" satellite "\", \"cycles\": [9, 7], \"flagged\": false}"


std::string flight_options(const Flight& flight, int duration) {
  std::string text = flight.options;
  const std::string third = std::to_string(duration / 3);
  for (auto at = text.find("%d"); at != std::string::npos; at = text.find("%d", at + third.size())) text.replace(at, 2, third);
  return text;
}

// The default request (combined, G R E C, GLONASS fix-and-hold, mask 15°) on every flight. The first
// line of the flights turns at about 135 s after the start (60 s on the ground, the climb, the lead-in
// and 400 m of line).
const Flight kFlights[] = {
    {"clean, 2 km", "", {}},
    {"clean, 15 km", "--baseline 15000", {}},
    {"rover hole 130-152 s across the first turn", "", {{"rover.obs", 130.0, 152.0}}},
    {"base hole 300-420 s, 0.5 km", "--baseline 500", {{"base.obs", 300.0, 420.0}}},
    {"base hole 300-450 s, 0.5 km", "--baseline 500", {{"base.obs", 300.0, 450.0}}},
    {"f2: slips at 200 s and 400 s (flagged), turn losses, 15 km",
     "--seed 7 --baseline 15000 --turn_losses true --slips "
     "'[{\"time\": 200}, {\"time\": 400, \"satellite\": \"G\", \"cycles\": [5, 3], \"flagged\": true}]'",
     {},
     600},
    {"unflagged (9,7) slip, 2 km",
     "--slips '[{\"time\": %d, \"satellite\": \"G\", \"cycles\": [9, 7], \"flagged\": false}]'", {}},
    {"turn losses, 2 km", "--turn_losses true", {}},
    {"unflagged (9,7) slip, 15 km",
     "--baseline 15000 --slips '[{\"time\": %d, \"satellite\": \"G\", \"cycles\": [9, 7], \"flagged\": false}]'", {}},
    {"turn losses, 20 km, seed 3", "--baseline 20000 --seed 3 --turn_losses true", {}},
    {"unflagged (1,1) slip and a slip, 25 km, seed 5",
     "--baseline 25000 --seed 5 --slips "
     "'[{\"time\": %d}, {\"time\": 350, \"satellite\": \"G\", \"cycles\": [1, 1], \"flagged\": false}]'",
     {}},
    {"unflagged (1,1) slip, turn losses, 20 km, seed 11",
     "--baseline 20000 --seed 11 --turn_losses true --slips "
     "'[{\"time\": %d, \"satellite\": \"G\", \"cycles\": [1, 1], \"flagged\": false}]'",
     {}},
    {"flagged (5,3) slip, turn losses, 15 km, seed 13",
     "--baseline 15000 --seed 13 --turn_losses true --slips "
     "'[{\"time\": %d, \"satellite\": \"G\", \"cycles\": [5, 3], \"flagged\": true}]'",
     {}},
    // The kinds of flight where correct fixes were thrown away or σ was too small, on seeds the rules
    // were not tuned on (tuned on seeds 1, 2, 4, 6, 8, 9 and 21).
    {"4 slipped satellites, base every 30 s, 2 km, seed 31",
     "--seed 31 --base_rate 0.03333333333333333 --slips '[" KESTRIVON_SLIP97(250, "G05") ", " KESTRIVON_SLIP97(250, "G13")
     ", " KESTRIVON_SLIP97(250, "G21") ", " KESTRIVON_SLIP97(250, "G30") "]'",
     {}},
    {"1 slipped satellite, base every 30 s, 2 km, seed 32",
     "--seed 32 --base_rate 0.03333333333333333 --slips '[" KESTRIVON_SLIP97(%d, "G") "]'", {}},
    {"3 slipped satellites, base every 15 s, 2 km, seed 33",
     "--seed 33 --base_rate 0.06666666666666667 --slips '[" KESTRIVON_SLIP97(320, "G02") ", " KESTRIVON_SLIP97(320, "G16")
     ", " KESTRIVON_SLIP97(320, "G29") "]'",
     {}},
    {"GPS only, 4 slipped satellites, 2 km, seed 34",
     "--seed 34 --systems G --slips '[" KESTRIVON_SLIP97(280, "G05") ", " KESTRIVON_SLIP97(280, "G16") ", "
     KESTRIVON_SLIP97(280, "G25") ", " KESTRIVON_SLIP97(280, "G31") "]'",
     {}},
    {"GPS only, 3 slipped satellites, base every 30 s, 2 km, seed 35",
     "--seed 35 --systems G --base_rate 0.03333333333333333 --slips '[" KESTRIVON_SLIP97(220, "G13") ", "
     KESTRIVON_SLIP97(220, "G21") ", " KESTRIVON_SLIP97(220, "G30") "]'",
     {}},
    {"clean, 5 km, seed 36", "--baseline 5000 --seed 36", {}},
    {"clean, 10 km, seed 37", "--baseline 10000 --seed 37", {}},
    {"clean, 25 km, seed 38", "--baseline 25000 --seed 38", {}},
    {"G+R, L1, unflagged 1-cycle slips, 18 km, seed 39",
     "--baseline 18000 --seed 39 --systems GR --slips '[{\"time\": 200, \"satellite\": \"G\", \"cycles\": [1, 1], "
     "\"flagged\": false}, {\"time\": 330, \"satellite\": \"G05\", \"cycles\": [1, 1], \"flagged\": false}, "
     "{\"time\": 420, \"satellite\": \"G13\", \"cycles\": [1, 0], \"flagged\": false}]'",
     {}, 0, true},
    // Slips, gaps and long baselines of our own seeds.
    {"3 slipped satellites, base every 30 s, 10 km, seed 41",
     "--seed 41 --baseline 10000 --base_rate 0.03333333333333333 --slips '[" KESTRIVON_SLIP97(300, "G02") ", "
     KESTRIVON_SLIP97(300, "G13") ", " KESTRIVON_SLIP97(300, "G25") "]'",
     {}},
    {"2 slipped satellites, turn losses, base every 15 s, 5 km, seed 42",
     "--seed 42 --baseline 5000 --turn_losses true --base_rate 0.06666666666666667 --slips '[" KESTRIVON_SLIP97(%d, "G05")
     ", " KESTRIVON_SLIP97(%d, "G21") "]'",
     {}},
    {"G+E, slips at two times, 15 km, seed 43",
     "--seed 43 --baseline 15000 --systems GE --slips '[" KESTRIVON_SLIP97(150, "G10") ", " KESTRIVON_SLIP97(400, "G29") "]'",
     {}},
    {"rover hole 300-340 s and a slipped satellite, 8 km, seed 44",
     "--seed 44 --baseline 8000 --slips '[" KESTRIVON_SLIP97(%d, "G") "]'", {{"rover.obs", 300.0, 340.0}}},
    {"base every 30 s with a 60 s hole, 3 km, seed 45", "--seed 45 --baseline 3000 --base_rate 0.03333333333333333",
     {{"base.obs", 270.0, 330.0}}},
    {"turn losses, 25 km, seed 46", "--seed 46 --baseline 25000 --turn_losses true", {}},
    {"unflagged (1,1) slips on 3 satellites, 12 km, seed 47",
     "--seed 47 --baseline 12000 --slips '[{\"time\": 260, \"satellite\": \"G05\", \"cycles\": [1, 1], \"flagged\": "
     "false}, {\"time\": 260, \"satellite\": \"G16\", \"cycles\": [1, 1], \"flagged\": false}, {\"time\": 260, "
     "\"satellite\": \"G30\", \"cycles\": [1, 1], \"flagged\": false}]'",
     {}},
    {"GPS only, base every 30 s, 20 km, seed 48", "--seed 48 --baseline 20000 --systems G --base_rate 0.03333333333333333", {}},
    {"4 slipped satellites at two times, base every 15 s, 5 km, seed 49",
     "--seed 49 --baseline 5000 --base_rate 0.06666666666666667 --slips '[" KESTRIVON_SLIP97(150, "G05") ", "
     KESTRIVON_SLIP97(150, "G13") ", " KESTRIVON_SLIP97(400, "G21") ", " KESTRIVON_SLIP97(400, "G30") "]'",
     {}},
    {"G+R, L1, unflagged 1-cycle slips, 10 km, seed 50",
     "--baseline 10000 --seed 50 --systems GR --slips '[{\"time\": 240, \"satellite\": \"G02\", \"cycles\": [1, 1], "
     "\"flagged\": false}, {\"time\": 360, \"satellite\": \"G21\", \"cycles\": [1, 1], \"flagged\": false}]'",
     {}, 0, true},
    {"5 Hz, then 1 Hz from 300 s, 2 slipped satellites, base every 30 s, seed 52",
     "--seed 52 --base_rate 0.03333333333333333 --rate_changes '[{\"time\": 300, \"rate\": 1}]' --slips '["
     KESTRIVON_SLIP97(200, "G05") ", " KESTRIVON_SLIP97(200, "G21") "]'",
     {}},
    {"20 % of the rover epochs missing, 3 slipped satellites, 10 km, seed 53",
     "--seed 53 --baseline 10000 --missing_epochs 0.2 --slips '[" KESTRIVON_SLIP97(%d, "G13") ", " KESTRIVON_SLIP97(%d, "G25")
     ", " KESTRIVON_SLIP97(%d, "G30") "]'",
     {}},
    {"GPS only, 2 slipped satellites, base every 30 s, 25 km, seed 51",
     "--seed 51 --baseline 25000 --systems G --base_rate 0.03333333333333333 --slips '[" KESTRIVON_SLIP97(%d, "G02") ", "
     KESTRIVON_SLIP97(%d, "G29") "]'",
     {}},
    // ---- Slips the combination alone cannot tell (seeds 61-70): hidden in a 3-4 s rover hole, alone
    // and after an earlier slip, at 5 Hz and 1 Hz, with a 1 s and a 30 s base; GPS-only L1 under a high
    // mask; one-cycle L1 slips at 15-20 km; a base hole under a base at 5 s; one-direction requests.
    {"hidden slip: 3 slipped satellites inside a 3.5 s rover hole, 5 Hz, base 1 Hz, seed 61",
     "--seed 61 --base_rate 1 --slips '[" KESTRIVON_SLIP97(401.5, "G05") ", " KESTRIVON_SLIP97(401.5, "G13") ", "
     KESTRIVON_SLIP97(401.5, "G21") "]'",
     {{"rover.obs", 400.0, 403.5}}},
    {"hidden slip: 4 slipped satellites, then 3 inside a 3.5 s rover hole, 5 Hz, seed 62",
     "--seed 62 --slips '[" KESTRIVON_SLIP97(250, "G05") ", " KESTRIVON_SLIP97(250, "G13") ", " KESTRIVON_SLIP97(250, "G21")
     ", " KESTRIVON_SLIP97(250, "G30") ", " KESTRIVON_SLIP97(401.5, "G02") ", " KESTRIVON_SLIP97(401.5, "G16") ", "
     KESTRIVON_SLIP97(401.5, "G29") "]'",
     {{"rover.obs", 400.0, 403.5}}, 0, false, 0.0, true},
    {"hidden slip: 4 slipped satellites, then 3 inside a 4 s rover hole, 1 Hz, 15 % missing, seed 63",
     "--seed 63 --rate 1 --missing_epochs 0.15 --slips '[" KESTRIVON_SLIP97(250, "G05") ", " KESTRIVON_SLIP97(250, "G13")
     ", " KESTRIVON_SLIP97(250, "G21") ", " KESTRIVON_SLIP97(250, "G30") ", " KESTRIVON_SLIP97(402, "G02") ", "
     KESTRIVON_SLIP97(402, "G16") ", " KESTRIVON_SLIP97(402, "G29") "]'",
     {{"rover.obs", 400.0, 404.0}}},
    {"hidden slip: 4 slipped satellites, then 3 inside a 4 s rover hole, 1 Hz, base every 30 s, seed 64",
     "--seed 64 --rate 1 --base_rate 0.03333333333333333 --slips '[" KESTRIVON_SLIP97(250, "G05") ", "
     KESTRIVON_SLIP97(250, "G13") ", " KESTRIVON_SLIP97(250, "G21") ", " KESTRIVON_SLIP97(250, "G30") ", "
     KESTRIVON_SLIP97(402, "G02") ", " KESTRIVON_SLIP97(402, "G16") ", " KESTRIVON_SLIP97(402, "G29") "]'",
     {{"rover.obs", 400.0, 404.0}}},
    {"hidden slip: 3 slipped satellites inside a 4 s rover hole, 5 Hz, base every 30 s, seed 65",
     "--seed 65 --base_rate 0.03333333333333333 --slips '[" KESTRIVON_SLIP97(402, "G02") ", " KESTRIVON_SLIP97(402, "G16")
     ", " KESTRIVON_SLIP97(402, "G29") "]'",
     {{"rover.obs", 400.0, 404.0}}},
    {"L1 mask 30: GPS only, two 1-cycle slips, 8 km, seed 66",
     "--seed 66 --baseline 8000 --systems G --slips '[{\"time\": 220, \"satellite\": \"G\", \"cycles\": [1, 1], "
     "\"flagged\": false}, {\"time\": 380, \"satellite\": \"G\", \"cycles\": [1, 1], \"flagged\": false}]'",
     {}, 0, true, 30.0, true},
    {"L1 one-cycle: G+R, 4 slipped satellites, 17 km, seed 67",
     "--seed 67 --baseline 17000 --systems GR --slips '[{\"time\": 260, \"satellite\": \"G05\", \"cycles\": [1, 1], "
     "\"flagged\": false}, {\"time\": 260, \"satellite\": \"G13\", \"cycles\": [1, 1], \"flagged\": false}, "
     "{\"time\": 260, \"satellite\": \"G21\", \"cycles\": [1, 1], \"flagged\": false}, {\"time\": 260, "
     "\"satellite\": \"G30\", \"cycles\": [1, 1], \"flagged\": false}]'",
     {}, 0, true},
    {"L1 one-cycle: G+R, 5 slipped satellites, 20 km, seed 68",
     "--seed 68 --baseline 20000 --systems GR --slips '[{\"time\": 300, \"satellite\": \"G02\", \"cycles\": [1, 1], "
     "\"flagged\": false}, {\"time\": 300, \"satellite\": \"G05\", \"cycles\": [1, 1], \"flagged\": false}, "
     "{\"time\": 300, \"satellite\": \"G13\", \"cycles\": [1, 1], \"flagged\": false}, {\"time\": 300, "
     "\"satellite\": \"G16\", \"cycles\": [1, 1], \"flagged\": false}, {\"time\": 300, \"satellite\": \"G29\", "
     "\"cycles\": [1, 1], \"flagged\": false}]'",
     {}, 0, true},
    {"base at 5 s with a 60 s hole, 2 km, seed 69", "--seed 69 --base_rate 0.2", {{"base.obs", 270.0, 330.0}}},
    {"ground slips: 3 slipped satellites at 30 s on the ground, seed 70",
     "--seed 70 --slips '[" KESTRIVON_SLIP97(30, "G05") ", " KESTRIVON_SLIP97(30, "G13") ", " KESTRIVON_SLIP97(30, "G21")
     "]'",
     {}, 0, false, 0.0, true},
};

// Trajectories between epochs and at the camera events: rover rates of 1 Hz and 5 → 1 Hz (turns between
// two epochs), float stretches with missing epochs, flights across midnight and the GPS week's start, a
// camera-event file of the week before (the run must refuse it as another flight's), and clean flights
// at 2, 10 and 25 km with the drone 50 to 150 m up. Seeds 61 and on.
const Flight kTrajectoryFlights[] = {
    {"1 Hz, turns between epochs, 2 km, seed 61", "--seed 61 --rate 1", {}},
    {"5 Hz, then 1 Hz from 200 s, 5 km, seed 62", "--seed 62 --baseline 5000 --rate_changes '[{\"time\": 200, \"rate\": 1}]'", {}},
    {"float stretches: slips at 200 s and a (9,7) slip at 350 s, 5 % epochs missing, 2 km, seed 63",
     "--seed 63 --missing_epochs 0.05 --slips '[{\"time\": 200}, " KESTRIVON_SLIP97(350, "G") "]'", {}},
    {"float stretches: 4 slipped satellites at 250 s, 10 % epochs missing, 15 km, seed 64",
     "--seed 64 --baseline 15000 --missing_epochs 0.1 --slips '[" KESTRIVON_SLIP97(250, "G05") ", " KESTRIVON_SLIP97(250, "G13")
     ", " KESTRIVON_SLIP97(250, "G21") ", " KESTRIVON_SLIP97(250, "G30") "]'",
     {}},
    {"camera file of the week before, 2 km, seed 65", "--seed 65", {}, 0, false, 0.0, false, -1},
    {"across the GPS week's start, 2 km, seed 66", "--seed 66 --date 2012-11-03 --start 23:55:00", {}},
    {"across midnight, 1 Hz, 10 km, seed 67", "--seed 67 --baseline 10000 --rate 1 --date 2012-11-01 --start 23:56:00", {}},
    {"clean, 2 km, 50 m up, seed 68", "--seed 68 --height 50", {}},
    {"clean, 2 km, 150 m up, seed 69", "--seed 69 --height 150", {}},
    {"clean, 10 km, 50 m up, seed 70", "--seed 70 --baseline 10000 --height 50", {}},
    {"clean, 10 km, 150 m up, seed 71", "--seed 71 --baseline 10000 --height 150", {}},
    {"clean, 25 km, 100 m up, seed 72", "--seed 72 --baseline 25000", {}},
    {"clean, 25 km, 150 m up, seed 73", "--seed 73 --baseline 25000 --height 150", {}},
};

// Moves every event of a camera-event file (the drone's tab layout: index, seconds, [week], ...) by
// `weeks` GPS weeks.
void shift_camera_weeks(const fs::path& file, int weeks) {
  std::ifstream in(file);
  std::ostringstream out;
  for (std::string line; std::getline(in, line);) {
    const auto open = line.find('['), close = line.find(']');
    if (open != std::string::npos && close > open) {
      line = line.substr(0, open + 1) + std::to_string(std::stoi(line.substr(open + 1, close - open - 1)) + weeks) +
             line.substr(close);
    }
    out << line << '\n';
  }
  in.close();
  std::ofstream(file) << out.str();
}

// The first epoch's seconds of day of an observation file.
double first_epoch(const fs::path& file) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with('>')) return epoch_seconds(line);
  }
  return 0.0;
}

bool inside_a_hole(const Flight& flight, double seconds_after_start) {
  return std::any_of(flight.holes.begin(), flight.holes.end(), [&](const Hole& hole) {
    return seconds_after_start >= hole.from && seconds_after_start < hole.to;
  });
}

constexpr double kFixTolerance = 0.05;  // metres: a Fix further off than this is a false fix

// One photo's position as a solution reports it.
struct Photo {
  bool placed = false;
  Ecef position;
  SolutionQuality quality = SolutionQuality::None;
  double sigma = 0.0;  // 3-D, metres
  bool zero_deviation = false;
  std::array<double, 3> axis_sigma{};  // east, north, down, metres
};

// One solution's photos against the truth.
struct Figures {
  double epoch_fix_percent = 0.0;
  std::size_t photos = 0, placed = 0, fixed = 0, false_fixes = 0, zero_deviation = 0;
  std::size_t float_beyond_5_sigma = 0, blunders = 0, placed_in_holes = 0, within_3_sigma = 0;
  std::size_t directions_fixed = 0, directions_fixed_kept = 0;
  std::vector<double> horizontal, vertical;
  std::vector<double> fix_sigma;  // 3-D σ of the Fix photos, metres
  // Per axis (east, north, down): photos with a position within 1, 2 and 3 σ of that axis and beyond
  // 5 σ; the Fix photos' σ.
  std::array<std::size_t, 3> axis_within_1{}, axis_within_2{}, axis_within_3{}, axis_beyond_5{};
  std::array<std::vector<double>, 3> axis_fix_sigma, axis_fix_error;  // error: signed, east, north, down
  double worst_fix = 0.0;  // 3-D, metres
  double seconds = 0.0;
};

bool correct_fix(const Photo& photo, const Ecef& truth) {
  return photo.placed && photo.quality == SolutionQuality::Fix &&
         test_support::local_error(photo.position, truth).distance <= kFixTolerance;
}

// `directions`: per photo, whether the forward or the backward run alone fixes it within 5 cm.
Figures judge(const std::vector<Photo>& photos, const std::vector<test_support::PhotoTruth>& truth, bool camera,
              const std::vector<bool>& directions, const Flight& flight, double start) {
  // `start`: the flight's first epoch, seconds of day.
  Figures f;
  f.photos = truth.size();
  for (std::size_t i = 0; i < std::min(photos.size(), truth.size()); ++i) {
    const Photo& p = photos[i];
    const Ecef& t = camera ? truth[i].camera : truth[i].antenna;
    if (directions[i]) {
      ++f.directions_fixed;
      if (correct_fix(p, t)) ++f.directions_fixed_kept;
    }
    if (!p.placed) continue;
    if (inside_a_hole(flight, std::fmod(truth[i].tow, 86400.0) - start)) ++f.placed_in_holes;
    const test_support::LocalError error = test_support::local_error(p.position, t);
    ++f.placed;
    f.horizontal.push_back(error.horizontal);
    f.vertical.push_back(error.vertical);
    if (p.quality == SolutionQuality::Fix) {
      ++f.fixed;
      f.fix_sigma.push_back(p.sigma);
      f.worst_fix = std::max(f.worst_fix, error.distance);
      if (error.distance > kFixTolerance) ++f.false_fixes;
    }
    const double axis_error[3] = {error.east, error.north, error.up};
    for (std::size_t axis = 0; axis < 3; ++axis) {
      const double ratio = std::abs(axis_error[axis]) / p.axis_sigma[axis];
      f.axis_within_1[axis] += ratio <= 1.0;
      f.axis_within_2[axis] += ratio <= 2.0;
      f.axis_within_3[axis] += ratio <= 3.0;
      f.axis_beyond_5[axis] += ratio > 5.0;
      if (p.quality == SolutionQuality::Fix) {
        f.axis_fix_sigma[axis].push_back(p.axis_sigma[axis]);
        f.axis_fix_error[axis].push_back(axis == 2 ? -axis_error[axis] : axis_error[axis]);
      }
    }
    if (p.quality == SolutionQuality::Float && error.distance > 5.0 * p.sigma) ++f.float_beyond_5_sigma;
    if (error.distance <= 3.0 * p.sigma) ++f.within_3_sigma;
    const bool fix_or_float = p.quality == SolutionQuality::Fix || p.quality == SolutionQuality::Float;
    if (fix_or_float && error.distance > 0.5 && p.sigma < error.distance / 5.0) ++f.blunders;
    if (p.zero_deviation) ++f.zero_deviation;
  }
  return f;
}

// The median of `values` (0 for none).
double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

double percent(std::size_t part, std::size_t whole) {
  return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

double fix_percent(const std::vector<SolutionEpoch>& epochs) {
  const auto fixed = std::count_if(epochs.begin(), epochs.end(), [](const auto& e) { return e.quality == SolutionQuality::Fix; });
  return percent(static_cast<std::size_t>(fixed), epochs.size());
}

// rnx2rtkp's trajectory at the photos' times (the antenna), placed by the program's own rule; with
// `across_holes`, by straight lines across every hole instead.
std::vector<Photo> photos_on(const std::vector<SolutionEpoch>& ordered, const std::vector<test_support::PhotoTruth>& truth,
                             bool across_holes = false) {
  std::vector<Photo> photos;
  for (const test_support::PhotoTruth& t : truth) {
    Photo p;
    // On the trajectory's time line: seconds from the start of its first epoch's week.
    const double tow = (static_cast<double>(t.week) - static_cast<double>(ordered.front().week)) * 604800.0 + t.tow;
    const auto at = across_holes ? interpolate_solution(ordered, tow, std::numeric_limits<double>::infinity())
                                 : interpolate_solution(ordered, tow);
    if (at) {
      p = {true, {at->x, at->y, at->z}, at->quality, std::hypot(at->sdn, at->sde, at->sdu),
           at->sdn == 0.0 || at->sde == 0.0 || at->sdu == 0.0, {at->sde, at->sdn, at->sdu}};
    }
    photos.push_back(p);
  }
  return photos;
}

struct Rnx2rtkpRun {
  std::optional<std::vector<SolutionEpoch>> epochs;  // in time order
  double seconds = 0.0;
};

Rnx2rtkpRun run_rnx2rtkp(const fs::path& flight, FilterType filter, const std::string& name, bool l1_only,
                         double elevation_mask) {
  ProcessingOptions options = default_processing_options();
  options.filter_type = filter;
  if (l1_only) options.frequency_mode = FrequencyMode::L1;
  if (elevation_mask > 0.0) options.elevation_mask = elevation_mask;
  const auto start = Clock::now();
  auto epochs = test_support::run_rnx2rtkp(flight, options, {}, {flight / "rover.obs", flight / "base.obs", flight / "nav.rnx"},
                                           name);
  Rnx2rtkpRun run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (epochs && !epochs->empty()) run.epochs = in_time_order(*epochs);
  return run;
}

std::optional<std::vector<Photo>> ours(const fs::path& flight, const Flight& plan, const char* filter, double& seconds,
                                       double& epoch_fix_percent, std::string& error) {
  PpkRequest request;
  if (plan.l1_only) request.frequency_mode = "L1";
  if (plan.elevation_mask > 0.0) request.elevation_mask = plan.elevation_mask;
  request.filter_type = filter;
  request.rover_obs = (flight / "rover.obs").string();
  request.base_obs = (flight / "base.obs").string();
  request.nav_files = {(flight / "nav.rnx").string()};
  request.mrk_file = (flight / "Timestamp.MRK").string();
  const commands::BlockingRunner blocking = [](std::function<RtklibOutcome()> work) {
    return std::async(std::launch::async, std::move(work));
  };
  const auto start = Clock::now();
  const auto answer = commands::run_ppk({}, blocking, request);
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!answer) {
    error = answer.error();
    return std::nullopt;
  }
  epoch_fix_percent = answer->statistics.fix_rate;
  std::vector<Photo> photos;
  for (const auto& p : answer->camera_positions) {
    Photo photo;
    SolutionQuality quality = SolutionQuality::None;
    for (SolutionQuality q : {SolutionQuality::Fix, SolutionQuality::Float, SolutionQuality::Single, SolutionQuality::DGPS}) {
      if (p.fix_quality == parsers::quality_text(q)) quality = q;
    }
    if (quality != SolutionQuality::None) {
      photo = {true, geodetic_to_ecef(p.latitude, p.longitude, p.height), quality, std::hypot(p.std_n, p.std_e, p.std_d),
               p.std_n == 0.0 || p.std_e == 0.0 || p.std_d == 0.0, {p.std_e, p.std_n, p.std_d}};
    }
    photos.push_back(photo);
  }
  return photos;
}

void print_row(const char* who, const Figures& f) {
  std::printf("  %-9s %6.2f %%  %4zu/%zu (%6.2f %%)  %4zu  %7.4f m  %7.4f m  %8.4f m  %4zu  %6.2f %% (%4zu)  %4zu  %4zu  %6.2f %% %7.4f m  %4zu  %4zu  %6.1f s\n",
              who, f.epoch_fix_percent, f.fixed, f.photos, percent(f.fixed, f.photos), f.photos - f.placed,
              test_support::percentile95(f.horizontal), test_support::percentile95(f.vertical), f.worst_fix, f.false_fixes,
              percent(f.directions_fixed_kept, f.directions_fixed), f.directions_fixed, f.float_beyond_5_sigma, f.blunders,
              percent(f.within_3_sigma, f.placed), median(f.fix_sigma), f.placed_in_holes, f.zero_deviation, f.seconds);
}

// Our photos axis by axis: the shares within 1, 2 and 3 σ and the count beyond 5 σ, east / north / down,
// and the median σ and signed error of the Fix photos.
void print_axes(const Figures& f) {
  const auto shares = [&](const std::array<std::size_t, 3>& counts) {
    char text[40];
    std::snprintf(text, sizeof text, "%5.1f/%5.1f/%5.1f", percent(counts[0], f.placed), percent(counts[1], f.placed),
                  percent(counts[2], f.placed));
    return std::string(text);
  };
  std::printf("            axes E/N/D: ≤1σ %s %%  ≤2σ %s %%  ≤3σ %s %%  >5σ %zu/%zu/%zu  σ Fix %.1f/%.1f/%.1f mm"
              "  error Fix (median) %+.1f/%+.1f/%+.1f mm\n",
              shares(f.axis_within_1).c_str(), shares(f.axis_within_2).c_str(), shares(f.axis_within_3).c_str(),
              f.axis_beyond_5[0], f.axis_beyond_5[1], f.axis_beyond_5[2], 1000.0 * median(f.axis_fix_sigma[0]),
              1000.0 * median(f.axis_fix_sigma[1]), 1000.0 * median(f.axis_fix_sigma[2]), 1000.0 * median(f.axis_fix_error[0]),
              1000.0 * median(f.axis_fix_error[1]), 1000.0 * median(f.axis_fix_error[2]));
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // a flight's rows as soon as they are known: the bench runs for long
  const int duration = argc > 1 ? std::max(450, std::atoi(argv[1])) : 600;
  const std::string only = argc > 2 ? argv[2] : "";
  const char* dir = std::getenv("KESTRIVON_BENCH_DIR");
  const fs::path folder = fs::path(dir ? dir : fs::temp_directory_path().string()) /
                          ("kestrivon-bench-combined-" + std::to_string(::getpid()));
  std::printf("combined filter, G R E C, fix-and-hold; %d s flights at 5 Hz. Photos: ours = camera, rnx2rtkp = antenna,\n"
              "each against the truth. false = Fix photos more than 5 cm off; kept = share of the photos either\n"
              "direction alone fixes within 5 cm (count) that are Fix; >5σ = Float photos off by more than 5 × their\n"
              "3-D σ; blund. = Fix or Float photos more than 0.5 m off with a 3-D σ under a fifth of the error;\n"
              "≤3σ = share of the photos with a position that are within 3 × their 3-D σ; σ Fix = median 3-D σ of the\n"
              "Fix photos; holes = photos inside a hole with a position; sd=0 = photos with a standard deviation of 0.\n",
              duration);
  std::printf("  %-9s %8s  %-18s  %4s  %9s  %9s  %10s  %5s %-15s %5s %5s %8s %9s %5s %5s  %6s\n", "", "epochs", "photos Fix", "None",
              "95% hor.", "95% vert.", "worst Fix", "false", " kept", ">5σ", "blund.", "≤3σ", "σ Fix", "holes", "sd=0", "time");
  int status = 0;
  std::vector<const Flight*> flights;
  for (const Flight& flight : kFlights) flights.push_back(&flight);
  for (const Flight& flight : kTrajectoryFlights) flights.push_back(&flight);
  for (const Flight* listed : flights) {
    const Flight& flight = *listed;
    if (!only.empty() && std::string(flight.name).find(only) == std::string::npos) continue;
    const int seconds = flight.duration > 0 ? flight.duration : duration;
    const fs::path out = folder / "flight";
    fs::remove_all(out);
    fs::create_directories(folder);
    const std::string command = std::string(KESTRIVON_SIMFLIGHT) + " --out '" + out.string() + "' --duration " +
                                std::to_string(seconds) + " " + flight_options(flight, seconds) + " >/dev/null";
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "simflight failed: %s\n", command.c_str());
      fs::remove_all(folder);
      return 1;
    }
    const double start = first_epoch(out / "rover.obs");
    for (const Hole& hole : flight.holes) cut_hole(out, hole, start);
    if (flight.camera_week_shift != 0) shift_camera_weeks(out / "Timestamp.MRK", flight.camera_week_shift);
    const auto truth = test_support::read_flight_truth(out / "truth.csv");
    std::printf("%s (%d s, %zu photos)\n", flight.name, seconds, truth.size());

    // Our run (its two directions at once), then rnx2rtkp's three runs (each its own process, RTKLIB
    // being process-wide): at most three engines at a time on a shared machine.
    double our_seconds = 0.0, our_fix_percent = 0.0;
    std::string our_error;
    const auto mine = ours(out, flight, "combined", our_seconds, our_fix_percent, our_error);
    if (flight.camera_week_shift != 0) {
      // Another flight's camera events: the run must place none of them and say so.
      const bool refused = !mine && our_error.find("от одного полёта") != std::string::npos;
      std::printf("  run_ppk   %s\n", refused ? "refused: the camera events are of another flight"
                                              : (mine ? "placed photos of another week" : our_error.c_str()));
      if (!refused) status = 1;
      continue;
    }
    if (!mine) std::fprintf(stderr, "run_ppk failed: %s\n", our_error.c_str());
    const double mask = flight.elevation_mask;
    auto combined = std::async(std::launch::async, run_rnx2rtkp, out, FilterType::Combined, "reference", flight.l1_only, mask);
    auto forward = std::async(std::launch::async, run_rnx2rtkp, out, FilterType::Forward, "forward", flight.l1_only, mask);
    auto backward = std::async(std::launch::async, run_rnx2rtkp, out, FilterType::Backward, "backward", flight.l1_only, mask);
    const Rnx2rtkpRun reference = combined.get(), forward_run = forward.get(), backward_run = backward.get();
    if (!mine || !reference.epochs || !forward_run.epochs || !backward_run.epochs) {
      std::fprintf(stderr, "a run gave no solution\n");
      status = 1;
      continue;
    }
    std::vector<bool> directions(truth.size(), false);
    for (const Rnx2rtkpRun* run : {&forward_run, &backward_run}) {
      const auto photos = photos_on(*run->epochs, truth);
      for (std::size_t i = 0; i < truth.size(); ++i) directions[i] = directions[i] || correct_fix(photos[i], truth[i].antenna);
    }
    Figures our = judge(*mine, truth, true, directions, flight, start);
    our.epoch_fix_percent = our_fix_percent;
    our.seconds = our_seconds;
    print_row("run_ppk", our);
    print_axes(our);
    // Our one-direction requests: each is a lone direction everywhere.
    for (const char* filter : flight.directions ? std::vector<const char*>{"forward", "backward"} : std::vector<const char*>{}) {
      double direction_seconds = 0.0, direction_fix_percent = 0.0;
      std::string direction_error;
      const auto alone = ours(out, flight, filter, direction_seconds, direction_fix_percent, direction_error);
      if (!alone) {
        std::fprintf(stderr, "run_ppk %s failed: %s\n", filter, direction_error.c_str());
        status = 1;
        continue;
      }
      Figures f = judge(*alone, truth, true, directions, flight, start);
      f.epoch_fix_percent = direction_fix_percent;
      f.seconds = direction_seconds;
      print_row(std::string("ppk ").append(filter, 3).c_str(), f);
      print_axes(f);
    }
    const auto judge_run = [&](const char* who, const Rnx2rtkpRun& run, bool across_holes = false) {
      Figures f = judge(photos_on(*run.epochs, truth, across_holes), truth, false, directions, flight, start);
      f.epoch_fix_percent = fix_percent(*run.epochs);
      f.seconds = run.seconds;
      print_row(who, f);
    };
    judge_run("rnx2rtkp", reference);
    if (!flight.holes.empty()) judge_run("across", reference, true);
    judge_run("forward", forward_run);
    judge_run("backward", backward_run);
  }
  fs::remove_all(folder);
  return status;
}
