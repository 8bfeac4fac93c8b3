/*
 * Implements line-driven scans of RINEX text and the helpers around them. Each scanner class takes
 * lines one at a time through line(), keeps its findings in members, and answers through result();
 * a line() that returns false ends the feed, which the period scan does at the end of the header
 * and the constellation scan after its epoch limit. The path and text entry points each build a
 * fresh scanner, feed it from a file or a string, then read the result. Column and token parsers
 * turn header and record fields into RinexTime, and the lookup and format helpers read a finished
 * NavScanSummary.
 */
#include <kestrivon/parsers/rinex_scan.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace kestrivon::parsers {

namespace {

// The labels are found anywhere in a line, not only from column 61, so a comment line quoting one
// of them also matches.
constexpr std::string_view kEndOfHeader = "END OF HEADER";
constexpr std::string_view kTimeOfFirstObs = "TIME OF FIRST OBS";
constexpr std::string_view kTimeOfLastObs = "TIME OF LAST OBS";

bool contains(std::string_view line, std::string_view label) { return line.find(label) != std::string_view::npos; }

// ASCII only: a UTF-8 lead byte such as 0xC3 is no letter, so a line starting with it is neither
// RINEX 3 nor counted as a system.
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Two-digit years: below 80 are 20xx, 80 to 99 are 19xx; longer years stay.
std::uint32_t full_year(std::uint32_t year) {
  // Example: 24 gives 2024, 79 gives 2079, 95 gives 1995, 124 stays 124, and 2024 passes
  // unchanged.
  if (year < 80) return year + 2000;
  if (year < 100) return year + 1900;
  return year;
}

std::optional<RinexTime> obs_header_time(std::string_view line) {
  // The label words after the numbers remain as extra tokens; parse_obs_header_time reads only the
  // first six.
  const std::vector<std::string_view> tokens = split_whitespace(line);
  return parse_obs_header_time(tokens);
}

void add_letter(std::vector<SystemCount>& counts, std::uint32_t letter) {
  // A linear search keeps entries in the order each letter first appears: a known letter gains
  // one, a new letter is appended with count 1. Codes are compared, so 'G' and 'g' stay apart.
  for (SystemCount& entry : counts) {
    if (entry.letter == letter) {
      ++entry.count;
      return;
    }
  }
  counts.push_back({letter, 1});
}

// RINEX 2 keeps one constellation per navigation file and names it by the file-type letter in column
// 21 of the first line ("N: GPS NAV DATA", "G: GLONASS NAV DATA", "H: GEO NAV MSG DATA"); its record
// lines begin with the satellite number and carry no system letter of their own.
std::uint32_t system_of_file_type(std::string_view first_line) {
  // Index 20 is column 21 counted from one; a line of 20 bytes or fewer has no file-type letter
  // and falls back to GPS.
  constexpr std::size_t kFileTypeColumn = 20;
  if (first_line.size() <= kFileTypeColumn) return 'G';
  // 'G' marks GLONASS, so its records count as 'R'; 'H' gives 'S'; any other character, 'N'
  // included, gives 'G'.
  switch (first_line[kFileTypeColumn]) {
    case 'G': return 'R';
    case 'H': return 'S';
    default: return 'G';
  }
}

std::string zero_padded(std::uint32_t value, std::size_t width) {
  // 16 bytes hold the ten digits of the largest uint32_t; to_chars writes no terminator, so the
  // end pointer gives the length.
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  const std::size_t length = static_cast<std::size_t>(end - digits);
  // Zeros are added only up to the width and a longer number is kept whole: 5 at width 4 gives
  // "0005", 12345 gives "12345".
  std::string text(length < width ? width - length : 0, '0');
  return text.append(digits, end);
}

template <typename Scan>
auto scan_file(const std::filesystem::path& path, Scan& scan, decltype(scan.result()) failed) {
  if (!stream_utf8_lines(path, scan)) return failed;
  return scan.result();
}

template <typename Scan>
auto scan_text(std::string_view text, Scan& scan) {
  // What split_lines returns is not inspected, so a text scan always reports what the scanner
  // gathered, even after an early stop.
  split_lines(text, scan);
  return scan.result();
}

}  // namespace

// --- observation period ---------------------------------------------------------------------------

bool ObsTimeRangeScan::line(std::string_view text) {
  // Each labelled line overwrites the earlier value, with nullopt when it cannot be parsed, so a
  // later unreadable "TIME OF FIRST OBS" clears a good one. Returning false at END OF HEADER means
  // body lines never reach these tests.
  if (contains(text, kTimeOfFirstObs)) first_ = obs_header_time(text);
  else if (contains(text, kTimeOfLastObs)) last_ = obs_header_time(text);
  else if (contains(text, kEndOfHeader)) return false;
  return true;
}

std::optional<ObsTimeRange> ObsTimeRangeScan::result() const {
  if (!first_) return std::nullopt;
  // Without a readable first time there is no range; a missing or unreadable last time takes the
  // first.
  return ObsTimeRange{*first_, last_.value_or(*first_)};
}

std::optional<RinexTime> parse_obs_header_time(std::span<const std::string_view> tokens) {
  // Tokens 0 to 4 are year, month, day, hour and minute as unsigned integers, token 5 the seconds
  // as a decimal; the time system and label words after them are ignored. No field is
  // range-checked, so a month of 13 passes.
  if (tokens.size() < 6) return std::nullopt;
  std::array<std::uint32_t, 5> fields{};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto value = parse_unsigned(tokens[i]);
    if (!value) return std::nullopt;
    fields[i] = *value;
  }
  const auto seconds = parse_decimal(tokens[5]);
  if (!seconds) return std::nullopt;
  // Truncation toward zero, then clamping into uint32_t range: -3.5 gives 0, 30.5 gives 30, 1e20
  // gives 4294967295. Converting an out-of-range double straight to an integer would be undefined.
  const double whole = std::trunc(*seconds);
  const std::uint32_t second = whole <= 0.0 ? 0
                               : whole >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())
                                   ? std::numeric_limits<std::uint32_t>::max()
                                   : static_cast<std::uint32_t>(whole);
  return RinexTime{full_year(fields[0]), fields[1], fields[2], fields[3], fields[4], second};
}

// --- constellations of an observation file ----------------------------------------------------------

bool ObsSystemScan::line(std::string_view text) {
  // Header lines are passed over until END OF HEADER; that line itself counts nothing.
  if (!in_body_) {
    in_body_ = contains(text, kEndOfHeader);
    return true;
  }
  if (text.empty()) return true;
  // With max_epochs 20 the 21st '>' line makes epochs_ 21 and returns false, so nothing after it
  // is seen; with 0 the first '>' stops the scan and only records before any epoch count.
  if (text.front() == '>') {
    // The (N+1)-th epoch line ends the scan: the records of the first N epochs are counted.
    return ++epochs_ <= max_epochs_;
  }
  // A RINEX 3 record starts with its system letter; a line starting with a digit or space never
  // counts. The byte goes through unsigned char so codes stay non-negative, and case is kept, 'g'
  // counting apart from 'G'.
  if (is_ascii_letter(text.front()) && !is_header_record(text)) {
    add_letter(counts_, static_cast<unsigned char>(text.front()));
  }
  return true;
}

// Event records inside the body (a new site, a file splice, comments) carry header lines whose label
// stands from column 61 on. A satellite record never has a capital letter there: only numbers,
// loss-of-lock and strength digits. Such a line is not a satellite of its first letter's system.
bool ObsSystemScan::is_header_record(std::string_view text) {
  // 60 is the zero-based index of column 61, so a line of 60 bytes or fewer holds no label; only
  // uppercase ASCII from there on marks a header line.
  if (text.size() <= 60) return false;
  for (char c : text.substr(60)) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

ObsSystemCounts ObsSystemScan::result() const {
  // Copied so result() stays const and can be called again; the sort turns first-seen order into
  // code order, and add_letter already keeps one entry per letter.
  ObsSystemCounts sorted = counts_;
  std::sort(sorted.begin(), sorted.end(), [](const SystemCount& a, const SystemCount& b) { return a.letter < b.letter; });
  return sorted;
}

// --- navigation records --------------------------------------------------------------------------------

bool NavScan::line(std::string_view text) {
  // The first line of any text sets the constellation of letterless records, whatever it holds; it
  // still goes on to the END OF HEADER test below.
  if (first_line_) {
    first_line_ = false;
    letterless_system_ = system_of_file_type(text);
  }
  if (!in_body_) {
    in_body_ = contains(text, kEndOfHeader);
    return true;
  }
  if (text.empty()) return true;
  const auto epoch = parse_nav_record_time(text);
  // Years before 1980 and months or days outside 1 to 31 drop the record; days are not checked
  // against their month, so 2024 02 31 counts.
  if (!epoch || epoch->year < 1980 || epoch->month < 1 || epoch->month > 12 || epoch->day < 1 || epoch->day > 31)
    return true;  // a continuation line or a record that does not count

  // A linear search by calendar day keeps days in first-seen order; a new day starts at 1.
  auto day = std::find_if(summary_.days.begin(), summary_.days.end(), [&](const NavDayCount& d) {
    return d.year == epoch->year && d.month == epoch->month && d.day == epoch->day;
  });
  if (day == summary_.days.end()) summary_.days.push_back({epoch->year, epoch->month, epoch->day, 1});
  else ++day->count;

  // A record that starts with a letter keeps it in either case, so an "E05 ..." record in a
  // GLONASS-typed RINEX 2 file still counts as 'E'.
  const std::uint32_t letter = is_ascii_letter(text.front()) ? static_cast<unsigned char>(text.front()) : letterless_system_;
  add_letter(summary_.systems, letter);

  // total is 0 only before the first counted record, so that record seeds both first and last;
  // later ones widen them by the chronological comparison, whatever the file order.
  if (summary_.total == 0 || *epoch < summary_.first) summary_.first = *epoch;
  if (summary_.total == 0 || *epoch > summary_.last) summary_.last = *epoch;
  ++summary_.total;
  return true;
}

std::optional<NavScanSummary> NavScan::result() const {
  // An empty summary is reported as absent, so every returned summary has total at least 1.
  if (summary_.total == 0) return std::nullopt;
  return summary_;
}

std::optional<RinexTime> parse_nav_record_time(std::string_view line) {
  // 23 bytes is the least a RINEX 3 line needs, its seconds ending at byte 23; RINEX 2 fields end
  // at byte 20, but the same bound applies to both.
  if (line.size() <= 22) return std::nullopt;
  struct Columns {
    std::size_t start, end;
  };
  // year, month, day, hour, minute, second
  static constexpr std::array<Columns, 6> kRinex3{{{4, 8}, {9, 11}, {12, 14}, {15, 17}, {18, 20}, {21, 23}}};
  // RINEX 2: the satellite number in two columns, a two-digit year, and whole seconds of the F5.1 field.
  static constexpr std::array<Columns, 6> kRinex2{{{3, 5}, {6, 8}, {9, 11}, {12, 14}, {15, 17}, {17, 20}}};
  const char lead = line.front();
  // A letter lead marks RINEX 3; a space or digit, the satellite number, marks RINEX 2; any other
  // first byte, such as '#', gives no time.
  const bool rinex3 = is_ascii_letter(lead);
  if (!rinex3 && lead != ' ' && !(lead >= '0' && lead <= '9')) return std::nullopt;
  // Example: for " 5 24  5  1 10  0 30.0" the RINEX 2 columns read "24", " 5", " 1", "10", " 0"
  // and " 30" from bytes 17 to 20, stopping before the decimal point, so the seconds are 30.
  const auto& columns = rinex3 ? kRinex3 : kRinex2;
  std::array<std::uint32_t, 6> values{};
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto value = parse_uint_columns(line, columns[i].start, columns[i].end);
    // One failing field, blank, negative or not a number, voids the whole time.
    if (!value) return std::nullopt;
    values[i] = *value;
  }
  // Only RINEX 2 years are widened; a RINEX 3 year stays as written, so "  24" gives 24.
  if (!rinex3) values[0] = full_year(values[0]);
  return RinexTime{values[0], values[1], values[2], values[3], values[4], values[5]};
}

std::optional<std::uint32_t> parse_uint_columns(std::string_view line, std::size_t start, std::size_t end) {
  // start must not pass end and end must not pass the size, so substr cannot throw. Example: "ab
  // 12 cd" with 2 and 5 reads " 12" and trims it to 12.
  if (start > end || end > line.size()) return std::nullopt;
  const std::string_view range = line.substr(start, end - start);
  // Checked before trimming, so a range that cuts a multibyte character gives nothing.
  if (!is_valid_utf8(range)) return std::nullopt;
  return parse_unsigned(trim(range));
}

// --- scans over files and texts ------------------------------------------------------------------------

std::optional<ObsTimeRange> read_obs_time_range(const std::filesystem::path& path) {
  ObsTimeRangeScan scan;
  return scan_file(path, scan, std::nullopt);
}

ObsSystemCounts count_obs_systems(const std::filesystem::path& path, std::uint32_t max_epochs) {
  ObsSystemScan scan(max_epochs);
  // An unreadable file gives an empty list, the same as a file with no records.
  return scan_file(path, scan, ObsSystemCounts{});
}

std::optional<NavScanSummary> scan_nav_file(const std::filesystem::path& path) {
  NavScan scan;
  return scan_file(path, scan, std::nullopt);
}

std::optional<ObsTimeRange> read_obs_time_range_text(std::string_view text) {
  ObsTimeRangeScan scan;
  return scan_text(text, scan);
}

ObsSystemCounts count_obs_systems_text(std::string_view text, std::uint32_t max_epochs) {
  ObsSystemScan scan(max_epochs);
  return scan_text(text, scan);
}

std::optional<NavScanSummary> scan_nav_text(std::string_view text) {
  NavScan scan;
  return scan_text(text, scan);
}

// --- lookups and texts ---------------------------------------------------------------------------------

std::optional<CalendarDate> dominant_nav_day(const NavScanSummary& summary) {
  const NavDayCount* best = nullptr;
  for (const NavDayCount& day : summary.days)
    if (!best || day.count >= best->count) best = &day;
  if (!best) return std::nullopt;
  return CalendarDate{best->year, best->month, best->day};
}

std::uint64_t nav_day_count(const NavScanSummary& summary, const CalendarDate& date) {
  for (const NavDayCount& day : summary.days)
    if (day.year == date.year && day.month == date.month && day.day == date.day) return day.count;
  return 0;
}

std::uint64_t nav_system_count(const NavScanSummary& summary, std::uint32_t letter) {
  for (const SystemCount& system : summary.systems)
    if (system.letter == letter) return system.count;
  return 0;
}

std::vector<std::uint32_t> copy_systems(const NavScanSummary& summary) {
  std::vector<std::uint32_t> letters;
  letters.reserve(summary.systems.size());
  for (const SystemCount& system : summary.systems) letters.push_back(system.letter);
  // summary.systems stays in first-seen order; the copy is sorted, so G, R, E becomes E, G, R.
  std::sort(letters.begin(), letters.end());
  return letters;
}

std::string format_date(const CalendarDate& date) {
  // Widths 4, 2 and 2 are minimums: {12345, 123, 7} prints "12345-123-07".
  return zero_padded(date.year, 4) + "-" + zero_padded(date.month, 2) + "-" + zero_padded(date.day, 2);
}

std::string format_date_time(const RinexTime& time) {
  // Hour and seconds are not range-limited, so seconds of 4294967295 print in full.
  return format_date({time.year, time.month, time.day}) + " " + zero_padded(time.hour, 2) + ":" +
         zero_padded(time.minute, 2) + ":" + zero_padded(time.second, 2);
}

}  // namespace kestrivon::parsers
