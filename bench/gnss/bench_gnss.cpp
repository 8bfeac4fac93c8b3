// Speed of the GNSS input readers: the observation scans and validate_file on a large RINEX 3
// observation file against `cat file > /dev/null` on the same warm file, and parse_mrk on a
// 50,000-line camera-event file.
//
// The scans run as the program runs them once per file: in a fresh process each time, interleaved
// with `cat` (bench_gnss --fresh ROUNDS prints each round and the ratios' min/median/max; the child
// processes are this program again, bench_gnss --scan range|validate FILE). The warm in-process
// loops of Google Benchmark are kept beside them.
//
// The files are made here, in the folder given by KESTRIVON_BENCH_DIR (the temporary folder by
// default), and kept for later runs: kestrivon-bench-obs-<MB>.24o and kestrivon-bench-dji-50000.MRK. KESTRIVON_BENCH_OBS_MB sets the
// observation file's size (500 MB by default).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "files.hpp"
#include <kestrivon/parsers/mrk.hpp>
#include <kestrivon/parsers/rinex_scan.hpp>

namespace {

namespace fs = std::filesystem;

fs::path bench_dir() {
  const char* dir = std::getenv("KESTRIVON_BENCH_DIR");
  return dir ? fs::path(dir) : fs::temp_directory_path();
}

std::string header_line(const std::string& content, const std::string& label) {
  std::string line = content;
  line.resize(60, ' ');
  return line + label + "\n";
}

std::string two_digits(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// A RINEX 3.04 observation file of GPS, GLONASS and Galileo records at 1 Hz, about `megabytes` MB.
fs::path observation_file() {
  const char* mb = std::getenv("KESTRIVON_BENCH_OBS_MB");
  const std::uint64_t megabytes = mb ? std::strtoull(mb, nullptr, 10) : 500;
  const fs::path path = bench_dir() / ("kestrivon-bench-obs-" + std::to_string(megabytes) + ".24o");
  const std::uint64_t target = megabytes * 1000 * 1000;
  if (fs::exists(path) && fs::file_size(path) >= target) return path;

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block = header_line("     3.04           OBSERVATION DATA    M", "RINEX VERSION / TYPE") +
                      header_line("bench               Kestrivon           20240501 000000 UTC", "PGM / RUN BY / DATE") +
                      header_line("G    4 C1C L1C D1C S1C", "SYS / # / OBS TYPES") +
                      header_line("R    4 C1C L1C D1C S1C", "SYS / # / OBS TYPES") +
                      header_line("E    4 C1C L1C D1C S1C", "SYS / # / OBS TYPES") +
                      header_line("  2024     5     1     0     0    0.0000000     GPS", "TIME OF FIRST OBS") +
                      header_line("  2024     5     1    23    59   59.0000000     GPS", "TIME OF LAST OBS") +
                      header_line("", "END OF HEADER");
  std::uint64_t written = 0;
  for (std::uint64_t epoch = 0; written < target; ++epoch) {
    const int second = static_cast<int>(epoch % 86400);
    block += "> 2024 05 01 " + two_digits(second / 3600) + " " + two_digits(second / 60 % 60) + " " +
             two_digits(second % 60) + ".0000000  0 24\n";
    for (const char system : {'G', 'R', 'E'})
      for (int sat = 1; sat <= 8; ++sat)
        block += std::string(1, system) + two_digits(sat) + "  21345678.123 7 112233445.12345    -1234.567          45.250\n";
    if (block.size() > (1 << 22)) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      written += block.size();
      block.clear();
    }
  }
  out.write(block.data(), static_cast<std::streamsize>(block.size()));
  return path;
}

// A DJI camera-event file of 50,000 lines as the drones write them.
fs::path mrk_file() {
  const fs::path path = bench_dir() / "kestrivon-bench-dji-50000.MRK";
  if (fs::exists(path)) return path;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << std::fixed;
  for (int i = 1; i <= 50000; ++i) {
    out << i << '\t' << std::setprecision(6) << 196508.849312 + i * 2.0 << "\t[2156]\t    -4,N\t    13,E\t   183,V\t"
        << std::setprecision(8) << 43.63211245 + i * 1e-6 << ",Lat\t" << -79.38421883 + i * 1e-6 << ",Lon\t"
        << std::setprecision(3) << 38.446 + i * 0.001 << ",Ellh\t1.112569, 1.211863, 2.918694\t50,Q\r\n";
  }
  return path;
}

void BM_CatToDevNull(benchmark::State& state) {
  const std::string command = "cat '" + observation_file().string() + "' > /dev/null";
  if (std::system(command.c_str()) != 0) state.SkipWithError("cat failed");  // warms the cache
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("cat failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(observation_file())));
}

void BM_ReadObsTimeRange(benchmark::State& state) {
  const fs::path path = observation_file();
  for (auto _ : state) {
    auto range = kestrivon::parsers::read_obs_time_range(path);
    if (!range) state.SkipWithError("no observation period");
    benchmark::DoNotOptimize(range);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(path)));
}

void BM_ValidateFileObservation(benchmark::State& state) {
  const std::string path = observation_file().string();
  for (auto _ : state) {
    auto answer = kestrivon::commands::validate_file(path);
    if (!answer || (*answer)["file_type"] != "RINEX OBS") state.SkipWithError("not recognised");
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(path)));
}

void BM_CountObsSystems(benchmark::State& state) {
  const fs::path path = observation_file();
  for (auto _ : state) benchmark::DoNotOptimize(kestrivon::parsers::count_obs_systems(path, 20));
}

// The command body until it has answered; freeing the answer is the caller's work after sending it
// and is timed apart below.
void BM_ParseMrk50000(benchmark::State& state) {
  const std::string path = mrk_file().string();
  for (auto _ : state) {
    auto answer = kestrivon::commands::parse_mrk(path);
    state.PauseTiming();
    if (!answer || (*answer)["count"] != 50000) state.SkipWithError("parse failed");
    answer = std::unexpected(std::string());
    state.ResumeTiming();
  }
}

void BM_ParseMrk50000AndFree(benchmark::State& state) {
  const std::string path = mrk_file().string();
  for (auto _ : state) benchmark::DoNotOptimize(kestrivon::commands::parse_mrk(path));
}

void BM_ParseMrkFile50000(benchmark::State& state) {
  const fs::path path = mrk_file();
  for (auto _ : state) benchmark::DoNotOptimize(kestrivon::parsers::parse_mrk_file(path));
}

extern "C" char** environ;

// Wall time of a fresh process with its output to /dev/null, or a negative value when it failed.
double run_fresh(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1.0;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1.0;
}

// One scan of the file in this process, as a fresh process of the program does it.
int scan_once(const std::string& kind, const std::string& path) {
  if (kind == "range") return kestrivon::parsers::read_obs_time_range(path) ? 0 : 1;
  if (kind == "validate") {
    auto answer = kestrivon::commands::validate_file(path);
    return answer && (*answer)["file_type"] == "RINEX OBS" ? 0 : 1;
  }
  return 2;
}

struct Spread {
  double min, median, max;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return {v.front(), n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]), v.back()};
}

// Rounds of cat, read_obs_time_range and validate_file, each in a fresh process, on the warm file.
int fresh_rounds(const char* self, int rounds) {
  const std::string path = observation_file().string();
  if (run_fresh({"cat", path}) < 0) return 1;  // warms the cache
  std::vector<double> cat, range, validate, range_ratio, validate_ratio;
  for (int round = 0; round < rounds; ++round) {
    const double c = run_fresh({"cat", path});
    const double r = run_fresh({self, "--scan", "range", path});
    const double v = run_fresh({self, "--scan", "validate", path});
    if (c < 0 || r < 0 || v < 0) {
      std::fprintf(stderr, "round %d failed\n", round + 1);
      return 1;
    }
    cat.push_back(c);
    range.push_back(r);
    validate.push_back(v);
    range_ratio.push_back(r / c);
    validate_ratio.push_back(v / c);
    std::printf("round %d: cat %8.1f ms, read_obs_time_range %8.1f ms (%.2f), validate_file %8.1f ms (%.2f)\n",
                round + 1, c, r, r / c, v, v / c);
  }
  const auto line = [](const char* name, const Spread& s, const char* unit) {
    std::printf("%-34s min %8.2f  median %8.2f  max %8.2f %s\n", name, s.min, s.median, s.max, unit);
  };
  std::printf("fresh processes, %d rounds, %.0f MB file:\n", rounds, static_cast<double>(fs::file_size(path)) / 1e6);
  line("cat > /dev/null", spread(cat), "ms");
  line("read_obs_time_range", spread(range), "ms");
  line("validate_file (RINEX OBS)", spread(validate), "ms");
  line("ratio read_obs_time_range / cat", spread(range_ratio), "(goal: median <= 2)");
  line("ratio validate_file / cat", spread(validate_ratio), "(goal: median <= 2)");
  return spread(range_ratio).median <= 2.0 && spread(validate_ratio).median <= 2.0 ? 0 : 3;
}

BENCHMARK(BM_CatToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_ReadObsTimeRange)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_ValidateFileObservation)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_CountObsSystems)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParseMrk50000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParseMrk50000AndFree)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParseMrkFile50000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--scan") == 0) return scan_once(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "--fresh") == 0) {
    return fresh_rounds(fs::read_symlink("/proc/self/exe").c_str(), std::max(1, std::atoi(argv[2])));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
