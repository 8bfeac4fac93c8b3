/*
 * Turns solution text into SolutionEpoch records. parse_solution cuts the text into physical
 * lines, and leading_fields takes the first ten white-space-separated fields of each. epoch_time
 * then reads the time in either week-and-seconds or calendar form, and the remaining fields fill
 * position, quality, satellite count and deviations before the ECEF coordinates are computed.
 * Lines that cannot carry an epoch are skipped silently, while an unreadable latitude, longitude
 * or height ends the whole parse with a Format error naming the physical line. read_solution_file
 * runs the same parse on a file's text and reports a failed read as an Io error.
 */
#include <kestrivon/parsers/solution.hpp>
#include <kestrivon/parsers/text.hpp>
#include <kestrivon/processing/wgs84.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

namespace kestrivon::parsers {

namespace {

// Decimal digits with an optional leading "+" or "-".
std::optional<std::int64_t> parse_signed(std::string_view text) {
  // from_chars accepts a leading "-" but not "+", so "+" is removed here; the digit check then
  // rejects "", "-" and "--1".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const std::string_view digits = !text.empty() && text.front() == '-' ? text.substr(1) : text;
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// An unsigned 8-bit decimal integer (optional "+").
std::optional<std::uint8_t> parse_u8(std::string_view text) {
  // Values above 255 are refused rather than wrapped, so "256" and "300" read as nothing.
  const auto value = parse_unsigned(text);
  if (!value || *value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(*value);
}

// A solution line holds at least this many fields; the ones after them are not read.
constexpr std::size_t kFieldsRead = 10;

// The first fields of a line split at runs of Unicode white space; the number found, at most N.
// Plain ASCII, which RTKLIB writes, takes the short way.
template <std::size_t N>
std::size_t leading_fields(std::string_view line, std::array<std::string_view, N>& fields) {
  // Fields are views into `line`; the scan stops after N fields, so anything after the tenth is
  // never split or read.
  std::size_t count = 0;
  line = trim_start(line);
  while (!line.empty() && count < N) {
    std::size_t end = 0;
    while (end < line.size()) {
      const auto c = static_cast<unsigned char>(line[end]);
      // An ASCII byte ends a field only at space or tab through carriage return. A byte at or
      // above 0x80 ends it only when trim_start would remove something from that point on, so
      // letters such as "é" stay inside their field.
      if (c < 0x80) {
        if (c == ' ' || (c >= 0x09 && c <= 0x0D)) break;
      } else if (trim_start(line.substr(end)).size() != line.size() - end) {
        break;  // white space beyond ASCII starts here
      }
      ++end;
    }
    fields[count++] = line.substr(0, end);
    // Skipping the whole run of white space after a field means separators never produce empty
    // fields.
    line = trim_start(line.substr(end));
  }
  return count;
}

// Week and seconds of week, the form both time readers return.
struct EpochTime {
  std::uint32_t week;
  double tow;
};

// Whole days from 1980-01-06 (GPS week 0) to a proleptic Gregorian date; month and day are taken as
// they stand. Nothing when the arithmetic leaves 64 bits.
std::optional<std::int64_t> days_since_gps_epoch(std::int64_t year, std::int64_t month, std::int64_t day) {
  // Rounds toward negative infinity, so year_of_era stays within 0..399 even for years before 0;
  // for example floor_div(-1, 400) is -1 where -1 / 400 is 0.
  const auto floor_div = [](std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); };
  std::int64_t shifted_year = year;
  // The year is taken to start in March, so January and February count with the previous year and
  // a leap day falls at the end of the shifted year.
  if (month < 3 && __builtin_sub_overflow(year, 1, &shifted_year)) return std::nullopt;
  const std::int64_t era = floor_div(shifted_year, 400);
  const std::int64_t year_of_era = shifted_year - 400 * era;
  std::int64_t month_shifted = 0;
  if (__builtin_add_overflow(month, 9, &month_shifted)) return std::nullopt;
  // March becomes 0 and February 11; the double modulo keeps the index within 0..11 even for a
  // month outside 1..12, which is not rejected.
  const std::int64_t march_month = ((month_shifted % 12) + 12) % 12;
  std::int64_t day_of_year = 0;
  // (153 * m + 2) / 5 is the number of days before shifted month m, e.g. 306 for January (m = 10).
  // The day is added as given, without any check against the month's length.
  if (__builtin_add_overflow((153 * march_month + 2) / 5, day, &day_of_year)) return std::nullopt;
  std::int64_t days = 0;
  if (__builtin_mul_overflow(era, 146097, &days)) return std::nullopt;
  // Within 0..399 a year_of_era / 400 term would always be 0, so only the 4 and 100 corrections
  // appear; whole 400-year cycles come from era * 146097.
  const std::int64_t within_era = 365 * year_of_era + year_of_era / 4 - year_of_era / 100;
  if (__builtin_add_overflow(days, within_era, &days)) return std::nullopt;
  if (__builtin_add_overflow(days, day_of_year, &days)) return std::nullopt;
  // This subtraction puts 1980-01-06 at 0, as the test for that date expects; earlier dates come
  // out negative.
  if (__builtin_sub_overflow(days, 723126, &days)) return std::nullopt;
  return days;
}

// The numbers among the pieces of `text` cut at `separator`; pieces that do not read are dropped.
template <class Number, class Reader>
std::vector<Number> numbers_between(std::string_view text, char separator, Reader read) {
  std::vector<Number> numbers;
  for (;;) {
    const std::size_t cut = text.find(separator);
    // Every piece goes to `read`, including the empty piece between doubled separators; pieces
    // that fail vanish, so "2024//01/05" still yields three numbers.
    if (auto number = read(text.substr(0, cut))) numbers.push_back(*number);
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return numbers;
}

// A calendar date and time of day ("2024/01/05", "12:00:00.000"), taken as GPS time without leap seconds.
std::optional<EpochTime> calendar_time(std::string_view date, std::string_view time_of_day) {
  // Exactly three pieces must read as numbers for both the date and the time; any other count
  // skips the line.
  const auto ymd = numbers_between<std::int64_t>(date, '/', parse_signed);
  if (ymd.size() != 3) return std::nullopt;
  const auto hms = numbers_between<double>(time_of_day, ':', parse_decimal);
  if (hms.size() != 3) return std::nullopt;
  const auto days = days_since_gps_epoch(ymd[0], ymd[1], ymd[2]);
  // Dates before 1980-01-06 and weeks beyond 32 bits are refused. days % 7 then counts days from
  // Sunday.
  if (!days || *days < 0 || *days / 7 > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  // For 2024/01/05 12:00:00, days is 16070, giving week 2295 and tow 5 * 86400 + 43200 = 475200.
  // Hours, minutes and seconds are not range-checked, so "12:75:00" just adds 4500 seconds.
  const double tow = static_cast<double>(*days % 7) * 86400.0 + (hms[0] * 3600.0 + hms[1] * 60.0) + hms[2];
  if (!std::isfinite(tow)) return std::nullopt;  // times must stay comparable
  return EpochTime{static_cast<std::uint32_t>(*days / 7), tow};
}

std::optional<EpochTime> epoch_time(std::string_view first, std::string_view second) {
  // A "/" in the first field selects the calendar form; otherwise the fields are a week number and
  // seconds of the week.
  if (first.find('/') != std::string_view::npos) return calendar_time(first, second);
  const auto week = parse_unsigned(first);
  const auto tow = parse_decimal(second);
  // Either part failing makes the caller skip the line; parse_decimal only returns finite values,
  // so tow stays comparable.
  if (!week || !tow) return std::nullopt;
  return EpochTime{*week, *tow};
}

// Only flags 1, 2, 4 and 5 have a quality; an unreadable flag reads as 0 and so, like 3 or 6,
// becomes None.
SolutionQuality quality_from_flag(std::string_view flag) {
  switch (parse_u8(flag).value_or(0)) {
    case 1: return SolutionQuality::Fix;
    case 2: return SolutionQuality::Float;
    case 4: return SolutionQuality::DGPS;
    case 5: return SolutionQuality::Single;
    default: return SolutionQuality::None;
  }
}

}  // namespace

// A value outside the five enumerators also falls through to "None".
std::string_view quality_text(SolutionQuality quality) {
  switch (quality) {
    case SolutionQuality::Fix: return "Fix";
    case SolutionQuality::Float: return "Float";
    case SolutionQuality::Single: return "Single";
    case SolutionQuality::DGPS: return "DGPS";
    case SolutionQuality::None: break;
  }
  return "None";
}

// Io errors carry no line number; Format errors put the 1-based physical line before the message.
std::string error_text(const SolutionError& error) {
  if (error.kind == SolutionError::Kind::Io) return "Failed to read solution file: " + error.message;
  return "Invalid solution format at line " + std::to_string(error.line) + ": " + error.message;
}

std::expected<std::vector<SolutionEpoch>, SolutionError> parse_solution(std::string_view text) {
  std::vector<SolutionEpoch> epochs;
  // Counts every physical line, including comments, blanks and skipped lines, so the line in an
  // error matches the file.
  std::uint64_t line_number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    // A final piece without a newline is still a line, while text ending in "\n" adds no empty
    // line after it.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++line_number;

    // Trimming first drops the "\r" of CRLF endings and leading blanks, so "%" is checked on the
    // first visible character.
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '%') continue;
    std::array<std::string_view, kFieldsRead> fields;
    // Lines with fewer than ten fields are skipped, not reported.
    if (leading_fields(line, fields) < kFieldsRead) continue;
    const auto time = epoch_time(fields[0], fields[1]);
    if (!time) continue;

    SolutionEpoch epoch;
    epoch.week = time->week;
    epoch.tow = time->tow;
    constexpr const char* position_names[] = {"latitude", "longitude", "height"};
    double* const position[] = {&epoch.latitude, &epoch.longitude, &epoch.height};
    // The three position fields are read in order; the first one that fails returns at once and
    // discards the epochs already gathered.
    for (int k = 0; k < 3; ++k) {
      const auto value = parse_decimal(fields[2 + k]);
      if (!value) {
        return std::unexpected(SolutionError{SolutionError::Kind::Format, line_number,
                                             std::string("invalid ") + position_names[k]});
      }
      *position[k] = *value;
    }
    epoch.quality = quality_from_flag(fields[5]);
    // Soft fields never fail: anything unreadable or out of range, such as "-" or 300 satellites,
    // becomes 0.
    epoch.ns = parse_u8(fields[6]).value_or(0);
    epoch.sdn = parse_decimal(fields[7]).value_or(0.0);
    epoch.sde = parse_decimal(fields[8]).value_or(0.0);
    epoch.sdu = parse_decimal(fields[9]).value_or(0.0);
    // The ECEF coordinates come from the latitude, longitude and height exactly as read.
    const auto ecef = processing::geodetic_to_ecef(epoch.latitude, epoch.longitude, epoch.height);
    epoch.x = ecef.x;
    epoch.y = ecef.y;
    epoch.z = ecef.z;
    epochs.push_back(epoch);
  }
  return epochs;
}

std::expected<std::vector<SolutionEpoch>, SolutionError> read_solution_file(const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return std::unexpected(SolutionError{SolutionError::Kind::Io, 0, std::move(text.error().message)});
  return parse_solution(*text);
}

}  // namespace kestrivon::parsers
