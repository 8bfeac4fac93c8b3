// simflight: writes a simulated drone flight (RINEX observations of rover and base, navigation,
// camera events and the truth) into a folder. See README.md.
#include <kestrivon/json/value.hpp>
#include <kestrivon/simflight/flight.hpp>
#include <kestrivon/simflight/scenario.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
namespace json = kestrivon::json;
namespace sim = kestrivon::simflight;

// Printed to standard output for --help and to standard error, with status 2, for a malformed
// command line.
constexpr std::string_view kUsage =
    "usage: simflight --out FOLDER [--scenario FILE.json] [--samples RTKLIB_TEST_DATA] [--KEY VALUE]...\n"
    "  KEY is any scenario key (seed, date, start, duration, rate, systems, baseline, ...);\n"
    "  VALUE is read as JSON, or as text when it is not JSON (--date 2012-10-31).\n";

// Status 1 marks a failed run, apart from 2 for usage errors and 0 for help or success.
int fail(const std::string& message) {
  std::cerr << "simflight: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path out;
  // The default samples folder, replaced by --samples.
  fs::path samples = KESTRIVON_SIMFLIGHT_SAMPLES;
  // Starting from an empty object lets options alone make a scenario without --scenario.
  json::Value scenario{json::Object{}};
  json::Object overrides;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    // Every option takes a value; a bare word, or a key last on the line, prints the usage.
    if (!arg.starts_with("--") || i + 1 >= argc) {
      std::cerr << kUsage;
      return 2;
    }
    const std::string key(arg.substr(2));
    const std::string value = argv[++i];
    if (key == "out") {
      out = value;
    } else if (key == "samples") {
      samples = value;
    } else if (key == "scenario") {
      std::ifstream in(value, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      // A file that cannot be opened leaves `in` failed, which is caught here.
      if (!in) return fail("cannot read " + value);
      auto parsed = json::parse(text.str());
      if (!parsed) return fail(value + ": " + parsed.error());
      // A later --scenario replaces an earlier one; overrides are kept apart and merged
      // afterwards, so they win wherever they stand on the line.
      scenario = std::move(*parsed);
      if (!scenario.is_object()) return fail(value + ": expected a JSON object");
    } else {
      auto parsed = json::parse(value);
      // So --rate 5 becomes the number 5 and --systems GR the text "GR".
      overrides.emplace_back(key, parsed ? std::move(*parsed) : json::Value{value});
    }
  }
  if (out.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  // Options replace the file's keys of the same name.
  auto& members = std::get<json::Object>(scenario.data);
  for (auto& [key, value] : overrides) {
    // Removing members with the key first means a key given twice as an option ends with its last
    // value.
    std::erase_if(members, [&](const json::Member& m) { return m.first == key; });
    members.emplace_back(key, std::move(value));
  }
  auto read = sim::read_scenario(scenario);
  if (!read) return fail(read.error());

  // The timing covers only the writing of the flight.
  const auto began = std::chrono::steady_clock::now();
  auto summary = sim::write_flight(*read, out, samples);
  if (!summary) return fail(summary.error());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("%s: %d rover epochs, %d base epochs, %d survey lines, %d photos, up to %d satellites (%.1f s)\n",
              out.c_str(), summary->rover_epochs, summary->base_epochs, summary->survey_lines, summary->photos,
              summary->most_satellites, seconds);
  return 0;
}
