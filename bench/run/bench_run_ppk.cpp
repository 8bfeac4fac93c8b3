// run_ppk against Debian's rnx2rtkp on the same simulated flight (30 minutes at 5 Hz, four
// constellations, by default), each run a fresh process of its own: pairs of runs interleaved
// (rnx2rtkp then run_ppk, then run_ppk then rnx2rtkp, ...) so that a drift of the machine's speed falls
// on both sides. For the combined and the forward filter it prints the ratio of the wall times of each
// pair (min/median/max; goals: median <= 0.55 combined, whose two directions run side by side in two
// engine processes, <= 0.85 forward), and of their CPU times, each side's times, the peak memory of
// each side (the largest single process, and for run_ppk all its processes together, sampled every
// 10 ms), both solutions' photos against the simulator's truth, and whether the solution of the
// directions side by side is byte for byte that of the same runs one after the other.
//
// Usage: bench_run_ppk [--pairs N] [--minutes M] [--filters combined,forward]
//        bench_run_ppk --process FLIGHT_FOLDER FILTER ANSWER_FILE   (one run of run_ppk; used by the bench)
#include "run_ppk.hpp"

#include <kestrivon/processing/interpolation.hpp>
#include <kestrivon/processing/test_support/flight_truth.hpp>
#include <kestrivon/processing/test_support/sample_stations.hpp>
#include <kestrivon/processing/wgs84.hpp>

#include <algorithm>
#include <atomic>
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
#include <thread>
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
  double cpu_seconds = 0.0;  // user + system time of the process, its threads and its engine processes
  long peak_kib = 0;         // the largest single process (the run itself or one of its engines)
  long together_kib = 0;     // the largest sum of the process and its engines, sampled every 10 ms
  int status = -1;
};

// Resident memory of a process, KiB (0 once it is gone).
long resident_kib(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  long pages = 0, resident = 0;
  if (!(statm >> pages >> resident)) return 0;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Resident memory of a process and of its children together, KiB (the children each of its threads
// started, as the kernel lists them).
long family_resident_kib(pid_t parent) {
  long total = resident_kib(parent);
  std::error_code error;
  for (fs::directory_iterator it("/proc/" + std::to_string(parent) + "/task", error), end; !error && it != end;
       it.increment(error)) {
    std::ifstream children(it->path() / "children");
    for (pid_t child = 0; children >> child;) total += resident_kib(child);
  }
  return total;
}

// Runs a program in a fresh process with its output to /dev/null; its wall time, its CPU time and its
// peak memory: of the largest single process, and of all its processes together.
ChildRun run_child(const std::vector<std::string>& args) {
  std::fflush(stdout);
  std::fflush(stderr);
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
  std::atomic<bool> ended{false};
  std::atomic<long> together{0};
  std::thread sampler([&] {
    while (!ended) {
      together = std::max(together.load(), family_resident_kib(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  struct rusage usage {};
  int status = 0;
  ::wait4(pid, &status, 0, &usage);
  ended = true;
  sampler.join();
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.peak_kib = usage.ru_maxrss;
  run.together_kib = std::max(together.load(), usage.ru_maxrss);
  const auto seconds_of = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
  run.cpu_seconds = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

struct PhotoFigures {
  std::size_t fixed = 0;
  std::size_t placed = 0;
  double horizontal95 = 0.0;
  double vertical95 = 0.0;
};

// Horizontal and vertical errors of an ECEF position against the truth.
void add_error(const Ecef& got, const Ecef& truth, std::vector<double>& horizontal, std::vector<double>& vertical) {
  const test_support::LocalError error = test_support::local_error(got, truth);
  horizontal.push_back(error.horizontal);
  vertical.push_back(error.vertical);
}

PhotoFigures ours(const nlohmann::ordered_json& result, const std::vector<test_support::PhotoTruth>& truth) {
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
  f.horizontal95 = test_support::percentile95(h);
  f.vertical95 = test_support::percentile95(v);
  return f;
}

PhotoFigures reference(const std::vector<SolutionEpoch>& epochs, const std::vector<test_support::PhotoTruth>& truth) {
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
  f.horizontal95 = test_support::percentile95(h);
  f.vertical95 = test_support::percentile95(v);
  return f;
}

void print_photos(const char* name, const PhotoFigures& f, std::size_t photos) {
  std::printf("%-10s photos %zu/%zu placed, %zu Fix (%.1f %%), 95 %% error horizontal %.4f m, vertical %.4f m\n", name,
              f.placed, photos, f.fixed, 100.0 * static_cast<double>(f.fixed) / static_cast<double>(photos),
              f.horizontal95, f.vertical95);
}

// One run of run_ppk in this process, as the program makes it; the answer is written as JSON text,
// as the program hands it to the page.
int process_flight(const fs::path& flight, const std::string& filter, const fs::path& answer_file) {
  PpkRequest request;
  request.rover_obs = (flight / "rover.obs").string();
  request.base_obs = (flight / "base.obs").string();
  request.nav_files = {(flight / "nav.rnx").string()};
  request.mrk_file = (flight / "Timestamp.MRK").string();
  request.filter_type = filter;
  const commands::BlockingRunner blocking = [](std::function<RtklibOutcome()> work) {
    return std::async(std::launch::async, std::move(work));
  };
  auto answer = commands::run_ppk({}, blocking, request);
  if (!answer) {
    std::cerr << "run_ppk failed: " << answer.error() << "\n";
    return 1;
  }
  std::ofstream(answer_file) << to_json_text(*answer);
  return 0;
}

struct Spread {
  double min = 0.0, median = 0.0, max = 0.0;
};

Spread spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
  return {values.front(), median, values.back()};
}

std::string show(const Spread& s, const char* format) {
  char text[160];
  const std::string f = std::string("min ") + format + "  median " + format + "  max " + format;
  std::snprintf(text, sizeof text, f.c_str(), s.min, s.median, s.max);
  return text;
}

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream parts(text);
  for (std::string item; std::getline(parts, item, ',');) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The driver's solution of the directions side by side against that of the same engine runs one after
// the other (each timed once, in this process): byte for byte the same file.
bool same_solution_one_after_another(const fs::path& flight, const ProcessingOptions& options) {
  const RtklibJob job{(flight / "rover.obs").string(), (flight / "base.obs").string(), {(flight / "nav.rnx").string()}, {}};
  std::string solutions[2];
  double seconds[2] = {0.0, 0.0};
  const DirectionSchedule schedules[2] = {DirectionSchedule::OneAfterAnother, DirectionSchedule::Together};
  for (int i = 0; i < 2; ++i) {
    const auto start = Clock::now();
    const auto epochs = run_rtklib(options, job, schedules[i]);
    seconds[i] = std::chrono::duration<double>(Clock::now() - start).count();
    if (!epochs) {
      std::fprintf(stderr, "the driver failed: %s\n", epochs.error().text.c_str());
      return false;
    }
    solutions[i] = file_bytes(flight / "solution.pos");
  }
  const bool same = !solutions[0].empty() && solutions[0] == solutions[1];
  std::printf("driver, directions one after another %.2f s, side by side %.2f s: solution.pos %s (%zu bytes)\n",
              seconds[0], seconds[1], same ? "byte-identical" : "DIFFERS", solutions[1].size());
  return same;
}

struct FilterGoal {
  std::string filter;
  double ratio_goal;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--process") return process_flight(argv[2], argv[3], argv[4]);

  int pairs = 5;
  double minutes = 30.0;
  std::vector<std::string> filters = {"combined", "forward"};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--pairs") {
      pairs = std::max(1, std::atoi(argv[i + 1]));
    } else if (key == "--minutes") {
      minutes = std::atof(argv[i + 1]);
    } else if (key == "--filters") {
      filters = split_list(argv[i + 1]);
    } else {
      std::cerr << "usage: bench_run_ppk [--pairs N] [--minutes M] [--filters combined,forward]\n";
      return 2;
    }
  }
  const char* dir = std::getenv("KESTRIVON_BENCH_DIR");
  const fs::path folder = fs::path(dir ? dir : fs::temp_directory_path().string()) /
                          ("kestrivon-bench-run-" + std::to_string(::getpid()));
  const fs::path flight = folder / "flight";
  fs::create_directories(folder);
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  const ChildRun sim = run_child({KESTRIVON_SIMFLIGHT, "--out", flight.string(), "--duration",
                                  std::to_string(static_cast<int>(minutes * 60.0)), "--rate", "5", "--systems", "GREC"});
  if (sim.status != 0) {
    std::cerr << "simflight failed\n";
    return 1;
  }
  const auto truth = test_support::read_flight_truth(flight / "truth.csv");
  std::printf("flight: %.0f minutes at 5 Hz, GPS+GLONASS+Galileo+BeiDou, %zu photos, written in %.1f s\n", minutes,
              truth.size(), sim.seconds);
  std::printf("%d pairs of fresh processes per filter, interleaved; ratio = run_ppk / rnx2rtkp wall time of a pair\n",
              pairs);

  const double goals[] = {0.55, 0.85};
  bool met = true;
  for (const std::string& filter : filters) {
    ProcessingOptions options = default_processing_options();
    options.filter_type = filter == "forward" ? FilterType::Forward : filter == "backward" ? FilterType::Backward
                                                                                              : FilterType::Combined;
    const fs::path conf = folder / ("rnx2rtkp-" + filter + ".conf");
    const fs::path reference_out = folder / ("rnx2rtkp-" + filter + ".pos");
    const fs::path answer_file = folder / ("run_ppk-" + filter + ".json");
    {
      std::ofstream out(conf);
      out << test_support::rnx2rtkp_options(options, {});
    }
    const std::vector<std::string> reference_command = {"rnx2rtkp", "-k", conf.string(), "-o", reference_out.string(),
                                                (flight / "rover.obs").string(), (flight / "base.obs").string(),
                                                (flight / "nav.rnx").string()};
    const std::vector<std::string> our_command = {self, "--process", flight.string(), filter, answer_file.string()};

    std::printf("\n== %s filter\n", filter.c_str());
    std::vector<double> ratios, cpu_ratios, our_seconds, reference_seconds, our_peak, reference_peak, our_together;
    auto measured = [&](const std::vector<std::string>& args, const char* name, std::vector<double>& seconds,
                        std::vector<double>& peak) {
      const ChildRun r = run_child(args);
      if (r.status != 0) {
        std::fprintf(stderr, "%s failed (status %d)\n", name, r.status);
        std::exit(1);
      }
      seconds.push_back(r.seconds);
      peak.push_back(static_cast<double>(r.peak_kib) / 1024.0);
      return r;
    };
    for (int i = 0; i < pairs; ++i) {
      ChildRun a, b;
      if (i % 2 == 0) {
        b = measured(reference_command, "rnx2rtkp", reference_seconds, reference_peak);
        a = measured(our_command, "run_ppk", our_seconds, our_peak);
      } else {
        a = measured(our_command, "run_ppk", our_seconds, our_peak);
        b = measured(reference_command, "rnx2rtkp", reference_seconds, reference_peak);
      }
      our_together.push_back(static_cast<double>(a.together_kib) / 1024.0);
      ratios.push_back(a.seconds / b.seconds);
      cpu_ratios.push_back(a.cpu_seconds / b.cpu_seconds);
      std::printf("pair %d: run_ppk %7.2f s (CPU %7.2f s) %6.1f MiB all processes, rnx2rtkp %7.2f s (CPU %7.2f s) %6.1f MiB, ratio %.3f (CPU %.3f)\n",
                  i + 1, a.seconds, a.cpu_seconds, static_cast<double>(a.together_kib) / 1024.0, b.seconds, b.cpu_seconds,
                  static_cast<double>(b.peak_kib) / 1024.0, a.seconds / b.seconds, a.cpu_seconds / b.cpu_seconds);
    }
    const double goal = filter == "forward" ? goals[1] : goals[0];
    const Spread ratio = spread(ratios);
    std::printf("ratio run_ppk/rnx2rtkp  %s  (goal: median <= %.2f)\n", show(ratio, "%.3f").c_str(), goal);
    std::printf("  of the CPU times      %s\n", show(spread(cpu_ratios), "%.3f").c_str());
    std::printf("run_ppk time            %s s\n", show(spread(our_seconds), "%.2f").c_str());
    std::printf("rnx2rtkp time           %s s\n", show(spread(reference_seconds), "%.2f").c_str());
    std::printf("run_ppk peak memory     %s MiB (largest single process)\n", show(spread(our_peak), "%.1f").c_str());
    std::printf("  all processes together %s MiB (the run and its engines, sampled every 10 ms)\n",
                show(spread(our_together), "%.1f").c_str());
    std::printf("rnx2rtkp peak memory    %s MiB\n", show(spread(reference_peak), "%.1f").c_str());
    if (filter != "backward" && ratio.median > goal) met = false;

    std::ifstream answer_in(answer_file);
    const auto result = nlohmann::ordered_json::parse(answer_in, nullptr, false);
    if (!result.is_discarded()) {
      const auto statistics = result["statistics"];
      std::printf("run_ppk trajectory: %u epochs, %u Fix (%.1f %%)\n", statistics["total_epochs"].get<unsigned>(),
                  statistics["fix_count"].get<unsigned>(), statistics["fix_rate"].get<double>());
      print_photos("run_ppk", ours(result, truth), truth.size());
    }
    if (!same_solution_one_after_another(flight, options)) met = false;

    auto epochs = parsers::read_solution_file(reference_out);
    if (epochs) {
      const auto fixed = std::count_if(epochs->begin(), epochs->end(),
                                       [](const SolutionEpoch& e) { return e.quality == SolutionQuality::Fix; });
      std::printf("rnx2rtkp trajectory: %zu epochs, %ld Fix (%.1f %%)\n", epochs->size(), static_cast<long>(fixed),
                  100.0 * static_cast<double>(fixed) / static_cast<double>(epochs->size()));
      print_photos("rnx2rtkp", reference(*epochs, truth), truth.size());
    }
  }
  fs::remove_all(folder);
  return met ? 0 : 1;
}
