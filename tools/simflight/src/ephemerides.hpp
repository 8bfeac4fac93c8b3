#pragma once
// Broadcast ephemerides for a simulated day: real GPS and GLONASS orbits of RTKLIB's sample day,
// moved to the flight's date, plus Galileo and BeiDou satellites made from the GPS orbits.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <rtklib.h>

namespace kestrivon::simflight {

// An RTKLIB navigation record that frees its tables.
class Navigation {
 public:
  Navigation();
  ~Navigation();
  Navigation(const Navigation&) = delete;
  Navigation& operator=(const Navigation&) = delete;

  nav_t& get() { return *nav_; }
  const nav_t& get() const { return *nav_; }

 private:
  std::unique_ptr<nav_t> nav_;
};

// The day of RTKLIB's sample broadcast files (GPS and GLONASS of 2012-10-31).
gtime_t sample_day();

// The sample day's ephemerides, read from `samples` (RTKLIB's test/data folder).
std::expected<std::unique_ptr<Navigation>, std::string> read_sample_ephemerides(const std::filesystem::path& samples);

// The sample day's ephemerides moved so that its 00:00 falls on `day` (a GPS time on the even hours,
// usually a day's 00:00) for the constellations in `systems` ("GREC"), as the text of a RINEX 3.04
// mixed navigation file. Deterministic: the header carries `day` as its date.
std::string navigation_file_text(const Navigation& sample, gtime_t day, const std::string& systems);

// Reads a navigation file as RTKLIB's processing reads it (sorted, duplicates removed).
std::expected<std::unique_ptr<Navigation>, std::string> read_navigation_file(const std::filesystem::path& file);

// Letter of an RTKLIB system (SYS_GPS ...), or 0 for the systems the simulator does not make.
char system_letter(int sys);

}  // namespace kestrivon::simflight
