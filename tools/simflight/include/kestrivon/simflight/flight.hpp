#pragma once
// Writes one complete simulated flight into a folder: base.obs, rover.obs, nav.rnx,
// Timestamp.MRK and truth.csv.
#include <kestrivon/simflight/scenario.hpp>

#include <expected>
#include <filesystem>
#include <string>

namespace kestrivon::simflight {

struct FlightSummary {
  int rover_epochs = 0;
  int base_epochs = 0;
  int photos = 0;
  int survey_lines = 0;
  int most_satellites = 0;  // largest number of satellites in one rover epoch
};

// `samples` is RTKLIB's test/data folder, which holds the real broadcast ephemerides.
std::expected<FlightSummary, std::string> write_flight(const Scenario& scenario, const std::filesystem::path& folder,
                                                       const std::filesystem::path& samples);

}  // namespace kestrivon::simflight
