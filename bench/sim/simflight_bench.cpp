// Writing a 30-minute 10 Hz four-constellation flight (rover and base at 10 Hz) into a temporary folder.
#include <kestrivon/simflight/flight.hpp>
#include <kestrivon/simflight/scenario.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

namespace {

namespace fs = std::filesystem;
namespace sim = kestrivon::simflight;

// Times writing the same half-hour flight three times into one temporary folder, then removes that
// folder.
void WriteThirtyMinuteTenHertzFlight(benchmark::State& state) {
  sim::Scenario scenario;
  scenario.duration = 1800.0;
  scenario.rate = 10.0;
  // mkdtemp replaces the trailing XXXXXX in place, which is why the string's own buffer is passed
  // to it.
  std::string folder = (fs::temp_directory_path() / "simflight-bench-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) {
    state.SkipWithError("cannot create a temporary folder");
    return;
  }
  for (auto _ : state) {
    auto summary = sim::write_flight(scenario, folder, KESTRIVON_SIMFLIGHT_SAMPLES);
    if (!summary) {
      state.SkipWithError(summary.error().c_str());
      // break leaves the loop once the failure is recorded, so the folder is still removed below.
      break;
    }
    state.counters["epochs"] = summary->rover_epochs + summary->base_epochs;
  }
  // Errors during removal are ignored, so a leftover file does not turn a finished benchmark into
  // a failure.
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}
// Fixes the report in seconds and the number of timed runs at exactly three, instead of letting
// the library pick the count.
BENCHMARK(WriteThirtyMinuteTenHertzFlight)->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
