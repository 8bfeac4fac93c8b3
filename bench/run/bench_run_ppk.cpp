// A PPK run against Debian's rnx2rtkp on the same simulated 30-minute 5 Hz flight, side by side in one
// process: rnx2rtkp, run_ppk, run_ppk, rnx2rtkp (KESTRIVON_BENCH_PAIRS pairs, 1 by default), so that
// a drift of the machine's speed falls on both. Prints the wall times, their ratio (goal <= 1.05), the
// peak memory of both, and both solutions' photos against the simulator's truth.
#include "run_ppk.hpp"

#include <kestrivon/processing/interpolation.hpp>
#include <kestrivon/processing/test_support/sample_stations.hpp>
#include <kestrivon/processing/wgs84.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kestrivon;
using namespace kestrivon::processing;
using Clock = std::chrono::steady_clock;

namespace {

struct ChildRun {
  double seconds = 0.0;
  long peak_kib = 0;
  int status = -1;
};

// Runs a program with its output to /dev/null; wall time and the child's own peak memory.
ChildRun run_child(const std::vector<std::string>& args) {
  std::fflush(stdout);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ChildRun run;
  struct rusage usage {};
  int status = 0;
  ::wait4(pid, &status, 0, &usage);
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.peak_kib = usage.ru_maxrss;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

struct Truth {
  double tow;
  Ecef antenna;
  Ecef camera;
};

std::vector<Truth> read_truth(const fs::path& path) {
  std::ifstream in(path);
  std::vector<Truth> rows;
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<double> v;
    std::stringstream split(line);
    std::string field;
    for (int i = 0; std::getline(split, field, ','); ++i) v.push_back(i == 1 ? 0.0 : std::atof(field.c_str()));
    if (v.size() < 10) continue;
    rows.push_back({v[3], geodetic_to_ecef(v[4], v[5], v[6]), geodetic_to_ecef(v[7], v[8], v[9])});
  }
  return rows;
}

struct PhotoFigures {
  std::size_t fixed = 0;
  std::size_t placed = 0;
  double horizontal95 = 0.0;
  double vertical95 = 0.0;
};

double percentile95(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(values.size()))) - 1];
}

// Horizontal and vertical errors of an ECEF position against the truth.
void add_error(const Ecef& got, const Ecef& truth, std::vector<double>& horizontal, std::vector<double>& vertical) {
  const Geodetic at = ecef_to_geodetic(truth.x, truth.y, truth.z);
  const double lat = at.latitude * degrees_to_radians, lon = at.longitude * degrees_to_radians;
  const double dx = got.x - truth.x, dy = got.y - truth.y, dz = got.z - truth.z;
  const double east = -std::sin(lon) * dx + std::cos(lon) * dy;
  const double north = -std::sin(lat) * std::cos(lon) * dx - std::sin(lat) * std::sin(lon) * dy + std::cos(lat) * dz;
  const double up = std::cos(lat) * std::cos(lon) * dx + std::cos(lat) * std::sin(lon) * dy + std::sin(lat) * dz;
  horizontal.push_back(std::hypot(east, north));
  vertical.push_back(std::abs(up));
}

PhotoFigures ours(const nlohmann::ordered_json& result, const std::vector<Truth>& truth) {
  PhotoFigures f;
  std::vector<double> h, v;
  const auto& positions = result["camera_positions"];
  for (std::size_t i = 0; i < std::min(positions.size(), truth.size()); ++i) {
    const auto& p = positions[i];
    if (p["fix_quality"] == "None") continue;
    ++f.placed;
    if (p["fix_quality"] == "Fix") ++f.fixed;
    add_error(geodetic_to_ecef(p["latitude"].get<double>(), p["longitude"].get<double>(), p["height"].get<double>()),
              truth[i].camera, h, v);
  }
  f.horizontal95 = percentile95(h);
  f.vertical95 = percentile95(v);
  return f;
}

PhotoFigures reference(const std::vector<SolutionEpoch>& epochs, const std::vector<Truth>& truth) {
  PhotoFigures f;
  std::vector<double> h, v;
  const auto ordered = in_time_order(epochs);
  for (const auto& t : truth) {
    const auto at = interpolate_solution(ordered, t.tow);
    if (!at) continue;
    ++f.placed;
    if (at->quality == SolutionQuality::Fix) ++f.fixed;
    add_error({at->x, at->y, at->z}, t.antenna, h, v);
  }
  f.horizontal95 = percentile95(h);
  f.vertical95 = percentile95(v);
  return f;
}

void print_photos(const char* name, const PhotoFigures& f, std::size_t photos) {
  std::printf("%-10s photos %zu/%zu placed, %zu Fix (%.1f %%), 95 %% error horizontal %.4f m, vertical %.4f m\n", name,
              f.placed, photos, f.fixed, 100.0 * static_cast<double>(f.fixed) / static_cast<double>(photos),
              f.horizontal95, f.vertical95);
}

}  // namespace

int main() {
  const char* dir = std::getenv("KESTRIVON_BENCH_DIR");
  const fs::path folder = fs::path(dir ? dir : fs::temp_directory_path().string()) /
                          ("kestrivon-bench-run-" + std::to_string(::getpid()));
  const char* pairs_text = std::getenv("KESTRIVON_BENCH_PAIRS");
  const int pairs = std::max(1, pairs_text ? std::atoi(pairs_text) : 1);
  const fs::path flight = folder / "flight";
  fs::create_directories(folder);

  const ChildRun sim = run_child({KESTRIVON_SIMFLIGHT, "--out", flight.string(), "--duration", "1800", "--rate", "5"});
  if (sim.status != 0) {
    std::cerr << "simflight failed\n";
    return 1;
  }
  std::printf("flight: 30 minutes at 5 Hz, GPS+GLONASS+Galileo+BeiDou, written in %.1f s\n", sim.seconds);

  PpkRequest request;
  request.rover_obs = (flight / "rover.obs").string();
  request.base_obs = (flight / "base.obs").string();
  request.nav_files = {(flight / "nav.rnx").string()};
  request.mrk_file = (flight / "Timestamp.MRK").string();
  const fs::path conf = folder / "rnx2rtkp.conf";
  const fs::path reference_out = folder / "rnx2rtkp.pos";
  {
    std::ofstream out(conf);
    out << test_support::rnx2rtkp_options(default_processing_options(), {});
  }
  const std::vector<std::string> rnx2rtkp = {"rnx2rtkp", "-k", conf.string(), "-o", reference_out.string(),
                                             request.rover_obs, request.base_obs, request.nav_files[0]};
  // The driver's share of a run: the time of its task on the blocking pool.
  double driver_seconds = 0.0;
  const commands::BlockingRunner blocking = [&driver_seconds](std::function<RtklibOutcome()> work) {
    return std::async(std::launch::async, [&driver_seconds, work = std::move(work)] {
      const auto start = Clock::now();
      auto outcome = work();
      driver_seconds = std::chrono::duration<double>(Clock::now() - start).count();
      return outcome;
    });
  };

  double ours_total = 0.0, reference_total = 0.0;
  long reference_peak = 0;
  nlohmann::ordered_json result;
  auto run_reference = [&] {
    const ChildRun r = run_child(rnx2rtkp);
    if (r.status != 0) {
      std::cerr << "rnx2rtkp failed\n";
      std::exit(1);
    }
    reference_total += r.seconds;
    reference_peak = std::max(reference_peak, r.peak_kib);
    std::printf("rnx2rtkp  %8.2f s\n", r.seconds);
  };
  auto run_ours = [&] {
    const auto start = Clock::now();
    auto answer = commands::run_ppk({}, blocking, request);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!answer) {
      std::cerr << "run_ppk failed: " << answer.error() << "\n";
      std::exit(1);
    }
    result = std::move(*answer);
    ours_total += seconds;
    std::printf("run_ppk   %8.2f s (the RTKLIB driver %.2f s, the run's own steps %.2f s)\n", seconds,
                driver_seconds, seconds - driver_seconds);
  };
  for (int i = 0; i < pairs; ++i) {
    if (i % 2 == 0) {
      run_reference();
      run_ours();
    } else {
      run_ours();
      run_reference();
    }
  }
  struct rusage self {};
  ::getrusage(RUSAGE_SELF, &self);

  std::printf("wall time: run_ppk %.2f s, rnx2rtkp %.2f s (%d run%s each), ratio %.3f (goal <= 1.05)\n", ours_total,
              reference_total, pairs, pairs == 1 ? "" : "s", ours_total / reference_total);
  std::printf("peak memory: run_ppk's process %.1f MiB, rnx2rtkp %.1f MiB\n", static_cast<double>(self.ru_maxrss) / 1024.0,
              static_cast<double>(reference_peak) / 1024.0);

  const auto truth = read_truth(flight / "truth.csv");
  const auto statistics = result["statistics"];
  std::printf("run_ppk trajectory: %u epochs, %u Fix (%.1f %%)\n", statistics["total_epochs"].get<unsigned>(),
              statistics["fix_count"].get<unsigned>(), statistics["fix_rate"].get<double>());
  print_photos("run_ppk", ours(result, truth), truth.size());
  auto epochs = parsers::read_solution_file(reference_out);
  if (epochs) {
    const auto fixed = std::count_if(epochs->begin(), epochs->end(),
                                     [](const SolutionEpoch& e) { return e.quality == SolutionQuality::Fix; });
    std::printf("rnx2rtkp trajectory: %zu epochs, %ld Fix (%.1f %%)\n", epochs->size(), static_cast<long>(fixed),
                100.0 * static_cast<double>(fixed) / static_cast<double>(epochs->size()));
    print_photos("rnx2rtkp", reference(*epochs, truth), truth.size());
  }
  fs::remove_all(folder);
  return 0;
}
