#pragma once
// A RINEX 3.04 observation file written by RTKLIB's writer: header first, then epoch by epoch.
#include <array>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "ephemerides.hpp"

#include <rtklib.h>

namespace kestrivon::simflight {

struct ObservationHeader {
  std::string marker;
  std::string marker_type;  // "GEODETIC", "AIRBORNE", ...
  std::string receiver;
  std::string antenna;
  std::array<double, 3> approx_position{};  // ECEF metres; zeros for none
  std::array<double, 3> antenna_delta{};    // H, E, N metres
  std::string systems;                      // "GREC"
  bool doppler = true;
  gtime_t first{}, last{};
  double interval = 1.0;
};

class ObservationFile {
 public:
  // Creates the file and writes its header; GLONASS frequency channels come from `nav`.
  static std::expected<ObservationFile, std::string> create(const std::filesystem::path& path,
                                                            const ObservationHeader& header, const Navigation& nav);
  ObservationFile(ObservationFile&& other) noexcept;
  ObservationFile& operator=(ObservationFile&&) = delete;
  ~ObservationFile();

  void write_epoch(const std::vector<obsd_t>& observations);
  // Closes the file; an error when anything could not be written.
  std::expected<void, std::string> close();

 private:
  ObservationFile(FILE* fp, std::filesystem::path path);
  FILE* fp_ = nullptr;
  std::filesystem::path path_;
  std::unique_ptr<rnxopt_t> opt_;
};

}  // namespace kestrivon::simflight
