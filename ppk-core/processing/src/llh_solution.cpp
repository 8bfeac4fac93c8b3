/*
 * Turns the engine's ECEF solution into its latitude, longitude and height text form. llh_header
 * rebuilds the header from the ECEF header lines: it rewrites the solution line, the legend, the
 * base position and the column names, and keeps every other line. format_llh_solution appends one
 * fixed-width line per epoch after that header. Each line has a geodetic position and the ECEF
 * covariance rotated into local east, north and up. Both outputs end every line with CRLF.
 */
#include <kestrivon/processing/llh_solution.hpp>

#include <kestrivon/parsers/text.hpp>

#include <charconv>
#include <cmath>
#include <vector>

namespace kestrivon::processing {

namespace {

constexpr double kSecondsOfWeek = 604800.0;

// The engine's signed root of a covariance term, and its root of a variance that reads 0 when negative.
double signed_root(double value) {
  // Avoids a negative zero, which would print as "-0.0000".
  if (value == 0.0) return 0.0;  // never "-0.0000"
  return value < 0.0 ? -std::sqrt(-value) : std::sqrt(value);
}
double root(double value) { return value > 0.0 ? std::sqrt(value) : 0.0; }

// Right-aligns the value in at least width characters and never truncates it. A value too long for
// the buffer is written as "nan".
void append_fixed(std::string& out, double value, int width, int decimals) {
  char buffer[400];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  const std::string_view text = ec == std::errc{} ? std::string_view(buffer, static_cast<std::size_t>(end - buffer))
                                                  : std::string_view("nan");
  if (text.size() < static_cast<std::size_t>(width)) out.append(static_cast<std::size_t>(width) - text.size(), ' ');
  out.append(text);
}

// Any long fits the 32-byte buffer, so the to_chars error is not checked.
void append_integer(std::string& out, long value, int width) {
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  const std::size_t size = static_cast<std::size_t>(end - buffer);
  if (size < static_cast<std::size_t>(width)) out.append(static_cast<std::size_t>(width) - size, ' ');
  out.append(buffer, size);
}

void append_right(std::string& out, std::string_view text, std::size_t width) {
  if (text.size() < width) out.append(width - text.size(), ' ');
  out.append(text);
}

struct FieldName {
  const char* name;
  std::size_t width;
};

// A data line starts with an unsigned week and a decimal second of the week.
bool data_line(std::string_view line) {
  const auto fields = parsers::split_whitespace(parsers::trim(line));
  return fields.size() >= 2 && parsers::parse_unsigned(fields[0]) && parsers::parse_decimal(fields[1]);
}

// The header lines of an ECEF solution up to its column names, a line continued past a line break
// joined with "?" for it.
std::vector<std::string> header_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Drops the CR of a CRLF line end, so both line-end styles match the prefixes below.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with('%')) {
      lines.emplace_back(line);
      if (line.starts_with("%  GPST")) break;
    } else if (lines.empty() || data_line(line)) {
      break;
    } else {
      lines.back().append("?").append(line);
    }
  }
  return lines;
}

}  // namespace

std::string llh_header(std::string_view ecef_text, std::string_view solution) {
  static constexpr FieldName kColumns[] = {{"latitude(deg)", 14}, {"longitude(deg)", 14}, {"height(m)", 10},
                                           {"Q", 3},  {"ns", 3},  {"sdn(m)", 8},  {"sde(m)", 8},
                                           {"sdu(m)", 8}, {"sdne(m)", 8}, {"sdeu(m)", 8}, {"sdun(m)", 8},
                                           {"age(s)", 6}, {"ratio", 6}};
  std::string header;
  for (const std::string& line : header_lines(ecef_text)) {
    if (line.starts_with("% solution  :")) {
      header.append("% solution  : ").append(solution);
    } else if (line.starts_with("% (x/y/z-ecef=")) {
      header.append("% (lat/lon/height=WGS84/ellipsoidal,Q=1:fix,2:float,3:sbas,4:dgps,5:single,6:ppp,ns=# of satellites)");
    } else if (const auto xyz = reference_position_of_line(line)) {
      // The base position: ECEF in the direction run's header, latitude, longitude and height here.
      const Geodetic base = ecef_to_geodetic(xyz->x, xyz->y, xyz->z);
      header.append(kReferencePositionLine);
      append_fixed(header, base.latitude, 13, 9);
      append_fixed(header, base.longitude, 14, 9);
      append_fixed(header, base.height, 10, 4);
    } else if (line.starts_with("%  GPST")) {
      header.append("%  GPST        ");
      for (const FieldName& column : kColumns) {
        header.push_back(' ');
        // Each name is right-aligned to its column's width after a blank, matching the widths the
        // epoch lines use.
        append_right(header, column.name, column.width);
      }
    } else {
      header.append(line);
    }
    header.append("\r\n");
  }
  return header;
}

std::string format_llh_solution(std::string_view header, std::span<const EcefEpoch> epochs) {
  std::string out(header);
  // About 150 bytes are reserved per epoch line, as an estimate only; append still grows the
  // string if needed.
  out.reserve(header.size() + epochs.size() * 150);
  for (const EcefEpoch& epoch : epochs) {
    std::uint32_t week = epoch.week;
    double tow = epoch.tow;
    // A time this close to 604800 would round to "604800.000" at three decimals. It is moved to
    // second 0 of the next week instead; for example, 604799.9996 becomes week + 1 at 0.000.
    if (kSecondsOfWeek - tow < 0.0005) {  // would print as the week's end
      ++week;
      tow = 0.0;
    }
    const Geodetic geodetic = ecef_to_geodetic(epoch.position.x, epoch.position.y, epoch.position.z);
    // The covariance in the local east, north, up frame: E Q Eᵀ with the frame's unit vectors as rows.
    const double lat = geodetic.latitude * degrees_to_radians, lon = geodetic.longitude * degrees_to_radians;
    // Rows are the east, north and up unit vectors, so local indices 0, 1 and 2 are east, north
    // and up.
    const Matrix3 frame = {-std::sin(lon), std::cos(lon), 0.0,
                           -std::sin(lat) * std::cos(lon), -std::sin(lat) * std::sin(lon), std::cos(lat),
                           std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)};
    const Matrix3 local = product(product(frame, epoch.covariance), transposed(frame));
    // The engine's columns, each after a blank: the time, the position, Q and ns, sdn, sde, sdu, the
    // east-north, east-up and up-north terms, the age and the ratio.
    auto fixed = [&out](double value, int width, int decimals) {
      out.push_back(' ');
      append_fixed(out, value, width, decimals);
    };
    append_integer(out, week, 4);
    fixed(tow, 10, 3);
    fixed(geodetic.latitude, 14, 9);
    fixed(geodetic.longitude, 14, 9);
    fixed(geodetic.height, 10, 4);
    for (int count : {epoch.status, epoch.ns}) {
      out.push_back(' ');
      append_integer(out, count, 3);
    }
    // Index order gives north (1,1), east (0,0), up (2,2), then the east-north (0,1), east-up
    // (0,2) and up-north (2,1) covariances. Each is printed as a root that keeps the covariance's
    // sign.
    for (double value : {root(element(local, 1, 1)), root(element(local, 0, 0)), root(element(local, 2, 2)),
                         signed_root(element(local, 0, 1)), signed_root(element(local, 0, 2)),
                         signed_root(element(local, 2, 1))}) {
      fixed(value, 8, 4);
    }
    fixed(epoch.age, 6, 2);
    fixed(epoch.ratio, 6, 1);
    out.append("\r\n");
  }
  return out;
}

}  // namespace kestrivon::processing
