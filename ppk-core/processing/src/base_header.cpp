#include <kestrivon/parsers/text.hpp>
#include <kestrivon/processing/base_header.hpp>
#include <kestrivon/processing/utf8.hpp>

#include <array>
#include <cmath>
#include <string>
#include <string_view>

namespace kestrivon::processing {

namespace {

// RINEX header lines carry their values in columns 1 to 60 and their label from column 61 on.
constexpr std::size_t kLabelColumn = 60;

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string_view label_part(std::string_view line) {
  if (line.size() < kLabelColumn || (line.size() > kLabelColumn && is_continuation_byte(line[kLabelColumn]))) return {};
  return line.substr(kLabelColumn);
}

// The first three numbers among the white-space separated tokens of the value columns.
std::optional<std::array<double, 3>> first_three_numbers(std::string_view line) {
  std::array<double, 3> numbers{};
  std::size_t found = 0;
  for (std::string_view token : parsers::split_whitespace(line.substr(0, kLabelColumn))) {
    if (auto number = parsers::parse_decimal(token)) {
      numbers[found++] = *number;
      if (found == 3) return numbers;
    }
  }
  return std::nullopt;
}

struct HeaderValues {
  std::optional<Ecef> position;
  std::optional<std::array<double, 3>> antenna_hen;  // height, east, north as RINEX writes them
};

// Reads the header's lines up to END OF HEADER, each cut to the line length every scan keeps, so a
// file without line breaks costs neither memory nor a second pass. Bytes that are not UTF-8 are read
// as replacement characters.
class HeaderScan final : public parsers::LineSink {
 public:
  bool line(std::string_view raw) override {
    const std::string line = utf8_lossy(raw);
    const std::string_view label = label_part(line);
    if (label.find("APPROX POSITION XYZ") != std::string_view::npos) {
      if (values_.position) return true;
      const auto xyz = first_three_numbers(line);
      if (xyz && std::sqrt((*xyz)[0] * (*xyz)[0] + (*xyz)[1] * (*xyz)[1] + (*xyz)[2] * (*xyz)[2]) > 1.0) {
        values_.position = Ecef{(*xyz)[0], (*xyz)[1], (*xyz)[2]};
      }
    } else if (label.find("ANTENNA: DELTA H/E/N") != std::string_view::npos) {
      if (values_.antenna_hen) return true;
      const auto hen = first_three_numbers(line);
      if (hen && std::abs((*hen)[0]) < 100.0 && std::abs((*hen)[1]) < 100.0 && std::abs((*hen)[2]) < 100.0) {
        values_.antenna_hen = hen;
      }
    } else if (label.find("END OF HEADER") != std::string_view::npos) {
      return false;
    }
    return true;
  }
  const HeaderValues& values() const { return values_; }

 private:
  HeaderValues values_;
};

// What the header holds; nothing when the file cannot be read (a read failing part-way keeps what
// was found before it, as a header cut short would).
HeaderValues scan_header(const std::filesystem::path& path) {
  HeaderScan scan;
  (void)parsers::stream_lines(path, scan);
  return scan.values();
}

}  // namespace

BaseHeaderInfo read_base_header(const ProcessingOptions& options, const std::filesystem::path& base_path) {
  const HeaderValues header = scan_header(base_path);
  BaseHeaderInfo info;
  info.header_position = header.position;
  if (options.base_position) {
    info.position = options.base_position;
    info.position_source = PositionSource::manual;
  } else if (header.position) {
    info.position = header.position;
    info.position_source = PositionSource::rinex_header;
  } else {
    info.position_source = PositionSource::averaged;
  }

  const AntennaDelta& manual = options.base_antenna_delta;
  if (manual.east != 0.0 || manual.north != 0.0 || manual.up != 0.0) {
    info.antenna_delta = manual;
    info.antenna_source = PositionSource::manual;
  } else if (info.position_source == PositionSource::rinex_header && header.antenna_hen) {
    const auto [h, e, n] = *header.antenna_hen;
    info.antenna_delta = {e, n, h};
    info.antenna_source = e == 0.0 && n == 0.0 && h == 0.0 ? PositionSource::none : PositionSource::rinex_header;
  } else {
    info.antenna_delta = {};
    info.antenna_source = PositionSource::none;
  }
  return info;
}

}  // namespace kestrivon::processing
