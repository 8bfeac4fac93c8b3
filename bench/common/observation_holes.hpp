#pragma once
// Holes cut into a simulated flight's observation files, for the benchmarks that place photos across
// them. RINEX 3 epoch lines only ("> 2012 10 31 09 00 00.0000000  0 38"), as simflight writes them.

#include <kestrivon/processing/test_support/sample_stations.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kestrivon::bench {

// Epochs cut out of one observation file, in seconds after the flight's first epoch.
struct Hole {
  const char* file;  // "rover.obs" or "base.obs"
  double from, to;
};

// Seconds of day of a RINEX 3 epoch line.
inline double epoch_seconds(const std::string& line) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  double second = 0.0;
  std::istringstream in(line.substr(1));
  in >> year >> month >> day >> hour >> minute >> second;
  return hour * 3600.0 + minute * 60.0 + second;
}

// The epochs of an observation file in seconds of day.
inline std::vector<double> epoch_times(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<double> times;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with('>')) times.push_back(epoch_seconds(line));
  }
  return times;
}

// Drops the epochs of `hole` (from the flight's first epoch `start`, seconds of day) from its file.
inline void cut_hole(const std::filesystem::path& folder, const Hole& hole, double start) {
  const std::filesystem::path file = folder / hole.file;
  std::ifstream in(file);
  std::ostringstream kept;
  bool keep = true;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with('>')) {
      const double t = epoch_seconds(line) - start;
      keep = t < hole.from || t >= hole.to;
    }
    if (keep) kept << line << '\n';
  }
  in.close();
  processing::test_support::write_file(file, kept.str());
}

}  // namespace kestrivon::bench
