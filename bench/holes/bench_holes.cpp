// Photos across gaps in the rover's file: simulated flights whose rover logs at a changing rate, drops
// epochs at random, or loses its signal for many seconds, processed by run_ppk (the program's own path)
// and judged against the simulator's truth. Per flight:
// - photos Fix, Float and None; "lost": None photos outside a real hole (a hole cut out of a file);
//   "in holes": photos inside a real hole that still got a position (they must be None);
// - the 95th-percentile horizontal and vertical error and the worst Fix photo (3-D);
// - 3σ: the share of positioned photos whose 3-D error is within three times their 3-D σ, and the
//   median 3-D σ of the Fix photos;
// - gaps: photos in an interval of the rover file that the interpolation takes for a gap (an epoch or
//   more missing against the spacing around it); of those, how many got a position, their worst error, their worst error/σ and
//   the share within 3σ.
// Usage: bench_holes [duration seconds, 600 by default] [flight name part]   (KESTRIVON_BENCH_DIR: where
// the flights are written; the temporary folder by default)
#include "observation_holes.hpp"
#include "run_ppk.hpp"

#include <kestrivon/processing/interpolation.hpp>
#include <kestrivon/processing/test_support/flight_truth.hpp>
#include <kestrivon/processing/wgs84.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace kestrivon;
using namespace kestrivon::processing;
using bench::cut_hole;
using bench::epoch_seconds;
using bench::epoch_times;
using bench::Hole;

namespace {

struct Flight {
  const char* name;
  const char* options;  // simflight's, after --out and --duration; %d: half the duration
  std::vector<Hole> holes;
};

// The first line of the flights turns at about 135 s after the start.
const Flight kFlights[] = {
    {"clean, 5 Hz", "", {}},
    {"clean, 1 Hz", "--rate 1", {}},
    {"5 Hz, then 1 Hz from half-time", "--rate_changes '[{\"time\": %d, \"rate\": 1}]'", {}},
    {"20 %% of the epochs missing, 5 Hz", "--missing_epochs 0.2", {}},
    {"10 %% of the epochs missing, 1 Hz", "--rate 1 --missing_epochs 0.1", {}},
    {"1 Hz, then 5 Hz from half-time, seed 21", "--seed 21 --rate 1 --rate_changes '[{\"time\": %d, \"rate\": 5}]'", {}},
    {"5, 1, 2 Hz, turn losses, seed 22",
     "--seed 22 --turn_losses true --rate_changes '[{\"time\": 200, \"rate\": 1}, {\"time\": 400, \"rate\": 2}]'", {}},
    {"30 %% missing, 5 Hz, seed 23", "--seed 23 --missing_epochs 0.3", {}},
    {"20 %% missing, 1 Hz, seed 24", "--seed 24 --rate 1 --missing_epochs 0.2", {}},
    {"20 %% missing, 5 Hz, 15 km, seed 25", "--seed 25 --baseline 15000 --missing_epochs 0.2", {}},
    {"10 %% missing, 10 Hz base at 1 Hz, seed 26", "--seed 26 --rate 10 --base_rate 1 --missing_epochs 0.1", {}},
    {"rover hole 130-152 s across the first turn", "", {{"rover.obs", 130.0, 152.0}}},
    {"rover hole 130-152 s, 20 %% missing, 1 Hz", "--rate 1 --missing_epochs 0.2", {{"rover.obs", 130.0, 152.0}}},
    {"rover hole 200-206 s on a line, 1 Hz", "--rate 1", {{"rover.obs", 200.0, 206.0}}},
    {"base hole 300-420 s, 0.5 km", "--baseline 500", {{"base.obs", 300.0, 420.0}}},
    {"base hole 300-420 s, 0.5 km, 10 %% missing, 1 Hz", "--baseline 500 --rate 1 --missing_epochs 0.1",
     {{"base.obs", 300.0, 420.0}}},
};

std::string flight_text(const char* format, int duration) {
  char text[512];
  std::snprintf(text, sizeof text, format, duration / 2);
  return text;
}

// A hole in the rover's file reaches from the last epoch the file keeps before it to the first one after
// it (epochs around it may be missing too). A hole in the base's file is the cut itself: the rover's
// epochs just after the base's last one still have base data young enough to use.
std::vector<Hole> holes_in_files(const fs::path& folder, const Flight& flight, double start) {
  std::vector<Hole> holes;
  for (Hole hole : flight.holes) {
    if (std::string_view(hole.file) == "rover.obs") {
      const std::vector<double> times = epoch_times(folder / hole.file);
      const auto after = std::lower_bound(times.begin(), times.end(), start + hole.from);
      if (after != times.begin()) hole.from = *(after - 1) - start;
      if (after != times.end()) hole.to = *after - start;
    }
    holes.push_back(hole);
  }
  return holes;
}

bool inside_a_hole(const std::vector<Hole>& holes, double seconds_after_start) {
  return std::any_of(holes.begin(), holes.end(), [&](const Hole& hole) {
    return seconds_after_start > hole.from && seconds_after_start < hole.to;
  });
}

// Whether seconds of day `t` lies in an interval of the rover file that the interpolation takes for a
// gap (one epoch or more missing against the spacing around it).
bool in_a_gap(const std::vector<SolutionEpoch>& rover_epochs, double t) {
  const auto next = std::upper_bound(rover_epochs.begin(), rover_epochs.end(), t,
                                     [](double time, const SolutionEpoch& e) { return time < e.tow; });
  if (next == rover_epochs.begin() || next == rover_epochs.end()) return false;
  return !ordinary_interval(rover_epochs, static_cast<std::size_t>(next - rover_epochs.begin()));
}

struct Photo {
  bool placed = false;
  Ecef position;
  std::string quality;
  double sigma = 0.0;  // 3-D, metres
};

std::optional<std::vector<Photo>> ours(const fs::path& flight) {
  PpkRequest request;
  request.rover_obs = (flight / "rover.obs").string();
  request.base_obs = (flight / "base.obs").string();
  request.nav_files = {(flight / "nav.rnx").string()};
  request.mrk_file = (flight / "Timestamp.MRK").string();
  const commands::BlockingRunner blocking = [](std::function<RtklibOutcome()> work) {
    return std::async(std::launch::async, std::move(work));
  };
  const auto answer = commands::run_ppk({}, blocking, request);
  if (!answer) {
    std::fprintf(stderr, "run_ppk failed: %s\n", answer.error().c_str());
    return std::nullopt;
  }
  std::vector<Photo> photos;
  for (const auto& p : answer->camera_positions) {
    Photo photo;
    photo.quality = p.fix_quality;
    if (p.fix_quality != "None") {
      photo.placed = true;
      photo.position = geodetic_to_ecef(p.latitude, p.longitude, p.height);
      photo.sigma = std::hypot(p.std_n, p.std_e, p.std_d);
    }
    photos.push_back(photo);
  }
  return photos;
}

struct Coverage {
  std::size_t photos = 0, placed = 0, within_3_sigma = 0;
  double worst_error = 0.0, worst_ratio = 0.0;
  void add(double error, double sigma) {
    ++placed;
    if (error <= 3.0 * sigma) ++within_3_sigma;
    worst_error = std::max(worst_error, error);
    worst_ratio = std::max(worst_ratio, sigma > 0.0 ? error / sigma : INFINITY);
  }
  double share() const { return placed == 0 ? 0.0 : 100.0 * static_cast<double>(within_3_sigma) / static_cast<double>(placed); }
};

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

}  // namespace

int main(int argc, char** argv) {
  const int duration = argc > 1 ? std::max(450, std::atoi(argv[1])) : 600;
  const std::string only = argc > 2 ? argv[2] : "";
  const char* dir = std::getenv("KESTRIVON_BENCH_DIR");
  const fs::path folder =
      fs::path(dir ? dir : fs::temp_directory_path().string()) / ("kestrivon-bench-holes-" + std::to_string(::getpid()));
  std::printf("run_ppk (combined, G R E C) on %d s flights, camera positions against the truth. lost = None photos\n"
              "outside a real hole; in holes = photos inside a real hole with a position; 3σ = positioned photos\n"
              "within 3 × their 3-D σ; σ Fix = median 3-D σ of the Fix photos; gaps = photos in a gap of the rover\n"
              "file (an epoch or more missing): placed/all, worst error, worst error/σ, within 3σ.\n",
              duration);
  std::printf("%-48s %5s %4s %4s %4s %4s %4s  %8s %8s %9s  %6s %7s   %-7s %8s %6s %6s\n", "flight", "photo", "Fix", "Flt",
              "None", "lost", "hole", "95% hor", "95% ver", "worst Fix", "3σ", "σ Fix", "gaps", "worst", "e/σ", "3σ");
  int status = 0;
  for (const Flight& flight : kFlights) {
    const std::string name = flight_text(flight.name, duration);
    if (!only.empty() && name.find(only) == std::string::npos) continue;
    const fs::path out = folder / "flight";
    fs::remove_all(out);
    fs::create_directories(folder);
    const std::string command = std::string(KESTRIVON_SIMFLIGHT) + " --out '" + out.string() + "' --duration " +
                                std::to_string(duration) + " " + flight_text(flight.options, duration) + " >/dev/null";
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "simflight failed: %s\n", command.c_str());
      fs::remove_all(folder);
      return 1;
    }
    const double start = epoch_times(out / "rover.obs").front();
    for (const Hole& hole : flight.holes) cut_hole(out, hole, start);
    const std::vector<Hole> holes = holes_in_files(out, flight, start);
    std::vector<SolutionEpoch> rover_epochs;
    for (double t : epoch_times(out / "rover.obs")) rover_epochs.push_back({.tow = t});
    const auto truth = test_support::read_flight_truth(out / "truth.csv");
    const auto photos = ours(out);
    if (!photos || photos->size() != truth.size()) {
      std::fprintf(stderr, "%s: no camera position per photo\n", name.c_str());
      status = 1;
      continue;
    }
    std::size_t fixed = 0, floating = 0, none = 0, lost = 0, in_holes = 0;
    std::vector<double> horizontal, vertical, fix_sigma;
    double worst_fix = 0.0;
    Coverage all, gaps;
    for (std::size_t i = 0; i < truth.size(); ++i) {
      const Photo& p = (*photos)[i];
      const double seconds_of_day = std::fmod(truth[i].tow, 86400.0);
      const bool hole = inside_a_hole(holes, seconds_of_day - start);
      const bool gap = !hole && in_a_gap(rover_epochs, seconds_of_day);
      if (gap) ++gaps.photos;
      if (!p.placed) {
        ++none;
        if (!hole) ++lost;
        continue;
      }
      if (hole) ++in_holes;
      const test_support::LocalError error = test_support::local_error(p.position, truth[i].camera);
      horizontal.push_back(error.horizontal);
      vertical.push_back(error.vertical);
      all.add(error.distance, p.sigma);
      if (gap) gaps.add(error.distance, p.sigma);
      if (p.quality == "Fix") {
        ++fixed;
        worst_fix = std::max(worst_fix, error.distance);
        fix_sigma.push_back(p.sigma);
      } else if (p.quality == "Float") {
        ++floating;
      }
    }
    std::printf("%-48s %5zu %4zu %4zu %4zu %4zu %4zu  %6.1fmm %6.1fmm %7.1fmm  %5.1f%% %5.1fmm   %3zu/%-3zu %6.1fmm %6.2f %5.1f%%\n",
                name.c_str(), truth.size(), fixed, floating, none, lost, in_holes, 1e3 * test_support::percentile95(horizontal),
                1e3 * test_support::percentile95(vertical), 1e3 * worst_fix, all.share(), 1e3 * median(fix_sigma),
                gaps.placed, gaps.photos, 1e3 * gaps.worst_error, gaps.worst_ratio, gaps.share());
    std::fflush(stdout);
  }
  fs::remove_all(folder);
  return status;
}
