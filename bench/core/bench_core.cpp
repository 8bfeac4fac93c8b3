// The PPK core against its speed goals:
// - a 3-hour solution file at 10 Hz (108,000 epochs, the text RTKLIB writes) read from disk with
//   read_solution_file, and 10,000 camera events interpolated on it: under 150 ms in all; RTKLIB's own
//   readsol() reads the same file beside it;
// - export_csv of 10,000 positions: under 20 ms.
// The inputs are made here, in the temporary folder (KESTRIVON_BENCH_DIR to change it).
#include "processing.hpp"

#include <kestrivon/parsers/mrk.hpp>
#include <kestrivon/parsers/solution.hpp>
#include <kestrivon/processing/camera_positions.hpp>
#include <kestrivon/processing/result.hpp>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

// RTKLIB's header defines macros such as `lock`; it comes after every other header.
#include <rtklib.h>

namespace {

using namespace kestrivon;

constexpr int kEpochs = 3 * 3600 * 10;
constexpr int kCameraEvents = 10000;
constexpr double kStartTow = 475200.0;

// A survey flight: back and forth lines over a field, 12 m/s, 120 m up, with the columns and widths of
// RTKLIB's position output (week, seconds, latitude, longitude, height, Q, ns, sdn, sde, sdu, sdne,
// sdeu, sdun, age, ratio).
const std::string& solution_text() {
  static const std::string text = [] {
    std::string out =
        "% program   : RTKPOST ver.2.4.3 b34\n"
        "% pos mode  : kinematic\n"
        "%  GPST                  latitude(deg) longitude(deg)  height(m)   Q  ns   sdn(m)   sde(m)   sdu(m)  "
        "sdne(m)  sdeu(m)  sdun(m) age(s)  ratio\n";
    out.reserve(static_cast<std::size_t>(kEpochs) * 150);
    char line[256];
    for (int k = 0; k < kEpochs; ++k) {
      const double t = k * 0.1;
      const double along = std::fmod(12.0 * t, 2000.0);
      const int leg = static_cast<int>(12.0 * t / 2000.0);
      const double north = (leg % 2 == 0 ? along : 2000.0 - along) / 111320.0;
      const double east = leg * 40.0 / (111320.0 * std::cos(55.75 * M_PI / 180.0));
      const int quality = k % 97 == 0 ? 2 : 1;
      std::snprintf(line, sizeof line,
                    "2295 %10.3f %14.9f %14.9f %10.4f %3d %3d %8.4f %8.4f %8.4f %8.4f %8.4f %8.4f %6.2f %6.1f\n",
                    kStartTow + t, 55.75 + north, 37.6 + east, 270.0 + 2.0 * std::sin(t / 30.0), quality, 18, 0.0081,
                    0.0069, 0.0153, 0.0021, -0.0012, 0.0034, 0.1, 999.9);
      out += line;
    }
    return out;
  }();
  return text;
}

std::vector<parsers::MrkEvent> camera_events() {
  std::vector<parsers::MrkEvent> events(kCameraEvents);
  for (int k = 0; k < kCameraEvents; ++k) {
    auto& e = events[k];
    e.index = static_cast<std::uint32_t>(k + 1);
    e.gps_week = 2295;
    e.gps_tow = kStartTow + 0.35 + k * 1.0791;  // one photo about every 13 m, spread over the flight
    e.latitude = 55.75;
    e.longitude = 37.6;
    e.height = 270.0;
    e.antenna_offset = parsers::AntennaOffset{0.021, -0.013, 0.198};
  }
  return events;
}

std::filesystem::path bench_folder() {
  const char* folder = std::getenv("KESTRIVON_BENCH_DIR");
  return folder ? std::filesystem::path(folder) : std::filesystem::temp_directory_path();
}

// The solution written once per process as a file, removed when the benchmarks end.
class SolutionFile {
 public:
  SolutionFile() : path_(bench_folder() / ("kestrivon_bench_solution_" + std::to_string(::getpid()) + ".pos")) {
    std::FILE* out = std::fopen(path_.c_str(), "wb");
    if (out) {
      std::fwrite(solution_text().data(), 1, solution_text().size(), out);
      std::fclose(out);
    }
  }
  ~SolutionFile() { std::filesystem::remove(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

const std::filesystem::path& solution_file() {
  static const SolutionFile file;
  return file.path();
}

void BM_ReadSolutionFileAndInterpolate(benchmark::State& state) {
  const auto& path = solution_file();
  const auto events = camera_events();
  for (auto _ : state) {
    auto epochs = parsers::read_solution_file(path);
    if (!epochs || epochs->size() != static_cast<std::size_t>(kEpochs)) state.SkipWithError("solution did not read");
    auto cameras = processing::interpolate_camera_positions(events, *epochs);
    benchmark::DoNotOptimize(cameras.data());
  }
}
BENCHMARK(BM_ReadSolutionFileAndInterpolate)->Unit(benchmark::kMillisecond);

void BM_ReadSolutionFile(benchmark::State& state) {
  const auto& path = solution_file();
  for (auto _ : state) benchmark::DoNotOptimize(parsers::read_solution_file(path));
}
BENCHMARK(BM_ReadSolutionFile)->Unit(benchmark::kMillisecond);

// RTKLIB's own reader of its solution files on the same file (all epochs, no time window).
void BM_RtklibReadsol(benchmark::State& state) {
  std::string path = solution_file().string();
  char* files[] = {path.data()};
  for (auto _ : state) {
    solbuf_t solution{};
    if (!readsol(files, 1, &solution) || solution.n != kEpochs) state.SkipWithError("readsol did not read the file");
    benchmark::DoNotOptimize(solution.data);
    freesolbuf(&solution);
  }
}
BENCHMARK(BM_RtklibReadsol)->Unit(benchmark::kMillisecond);

void BM_ParseSolution(benchmark::State& state) {
  const std::string& text = solution_text();
  for (auto _ : state) benchmark::DoNotOptimize(parsers::parse_solution(text));
}
BENCHMARK(BM_ParseSolution)->Unit(benchmark::kMillisecond);

void BM_InterpolateCameraPositions(benchmark::State& state) {
  const auto epochs = *parsers::parse_solution(solution_text());
  const auto events = camera_events();
  for (auto _ : state) benchmark::DoNotOptimize(processing::interpolate_camera_positions(events, epochs));
}
BENCHMARK(BM_InterpolateCameraPositions)->Unit(benchmark::kMillisecond);

// The run's answer for 10,000 photos as the program hands it to the page: the result's JSON text,
// written straight from it (about 2.6 MB).
void BM_RunAnswerText(benchmark::State& state) {
  const auto epochs = *parsers::parse_solution(solution_text());
  processing::PpkResult result;
  result.camera_positions = processing::build_camera_pos_entries(processing::interpolate_camera_positions(camera_events(), epochs));
  result.statistics = processing::build_statistics(epochs, result.camera_positions);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = processing::to_json_text(result);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RunAnswerText)->Unit(benchmark::kMillisecond);

void BM_ExportCsv(benchmark::State& state) {
  const auto epochs = *parsers::parse_solution(solution_text());
  processing::ExportRequest request;
  request.positions = processing::build_camera_pos_entries(processing::interpolate_camera_positions(camera_events(), epochs));
  const auto path = bench_folder() / ("kestrivon_bench_export_" + std::to_string(::getpid()) + ".csv");
  request.path = path.string();
  for (auto _ : state) {
    auto answer = commands::export_csv(request);
    if (!answer) state.SkipWithError(answer.error().c_str());
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_ExportCsv)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
