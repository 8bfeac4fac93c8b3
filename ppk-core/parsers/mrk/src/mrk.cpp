/*
 * Parses DJI MRK timestamp logs into an MrkFile holding per-photo events and header values.
 * LineSorter runs first over every physical line: blank lines are dropped, lines starting with '#'
 * fill the header fields, lines containing "index" are skipped as titles, and the rest are kept
 * with their line numbers. parse_mrk_core then picks one layout from the first kept line and reads
 * every kept line with read_dji_line or read_column_line. It stops at the first failure, reporting
 * that line's number, and otherwise derives the drone model from the last camera name header.
 * parse_mrk_text and parse_mrk_file wrap parse_mrk_core.
 */
#include <kestrivon/parsers/mrk.hpp>

#include <array>
#include <cstring>

#include <kestrivon/parsers/text.hpp>

namespace kestrivon::parsers {

namespace {

// A kept data line together with its 1-based physical line number, which error messages report.
struct DataLine {
  std::uint64_t number;
  std::string_view text;  // trimmed, case kept
};

struct Sorted {
  std::vector<DataLine> data_lines;
  // events stays empty here; parse_mrk_core fills it once the layout is known.
  MrkFile file;  // header values only
};

// Collects data lines and header values; everything the first pass needs from one line.
class LineSorter final : public LineSink {
public:
  explicit LineSorter(Sorted& out) : out_(out) {}

  // Always returns true, so splitting never stops early. number_ is bumped before any early
  // return, so blank, header and title lines all count toward later line numbers.
  bool line(std::string_view raw) override {
    ++number_;
    const std::string_view text = trim(raw);
    if (text.empty()) return true;
    // Tested after trimming, so "  ## Key: v" is still a header.
    if (text.front() == '#') {
      header(text);
      return true;
    }
    // Only non-header lines get this check, so a data line whose file name holds "index" in any
    // case is dropped as well.
    if (contains_word_index(text)) return true;  // a title line
    out_.data_lines.push_back({number_, text});
    return true;
  }

private:
  void header(std::string_view text) {
    // Strips any run of leading '#', so "##Key" and "# Key" both read; the min turns npos on an
    // all-'#' line into the full size.
    text.remove_prefix(std::min(text.find_first_not_of('#'), text.size()));
    text = trim(text);
    // Splits at the first colon only, so a value such as "01.02:03" stays whole.
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return;
    std::string key(trim(text.substr(0, colon)));
    // Only the key is lower-cased; the value keeps its case. A repeated key overwrites the earlier
    // value, and unknown keys are ignored.
    ascii_lower_in_place(key);
    std::string value(trim(text.substr(colon + 1)));
    MrkFile& file = out_.file;
    // The lever arm key is a prefix match, so "lever arm (m)" counts. Each later lever arm line
    // replaces lever_arm, so a partial one clears an earlier complete value.
    if (key == "gps datum") file.gps_datum = std::move(value);
    else if (key == "file version") file.file_version = std::move(value);
    else if (key == "firmware version") file.firmware_version = std::move(value);
    else if (key == "camera model name") file.camera_model_name = std::move(value);
    else if (key.starts_with("lever arm")) file.lever_arm = read_lever_arm(value);
  }

  // "X=0.1 Y=-0.2 Z=0.3": present only when all three axes read.
  static std::optional<LeverArm> read_lever_arm(std::string_view value) {
    // A repeated axis overwrites its slot: "X=5 X=1" gives 1, but "X=1 X=a" leaves slot 0 empty
    // and the result unset.
    std::array<std::optional<double>, 3> axes;
    for (std::string_view token : split_whitespace(value)) {
      // Only upper-case X, Y or Z directly followed by '=' counts. "X=1,Y=2,Z=3" is one token
      // whose number does not read.
      if (token.size() < 2 || token[1] != '=') continue;
      // 3 marks any other letter and is never stored.
      const std::size_t axis = token[0] == 'X' ? 0 : token[0] == 'Y' ? 1 : token[0] == 'Z' ? 2 : 3;
      if (axis < 3) axes[axis] = parse_decimal(token.substr(2));
    }
    if (!axes[0] || !axes[1] || !axes[2]) return std::nullopt;
    return LeverArm{*axes[0], *axes[1], *axes[2]};
  }

  // Whether the line, lower-cased, contains "index".
  static bool contains_word_index(std::string_view text) {
    constexpr std::string_view kWord = "index";
    // Data lines seldom hold an x: rule them out with two quick searches.
    if (!std::memchr(text.data(), 'x', text.size()) && !std::memchr(text.data(), 'X', text.size())) return false;
    for (std::size_t i = 0; i + kWord.size() <= text.size(); ++i) {
      // OR-ing 0x20 folds ASCII upper case to lower, so "Index" and "INDEX" both match.
      if ((text[i] | 0x20) != 'i') continue;
      std::size_t k = 1;
      while (k < kWord.size() && (text[i + k] | 0x20) == kWord[k]) ++k;
      if (k == kWord.size()) return true;
    }
    return false;
  }

  // Refers to the caller's Sorted, which must outlive the sorter.
  Sorted& out_;
  std::uint64_t number_ = 0;
};

// Single quotes make empty or space-bearing values visible in error messages.
std::string quoted(std::string_view field) { return "'" + std::string(field) + "'"; }

// The number of the suffixed form, or the whole field; see parse_suffixed_field.
std::string_view suffixed_number_text(std::string_view field, std::string_view suffix) {
  // Only the text after the last comma is compared, and it must equal suffix exactly after
  // trimming. "-4,N" with "N" gives "-4", "1,5,N" gives "1,5", which then fails to parse, and
  // "14,n" comes back whole.
  field = trim(field);
  const std::size_t comma = field.rfind(',');
  if (comma != std::string_view::npos && trim(field.substr(comma + 1)) == suffix) return trim(field.substr(0, comma));
  return field;
}

// The tab-separated fields of a DJI line: the first eleven (the rest are never read) and the count.
struct DjiFields {
  // count keeps rising past eleven while writes stop, so the field-count error reports the true
  // number.
  std::array<std::string_view, 11> field;
  std::size_t count = 0;
  std::string_view operator[](std::size_t i) const { return field[i]; }
  std::size_t size() const { return count; }
};

// A text with no tab is one field, since substr(0, npos) takes the rest. "a\tb\t" yields three
// fields, the last one empty.
DjiFields split_tabs(std::string_view text) {
  DjiFields fields;
  for (;;) {
    const std::size_t tab = text.find('\t');
    if (fields.count < fields.field.size()) fields.field[fields.count] = text.substr(0, tab);
    ++fields.count;
    if (tab == std::string_view::npos) return fields;
    text.remove_prefix(tab + 1);
  }
}

// Reads one line into `event` (a fresh one), or says what does not read.
std::expected<void, std::string> read_dji_line(std::string_view text, MrkEvent& event) {
  const DjiFields fields = split_tabs(text);
  if (fields.size() < 8) return std::unexpected("expected at least 8 tab-separated fields, got " + std::to_string(fields.size()));

  const std::string_view index = trim(fields[0]);
  const auto index_value = parse_unsigned(index);
  if (!index_value) return std::unexpected("invalid index: " + quoted(index));
  event.index = *index_value;

  const std::string_view tow = trim(fields[1]);
  const auto tow_value = parse_decimal(tow);
  if (!tow_value) return std::unexpected("invalid ToW: " + quoted(tow));
  event.gps_tow = *tow_value;

  const std::string_view week = trim(fields[2]);
  std::string_view digits = week;
  // Strips any number of leading '[' and trailing ']'. "[[2245]]" and "2245" both read as 2245,
  // while "[]" leaves nothing and fails.
  digits.remove_prefix(std::min(digits.find_first_not_of('['), digits.size()));
  const std::size_t last = digits.find_last_not_of(']');
  digits = last == std::string_view::npos ? std::string_view() : digits.substr(0, last + 1);
  const auto week_value = parse_unsigned(digits);
  if (!week_value) return std::unexpected("invalid GPS week: " + quoted(week));
  event.gps_week = *week_value;

  const auto north = parse_suffixed_field(fields[3], "N");
  const auto east = parse_suffixed_field(fields[4], "E");
  const auto vertical = parse_suffixed_field(fields[5], "V");
  // Each offset is divided by 1000, so "-4,N" becomes -0.004. If any of the three does not read,
  // the offset stays unset and the line still succeeds.
  if (north && east && vertical) event.antenna_offset = AntennaOffset{*north / 1000.0, *east / 1000.0, *vertical / 1000.0};

  const auto latitude = parse_suffixed_field(fields[6], "Lat");
  if (!latitude) return std::unexpected("missing latitude");
  event.latitude = *latitude;
  const auto longitude = parse_suffixed_field(fields[7], "Lon");
  if (!longitude) return std::unexpected("missing longitude");
  event.longitude = *longitude;
  // With exactly eight fields an empty view is passed, which does not parse and yields "missing
  // height".
  const auto height = parse_suffixed_field(fields.size() > 8 ? fields[8] : std::string_view(), "Ellh");
  if (!height) return std::unexpected("missing height");
  event.height = *height;

  // Without a tenth field the deviations keep the event's defaults.
  if (fields.size() >= 10) {
    std::array<double, 3> deviations{0.0, 0.0, 0.0};
    std::size_t found = 0;
    std::string_view rest = fields[9];
    // Comma-separated pieces that do not read are skipped until three values are found. "x, 0.02,
    // 0.03" gives 0.02, 0.03, 0, and "0.5,,0.6,0.7,0.8" gives 0.5, 0.6, 0.7.
    for (bool more = true; more && found < deviations.size();) {
      const std::size_t comma = rest.find(',');
      more = comma != std::string_view::npos;
      if (const auto value = parse_decimal(trim(rest.substr(0, comma)))) deviations[found++] = *value;
      if (more) rest.remove_prefix(comma + 1);
    }
    event.std_n = deviations[0];
    event.std_e = deviations[1];
    event.std_d = deviations[2];
  }
  // A count without the exact "Q" suffix or bare digits leaves nullopt without failing the line.
  if (fields.size() >= 11) event.satellites = parse_suffixed_count(fields[10]);
  return {};
}

std::expected<void, std::string> read_column_line(std::string_view text, MrkEvent& event) {
  // Index and week come first, then ten decimals in kNames order, a file name and an optional
  // satellite count; further columns are ignored.
  const std::vector<std::string_view> columns = split_whitespace(text);
  if (columns.size() < 13) return std::unexpected("expected at least 13 fields, got " + std::to_string(columns.size()));
  const auto fail = [](std::string_view name, int column) {
    return std::unexpected("invalid " + std::string(name) + " at field " + std::to_string(column));
  };
  const auto index = parse_unsigned(columns[0]);
  if (!index) return fail("index", 0);
  const auto week = parse_unsigned(columns[1]);
  if (!week) return fail("gps_week", 1);
  event.index = *index;
  event.gps_week = *week;

  static constexpr std::array<std::string_view, 10> kNames{"gps_tow", "latitude", "longitude", "height", "ecef_x",
                                                            "ecef_y",  "ecef_z",   "std_n",     "std_e",  "std_d"};
  std::array<double, 10> values{};
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto value = parse_decimal(columns[i + 2]);
    if (!value) return fail(kNames[i], static_cast<int>(i + 2));
    values[i] = *value;
  }
  event.gps_tow = values[0];
  event.latitude = values[1];
  event.longitude = values[2];
  event.height = values[3];
  event.ecef = EcefPosition{values[4], values[5], values[6]};
  event.std_n = values[7];
  event.std_e = values[8];
  event.std_d = values[9];
  event.filename = std::string(columns[12]);
  // A fourteenth column that is not an unsigned integer leaves satellites unset instead of
  // failing.
  if (columns.size() > 13) event.satellites = parse_unsigned(columns[13]);
  return {};
}

// This is a case-sensitive search on the first data line only. Every later line is read in the
// chosen layout, so a mixed file fails on its first line of the other kind.
MrkFormat layout_of(std::string_view first_data_line) {
  for (std::string_view marker : {",Lat", ",Lon", ",Ellh"})
    if (first_data_line.find(marker) != std::string_view::npos) return MrkFormat::DjiTab;
  return MrkFormat::Columns;
}

// Unicode upper-casing as far as it can make the ASCII letters the model names are made of: ASCII
// letters, and the few other characters whose capital form is ASCII ("ſ" is S, "ﬁ" is FI...).
std::string upper_for_matching(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kSpecial{{
      {"\xC4\xB1", "I"},       // dotless i
      {"\xC5\xBF", "S"},       // long s
      {"\xC3\x9F", "SS"},      // sharp s
      {"\xEF\xAC\x80", "FF"},  // ligatures ff, fi, fl, ffi, ffl, long st, st
      {"\xEF\xAC\x81", "FI"},
      {"\xEF\xAC\x82", "FL"},
      {"\xEF\xAC\x83", "FFI"},
      {"\xEF\xAC\x84", "FFL"},
      {"\xEF\xAC\x85", "ST"},
      {"\xEF\xAC\x86", "ST"},
  }};
  std::string upper;
  upper.reserve(text.size());
  // ASCII bytes map one to one. At any other byte, each table sequence is tried at the current
  // position, and a byte matching none is copied unchanged on its own.
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      upper += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      ++i;
      continue;
    }
    bool replaced = false;
    for (const auto& [from, to] : kSpecial) {
      if (text.substr(i, from.size()) == from) {
        upper += to;
        i += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) upper += text[i++];
  }
  return upper;
}

}  // namespace

std::string_view model_display_name(DjiModel model) {
  switch (model) {
    case DjiModel::Phantom4Rtk: return "Phantom 4 RTK";
    case DjiModel::Matrice300Rtk: return "Matrice 300 RTK";
    case DjiModel::Matrice350Rtk: return "Matrice 350 RTK";
    case DjiModel::Matrice400: return "Matrice 400";
    case DjiModel::Matrice4: return "Matrice 4";
    case DjiModel::Mavic3Enterprise: return "Mavic 3 Enterprise";
    case DjiModel::Mavic3Multispectral: return "Mavic 3 Multispectral";
    case DjiModel::ZenmuseL2: return "Zenmuse L2";
    case DjiModel::ZenmuseL3: return "Zenmuse L3";
    // Falls through to the shared fallback name.
    case DjiModel::OtherModel: break;
  }
  return "Unknown DJI Model";
}

DjiModel model_from_camera_name(const std::optional<std::string>& camera_model_name) {
  if (!camera_model_name) return DjiModel::OtherModel;
  // Checked in this order; the first hit decides.
  static constexpr std::array<std::pair<std::string_view, DjiModel>, 9> kCameras{{
      {"FC6310", DjiModel::Phantom4Rtk},
      {"FC8382", DjiModel::Mavic3Enterprise},
      {"FC8482", DjiModel::Mavic3Multispectral},
      {"FC9100", DjiModel::Matrice4},
      {"ZENMUSE L2", DjiModel::ZenmuseL2},
      {"ZENMUSE L3", DjiModel::ZenmuseL3},
      {"ZENMUSE H30", DjiModel::Matrice400},
      {"ZENMUSE P1", DjiModel::Matrice300Rtk},
      {"ZENMUSE H20", DjiModel::Matrice300Rtk},
  }};
  // This is a substring search on the upper-cased name, so "fc6310r" finds FC6310. Spacing must
  // match exactly, so "ZENMUSE  P1" finds nothing.
  const std::string upper = upper_for_matching(*camera_model_name);
  for (const auto& [camera, model] : kCameras)
    if (upper.find(camera) != std::string::npos) return model;
  return DjiModel::OtherModel;
}

std::string fmt_mrk_error(const MrkError& error) {
  switch (error.kind) {
    case MrkErrorKind::Read: return "Failed to read MRK file: " + error.message;
    case MrkErrorKind::Line: return "Failed to parse line " + std::to_string(error.line) + ": " + error.message;
    // Empty, like any value outside the listed kinds, reaches the closing return.
    case MrkErrorKind::Empty: break;
  }
  return "Empty MRK file";
}

std::optional<double> parse_suffixed_field(std::string_view field, std::string_view suffix) {
  return parse_decimal(suffixed_number_text(field, suffix));
}

std::optional<std::uint32_t> parse_suffixed_count(std::string_view field) {
  return parse_unsigned(suffixed_number_text(field, "Q"));
}

std::expected<MrkFile, MrkError> parse_mrk_core(std::string_view text) {
  Sorted sorted;
  LineSorter sorter(sorted);
  split_lines(text, sorter);
  // Input holding only headers or titles counts as empty too.
  if (sorted.data_lines.empty()) return std::unexpected(MrkError::empty());

  // Headers anywhere in the text, even after data lines, are already applied because sorting has
  // finished.
  MrkFile file = std::move(sorted.file);
  const MrkFormat format = layout_of(sorted.data_lines.front().text);
  file.events.reserve(sorted.data_lines.size());
  for (const DataLine& line : sorted.data_lines) {
    // The event is appended before it is read; on failure it is abandoned along with the whole
    // file.
    MrkEvent& event = file.events.emplace_back();
    auto read = format == MrkFormat::DjiTab ? read_dji_line(line.text, event) : read_column_line(line.text, event);
    if (!read) return std::unexpected(MrkError::at_line(line.number, std::move(read.error())));
  }
  // Uses the camera name from the last matching header line.
  file.model = model_from_camera_name(file.camera_model_name);
  return file;
}

std::expected<std::vector<MrkEvent>, MrkError> parse_mrk_text(std::string_view text) {
  auto file = parse_mrk_core(text);
  if (!file) return std::unexpected(std::move(file.error()));
  return std::move(file->events);
}

std::expected<MrkFile, MrkError> parse_mrk_file(const std::filesystem::path& path) {
  // Input is capped at kMaxMrkFileBytes. Read failures come back as Read errors carrying the
  // reader's message.
  auto text = read_utf8_file(path, kMaxMrkFileBytes);
  if (!text) return std::unexpected(MrkError::read(std::move(text.error().message)));
  return parse_mrk_core(*text);
}

}  // namespace kestrivon::parsers
