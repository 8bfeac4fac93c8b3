/*
 * Helpers that build one simulated flight for a test and let the test read it back. samples()
 * locates the sample data, and scenario_from() turns JSON text into a Scenario, recording parse or
 * read errors as non-fatal test failures. FlightFolder creates a unique temporary folder and has
 * write_flight fill it. When the object goes out of scope it deletes the folder and everything
 * inside it. Tests read the written files by name through file() and text().
 */
#pragma once
// Test support: a flight made in a temporary folder that is removed afterwards.
#include <kestrivon/json/value.hpp>
#include <kestrivon/simflight/flight.hpp>
#include <kestrivon/simflight/scenario.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kestrivon::simflight::testing {

inline std::filesystem::path samples() {
  // When KESTRIVON_TEST_DATA is unset this is an empty path, and it is handed to write_flight
  // unchanged.
  const char* data = std::getenv("KESTRIVON_TEST_DATA");
  return data ? std::filesystem::path(data) : std::filesystem::path();
}

inline Scenario scenario_from(std::string_view json_text) {
  auto value = json::parse(json_text);
  EXPECT_TRUE(value.has_value()) << json_text;
  auto scenario = read_scenario(value ? *value : json::Value{});
  EXPECT_TRUE(scenario.has_value()) << json_text << ": " << (scenario ? "" : scenario.error());
  // After a failure the test still gets a default Scenario, so it continues with the EXPECT
  // failures already recorded.
  return scenario ? *scenario : Scenario{};
}

inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class FlightFolder {
 public:
  explicit FlightFolder(const Scenario& scenario) {
    std::string pattern = (std::filesystem::temp_directory_path() / "simflight-test-XXXXXX").string();
    // mkdtemp overwrites the trailing XXXXXX in place, so the string's own writable buffer must be
    // passed.
    if (mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "cannot create a temporary folder";
      // path_ stays empty here, so ok() is false and the destructor removes nothing.
      return;
    }
    path_ = pattern;
    auto written = write_flight(scenario, path_, samples());
    if (!written) {
      error_ = written.error();
    } else {
      summary_ = *written;
    }
  }
  ~FlightFolder() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // A copy would remove the same folder a second time.
  FlightFolder(const FlightFolder&) = delete;
  FlightFolder& operator=(const FlightFolder&) = delete;

  // False both when the folder could not be made and when write_flight returned an error.
  bool ok() const { return error_.empty() && !path_.empty(); }
  const std::string& error() const { return error_; }
  const FlightSummary& summary() const { return summary_; }
  std::filesystem::path file(std::string_view name) const { return path_ / name; }
  std::string text(std::string_view name) const { return read_text(file(name)); }

 private:
  std::filesystem::path path_;
  std::string error_;
  FlightSummary summary_;
};

}  // namespace kestrivon::simflight::testing
