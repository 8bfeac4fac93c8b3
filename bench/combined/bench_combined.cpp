// The combined filter on simulated four-constellation flights: our run (RTKLIB forward and backward,
// combined by our own code) beside Debian's rnx2rtkp with its own combined filter, on the same files
// with equivalent options. Per flight: epochs and photos Fix, the photos' 95th-percentile error
// against the simulator's truth, the worst Fix photo, the worst photo of any quality, and the photos
// whose reported standard deviation reads 0.
// Usage: bench_combined [duration seconds, 900 by default]   (KESTRIVON_BENCH_DIR: where the flights
// are written; the temporary folder by default)
#include "run_ppk.hpp"

#include <kestrivon/processing/interpolation.hpp>
#include <kestrivon/processing/test_support/flight_truth.hpp>
#include <kestrivon/processing/test_support/sample_stations.hpp>
#include <kestrivon/processing/wgs84.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace kestrivon;
using namespace kestrivon::processing;
using Clock = std::chrono::steady_clock;

namespace {

struct Flight {
  const char* name;
  const char* options;  // simflight's, after --out and --duration; %d: a third of the duration
};

std::string flight_options(const Flight& flight, int duration) {
  char text[256];
  std::snprintf(text, sizeof text, flight.options, duration / 3);
  return text;
}

// The default request (combined, G R E C, GLONASS fix-and-hold) on every flight.
const Flight kFlights[] = {
    {"clean, 2 km", ""},
    {"clean, 15 km", "--baseline 15000"},
    {"unflagged (9,7) slip", "--slips '[{\"time\": %d, \"satellite\": \"G\", \"cycles\": [9, 7], \"flagged\": false}]'"},
    {"turn losses", "--turn_losses true"},
};

// One solution's photos against the truth.
struct Figures {
  double epoch_fix_percent = 0.0;
  std::size_t photos = 0;
  std::size_t placed = 0;
  std::size_t fixed = 0;
  std::size_t zero_deviation = 0;
  std::vector<double> horizontal, vertical;
  double worst_fix = 0.0;  // 3-D, metres
  double worst = 0.0;
  double seconds = 0.0;

  void add(const Ecef& got, const Ecef& truth, bool fix, bool zero) {
    const test_support::LocalError error = test_support::local_error(got, truth);
    ++placed;
    horizontal.push_back(error.horizontal);
    vertical.push_back(error.vertical);
    worst = std::max(worst, error.distance);
    if (fix) {
      ++fixed;
      worst_fix = std::max(worst_fix, error.distance);
    }
    if (zero) ++zero_deviation;
  }
};

double percent(std::size_t part, std::size_t whole) {
  return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

std::optional<Figures> ours(const fs::path& flight, const std::vector<test_support::PhotoTruth>& truth) {
  PpkRequest request;
  request.rover_obs = (flight / "rover.obs").string();
  request.base_obs = (flight / "base.obs").string();
  request.nav_files = {(flight / "nav.rnx").string()};
  request.mrk_file = (flight / "Timestamp.MRK").string();
  const commands::BlockingRunner blocking = [](std::function<RtklibOutcome()> work) {
    return std::async(std::launch::async, std::move(work));
  };
  const auto start = Clock::now();
  const auto answer = commands::run_ppk({}, blocking, request);
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!answer) {
    std::fprintf(stderr, "run_ppk failed: %s\n", answer.error().c_str());
    return std::nullopt;
  }
  f.epoch_fix_percent = answer->statistics.fix_rate;
  const auto& positions = answer->camera_positions;
  f.photos = truth.size();
  for (std::size_t i = 0; i < std::min(positions.size(), truth.size()); ++i) {
    const auto& p = positions[i];
    if (p.fix_quality == "None") continue;
    const bool zero = p.std_n == 0.0 || p.std_e == 0.0 || p.std_d == 0.0;
    f.add(geodetic_to_ecef(p.latitude, p.longitude, p.height), truth[i].camera, p.fix_quality == "Fix", zero);
  }
  return f;
}

std::optional<Figures> rnx2rtkp(const fs::path& flight, const std::vector<test_support::PhotoTruth>& truth) {
  const auto start = Clock::now();
  const auto epochs = test_support::run_rnx2rtkp(flight, default_processing_options(), {},
                                                 {flight / "rover.obs", flight / "base.obs", flight / "nav.rnx"});
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!epochs || epochs->empty()) {
    std::fprintf(stderr, "rnx2rtkp gave no solution\n");
    return std::nullopt;
  }
  const auto fixed = std::count_if(epochs->begin(), epochs->end(), [](const auto& e) { return e.quality == SolutionQuality::Fix; });
  f.epoch_fix_percent = percent(static_cast<std::size_t>(fixed), epochs->size());
  const auto ordered = in_time_order(*epochs);
  f.photos = truth.size();
  for (const test_support::PhotoTruth& t : truth) {
    const auto at = interpolate_solution(ordered, t.tow);
    if (!at) continue;
    f.add({at->x, at->y, at->z}, t.antenna, at->quality == SolutionQuality::Fix,
          at->sdn == 0.0 || at->sde == 0.0 || at->sdu == 0.0);
  }
  return f;
}

void print_row(const char* who, const Figures& f) {
  std::printf("  %-9s %6.2f %%  %4zu/%zu (%6.2f %%)  %7.4f m  %7.4f m  %8.4f m  %8.4f m  %4zu  %6.1f s\n", who,
              f.epoch_fix_percent, f.fixed, f.photos, percent(f.fixed, f.photos), test_support::percentile95(f.horizontal),
              test_support::percentile95(f.vertical), f.worst_fix, f.worst, f.zero_deviation, f.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const int duration = argc > 1 ? std::max(300, std::atoi(argv[1])) : 900;
  const char* dir = std::getenv("KESTRIVON_BENCH_DIR");
  const fs::path folder = fs::path(dir ? dir : fs::temp_directory_path().string()) /
                          ("kestrivon-bench-combined-" + std::to_string(::getpid()));
  std::printf("combined filter, G R E C, fix-and-hold; %d s flights at 5 Hz. Photos: ours = camera, rnx2rtkp = antenna,\n"
              "each against the truth; worst = largest 3-D error; sd=0 = photos with a standard deviation of 0.\n",
              duration);
  std::printf("  %-9s %8s  %-18s  %9s  %9s  %10s  %10s  %4s  %8s\n", "", "epochs", "photos Fix", "95% hor.", "95% vert.",
              "worst Fix", "worst", "sd=0", "time");
  int status = 0;
  for (const Flight& flight : kFlights) {
    const fs::path out = folder / "flight";
    fs::remove_all(out);
    fs::create_directories(folder);
    const std::string command = std::string(KESTRIVON_SIMFLIGHT) + " --out '" + out.string() + "' --duration " +
                                std::to_string(duration) + " " + flight_options(flight, duration) + " >/dev/null";
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "simflight failed: %s\n", command.c_str());
      fs::remove_all(folder);
      return 1;
    }
    const auto truth = test_support::read_flight_truth(out / "truth.csv");
    std::printf("%s (%zu photos)\n", flight.name, truth.size());
    const auto reference = rnx2rtkp(out, truth);
    const auto mine = ours(out, truth);
    if (!reference || !mine) {
      status = 1;
      continue;
    }
    print_row("run_ppk", *mine);
    print_row("rnx2rtkp", *reference);
  }
  fs::remove_all(folder);
  return status;
}
