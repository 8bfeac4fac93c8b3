// Speed of the GNSS input readers: the observation scans and validate_file on a large RINEX 3
// observation file against `cat file > /dev/null` on the same warm file, and parse_mrk on a
// 50,000-line camera-event file.
//
// The files are made here, in the folder given by KESTRIVON_BENCH_DIR (the temporary folder by
// default), and kept for later runs: kestrivon-bench-obs-<MB>.24o and kestrivon-bench-dji-50000.MRK. KESTRIVON_BENCH_OBS_MB sets the
// observation file's size (500 MB by default).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <string>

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

BENCHMARK(BM_CatToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_ReadObsTimeRange)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_ValidateFileObservation)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_CountObsSystems)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParseMrk50000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParseMrk50000AndFree)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParseMrkFile50000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
