/*
 * Parses solution text whose lines hold GPS week, seconds of week, x, y, z, a quality flag, a
 * satellite count, three standard deviations and three signed covariance roots, with optional age
 * and ratio after them. Each line becomes an EcefEpoch with a full 3×3 covariance. Epochs are
 * compared by week and then seconds of week. reference_position scans the % header for the base
 * position line.
 */
#include <kestrivon/processing/ecef_solution.hpp>

#include <kestrivon/parsers/text.hpp>

#include <array>
#include <string>

namespace kestrivon::processing {

namespace {

// 7 days × 86400 seconds.
constexpr double kSecondsOfWeek = 604800.0;

// The sign is kept: a covariance root of -0.2 gives -0.04, not +0.04.
double signed_square(double value) { return value < 0.0 ? -value * value : value * value; }

// How C's printf writes a value that is not a finite number.
bool not_a_number_text(std::string_view field) {
  // One leading sign is dropped and ASCII case folded, so "-nan", "+INF" and "Infinity" all match.
  if (!field.empty() && (field.front() == '-' || field.front() == '+')) field.remove_prefix(1);
  std::string lower(field);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "nan" || lower == "inf" || lower == "infinity";
}

}  // namespace

// Example: a at week 2300, tow 10 and b at week 2299, tow 604790 give 604800 + (10 − 604790) = 20
// seconds; the result is negative when a is earlier.
double seconds_between(const EcefEpoch& a, const EcefEpoch& b) {
  return (static_cast<double>(a.week) - static_cast<double>(b.week)) * kSecondsOfWeek + (a.tow - b.tow);
}

bool earlier(const EcefEpoch& a, const EcefEpoch& b) { return a.week != b.week ? a.week < b.week : a.tow < b.tow; }

std::expected<std::vector<EcefEpoch>, parsers::SolutionError> parse_ecef_solution(std::string_view text) {
  static constexpr const char* kNames[] = {"x", "y", "z", "Q", "ns", "sdx", "sdy", "sdz", "sdxy", "sdyz", "sdzx"};
  std::vector<EcefEpoch> epochs;
  // Counts every line, skipped ones included, so an error's number is the line's place in the
  // text.
  std::uint64_t number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = parsers::trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    if (line.empty() || line.front() == '%') continue;
    const auto fields = parsers::split_whitespace(line);
    const auto week = fields.size() >= 2 ? parsers::parse_unsigned(fields[0]) : std::nullopt;
    const auto tow = fields.size() >= 2 ? parsers::parse_decimal(fields[1]) : std::nullopt;
    // A line without a readable week and time is passed over, not treated as an error.
    if (!week || !tow) continue;
    std::array<double, 11> values{};
    bool finite = true;
    for (std::size_t i = 0; i < values.size(); ++i) {
      // A missing field reads as empty, fails to parse, and fails the whole text with that field's
      // name.
      const std::string_view field = 2 + i < fields.size() ? fields[2 + i] : std::string_view();
      std::optional<double> value;
      // Q and ns must be whole numbers from 0 to 255; nan or inf there is a format error, not a
      // dropped epoch.
      if (i == 3 || i == 4) {  // Q and ns: small counts
        const auto count = parsers::parse_unsigned(field);
        if (count && *count <= 255) value = *count;
      } else {
        value = parsers::parse_decimal(field);
        if (!value && not_a_number_text(field)) {
          finite = false;
          // The epoch will be dropped, but the other fields are still checked, so a later bad
          // field still fails the parse.
          continue;
        }
      }
      if (!value) {
        return std::unexpected(parsers::SolutionError{parsers::SolutionError::Kind::Format, number,
                                                      std::string("invalid ") + kNames[i]});
      }
      values[i] = *value;
    }
    if (!finite) continue;
    EcefEpoch epoch;
    epoch.week = *week;
    epoch.tow = *tow;
    epoch.position = {values[0], values[1], values[2]};
    epoch.status = static_cast<int>(values[3]);
    epoch.ns = static_cast<int>(values[4]);
    // sdx, sdy, sdz are roots of the variances; sdxy, sdyz, sdzx signed roots of the covariances.
    const double xx = values[5] * values[5], yy = values[6] * values[6], zz = values[7] * values[7];
    const double xy = signed_square(values[8]), yz = signed_square(values[9]), zx = signed_square(values[10]);
    // The matrix is symmetric and row-major, e.g. sdx 0.02 puts 0.0004 in the first cell.
    epoch.covariance = {xx, xy, zx, xy, yy, yz, zx, yz, zz};
    // Age and ratio follow the thirteen fixed fields; an unreadable value becomes 0.
    if (fields.size() > 13) epoch.age = parsers::parse_decimal(fields[13]).value_or(0.0);
    if (fields.size() > 14) epoch.ratio = parsers::parse_decimal(fields[14]).value_or(0.0);
    epochs.push_back(epoch);
  }
  return epochs;
}

std::optional<Ecef> reference_position_of_line(std::string_view line) {
  if (!line.starts_with(kReferencePositionLine)) return std::nullopt;
  const auto numbers = parsers::split_whitespace(parsers::trim(line.substr(kReferencePositionLine.size())));
  // Exactly three numbers must follow the prefix; any more or fewer means no position.
  if (numbers.size() != 3) return std::nullopt;
  const auto x = parsers::parse_decimal(numbers[0]), y = parsers::parse_decimal(numbers[1]),
             z = parsers::parse_decimal(numbers[2]);
  if (!x || !y || !z) return std::nullopt;
  return Ecef{*x, *y, *z};
}

std::optional<Ecef> reference_position(std::string_view ecef_text) {
  // The header names the input files before the base, and a file's path may hold a line break: lines
  // that are no header lines are passed over, and the last base line before the column names (or the
  // first epoch) is the engine's own.
  std::optional<Ecef> base;
  while (!ecef_text.empty()) {
    const auto end = ecef_text.find('\n');
    const std::string_view line = ecef_text.substr(0, end);
    ecef_text = end == std::string_view::npos ? std::string_view() : ecef_text.substr(end + 1);
    // The column header line ends the header.
    if (line.starts_with("%  GPST")) break;
    if (!line.starts_with('%')) {
      const auto fields = parsers::split_whitespace(parsers::trim(line));
      // A line that reads as week and seconds is the first epoch, which ends the search; any other
      // line is a broken path's continuation and is passed over.
      if (fields.size() >= 2 && parsers::parse_unsigned(fields[0]) && parsers::parse_decimal(fields[1])) break;
      continue;
    }
    // Each later base line replaces an earlier one.
    if (const auto position = reference_position_of_line(line)) base = position;
  }
  return base;
}

}  // namespace kestrivon::processing
