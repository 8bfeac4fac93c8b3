#pragma once
// Quick scans of RINEX 2 and 3 observation and navigation files: the observation period written in
// the header, the constellations an observation file holds, and the records of a navigation file per
// day and per constellation. The scans never fail: an unreadable or non-UTF-8 file gives an absent or
// empty result. Times are calendar values as written (no time-scale conversion, no leap seconds).
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <kestrivon/parsers/text.hpp>

namespace kestrivon::parsers {

struct RinexTime {
  std::uint32_t year = 0;
  std::uint32_t month = 0;
  std::uint32_t day = 0;
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  std::uint32_t second = 0;  // whole seconds, the fraction cut off

  // Chronological: year, month, day, hour, minute, second.
  auto operator<=>(const RinexTime&) const = default;
};

// The header's "TIME OF FIRST OBS" and "TIME OF LAST OBS" (the first time again when the last is missing).
struct ObsTimeRange {
  RinexTime first;
  RinexTime last;
  bool operator==(const ObsTimeRange&) const = default;
};

// A RINEX system letter (G, R, E, C, J, S, I... as written, either case) as a character code.
struct SystemCount {
  std::uint32_t letter = 0;
  std::uint64_t count = 0;
  bool operator==(const SystemCount&) const = default;
};

// One entry per letter, sorted by character code.
using ObsSystemCounts = std::vector<SystemCount>;

struct CalendarDate {
  std::uint32_t year = 0;
  std::uint32_t month = 0;
  std::uint32_t day = 0;
  bool operator==(const CalendarDate&) const = default;
};

struct NavDayCount {
  std::uint32_t year = 0;
  std::uint32_t month = 0;
  std::uint32_t day = 0;
  std::uint64_t count = 0;
  bool operator==(const NavDayCount&) const = default;
};

struct NavScanSummary {
  std::vector<NavDayCount> days;  // in the order each day first occurs
  std::vector<SystemCount> systems;  // in the order each letter first occurs
  RinexTime first;  // earliest record epoch
  RinexTime last;  // latest record epoch
  std::uint64_t total = 0;  // at least 1
  bool operator==(const NavScanSummary&) const = default;
};

// Path scans: read the file (streamed; it must be valid UTF-8 to the end) and keep nothing.
std::optional<ObsTimeRange> read_obs_time_range(const std::filesystem::path& path);
ObsSystemCounts count_obs_systems(const std::filesystem::path& path, std::uint32_t max_epochs);
std::optional<NavScanSummary> scan_nav_file(const std::filesystem::path& path);

// The same scans over a text already read.
std::optional<ObsTimeRange> read_obs_time_range_text(std::string_view text);
ObsSystemCounts count_obs_systems_text(std::string_view text, std::uint32_t max_epochs);
std::optional<NavScanSummary> scan_nav_text(std::string_view text);

// Line-by-line forms of the scans, for a reader that streams one file through several of them.
class ObsTimeRangeScan final : public LineSink {
public:
  bool line(std::string_view text) override;
  std::optional<ObsTimeRange> result() const;

private:
  std::optional<RinexTime> first_;
  std::optional<RinexTime> last_;
};

class ObsSystemScan final : public LineSink {
public:
  explicit ObsSystemScan(std::uint32_t max_epochs) : max_epochs_(max_epochs) {}
  bool line(std::string_view text) override;
  ObsSystemCounts result() const;

private:
  static bool is_header_record(std::string_view text);
  std::uint32_t max_epochs_;
  bool in_body_ = false;
  std::uint64_t epochs_ = 0;
  ObsSystemCounts counts_;
};

class NavScan final : public LineSink {
public:
  bool line(std::string_view text) override;
  std::optional<NavScanSummary> result() const;

private:
  bool first_line_ = true;
  bool in_body_ = false;
  // A record line without a system letter (RINEX 2) takes the constellation of the file type.
  std::uint32_t letterless_system_ = 'G';
  NavScanSummary summary_;
};

// The tokens of a "TIME OF FIRST OBS" / "TIME OF LAST OBS" line, split at white space.
std::optional<RinexTime> parse_obs_header_time(std::span<const std::string_view> tokens);
// The epoch of the first line of a navigation record, RINEX 3 ("G01 2024 05 01 10 00 00") or RINEX 2
// (" 5 24  5  1 10  0  0.0").
std::optional<RinexTime> parse_nav_record_time(std::string_view line);
// The unsigned number in bytes [start, end) of `line`, trimmed; nothing for a blank or invalid range.
std::optional<std::uint32_t> parse_uint_columns(std::string_view line, std::size_t start, std::size_t end);

// The day with the most records; of equal counts the later entry wins.
std::optional<CalendarDate> dominant_nav_day(const NavScanSummary& summary);
std::uint64_t nav_day_count(const NavScanSummary& summary, const CalendarDate& date);
std::uint64_t nav_system_count(const NavScanSummary& summary, std::uint32_t letter);
// The letters of `systems`, sorted by character code.
std::vector<std::uint32_t> copy_systems(const NavScanSummary& summary);

// "2024-05-01" and "2024-05-01 08:03:07"; zero-padded, longer numbers printed in full.
std::string format_date(const CalendarDate& date);
std::string format_date_time(const RinexTime& time);

}  // namespace kestrivon::parsers
