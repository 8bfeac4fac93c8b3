#include "files.hpp"

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <variant>

#include <sys/stat.h>

#include <kestrivon/parsers/rinex_scan.hpp>
#include <kestrivon/parsers/text.hpp>
#include <kestrivon/processing/compressed_inputs.hpp>

namespace kestrivon::commands {

namespace {

using nlohmann::ordered_json;

std::string not_found(const std::string& path) { return "Файл не найден: " + path; }

// One decimal and a full stop, whatever the locale: 1536 bytes are "1.5" KiB.
std::string one_decimal(double value) {
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1).ptr;
  return std::string(text, end);
}

std::string mebibytes(std::uint64_t bytes) { return one_decimal(static_cast<double>(bytes) / 1048576.0); }

// The text after the last "." of the file name, lower-cased; empty without one. A name that only
// begins with a dot (".mrk") has no extension.
std::string lowered_extension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return {};
  std::string extension(name.substr(dot + 1));
  if (!parsers::is_valid_utf8(extension)) return {};
  parsers::ascii_lower_in_place(extension);
  return extension;
}

ordered_json validate_answer(bool valid, std::string_view file_type, std::string info,
                             std::vector<std::string> warnings = {}) {
  ordered_json answer;
  answer["valid"] = valid;
  answer["file_type"] = file_type;
  answer["info"] = std::move(info);
  answer["warnings"] = std::move(warnings);
  return answer;
}

// Reads a file once: its first line (at most the first kMaxLineBytes bytes of it) decides whether it
// is an observation or a navigation file, and the same pass feeds the matching scan. The first line
// counts only when the whole file is UTF-8.
class RinexKindScan final : public parsers::LineSink {
public:
  enum class Kind { Unknown, Observation, Navigation };

  bool line(std::string_view text) override {
    if (first_line_) {
      first_line_ = false;
      if (text.find("OBSERVATION DATA") != std::string_view::npos) kind_ = Kind::Observation;
      else if (text.find("NAV DATA") != std::string_view::npos || text.find("GNSS NAV") != std::string_view::npos)
        kind_ = Kind::Navigation;
    }
    switch (kind_) {
      case Kind::Observation: return observation_.line(text);
      case Kind::Navigation: return navigation_.line(text);
      case Kind::Unknown: break;
    }
    return false;
  }

  // A first line that names neither kind settles the answer ("unknown") whatever follows: the rest
  // of the file, however large, is not read.
  bool needs_rest_checked() const override { return kind_ != Kind::Unknown; }

  Kind kind() const { return kind_; }
  const parsers::ObsTimeRangeScan& observation() const { return observation_; }
  const parsers::NavScan& navigation() const { return navigation_; }

private:
  bool first_line_ = true;
  Kind kind_ = Kind::Unknown;
  parsers::ObsTimeRangeScan observation_;
  parsers::NavScan navigation_;
};

// What the user should choose instead of a compressed camera-event file.
constexpr std::string_view kCameraEventFile = "файл меток камеры";

// Why the text of a camera-event file could not be had: the reader's fault, which each caller words,
// or a text already worded (a compression the user has to undo, a gzip file that does not unpack).
using CameraEventsFailure = std::variant<parsers::TextReadError, std::string>;

// The text of a camera-event file, judged by its content: a gzip file is unpacked in memory, no larger
// than a plain camera-event file may be; another compression is refused.
std::expected<std::string, CameraEventsFailure> camera_events_text(const std::string& path) {
  auto compression = processing::judge_compression(path);
  if (!compression) return std::unexpected(processing::unpack_error_text(compression.error(), kCameraEventFile));
  if (*compression == processing::InputCompression::None) {
    auto text = parsers::read_utf8_file(path, parsers::kMaxMrkFileBytes);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::move(*text);
  }
  std::string bytes;
  const auto failure = processing::gunzip_each(
      path,
      [&bytes](std::span<const unsigned char> piece) -> std::optional<std::string> {
        bytes.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return std::nullopt;
      },
      parsers::kMaxMrkFileBytes);
  if (failure) return std::unexpected(processing::unpack_error_text(*failure, kCameraEventFile));
  auto text = parsers::utf8_text(std::move(bytes));
  if (!text) return std::unexpected(std::move(text.error()));
  return std::move(*text);
}

ordered_json validate_mrk(const std::string& path) {
  auto text = camera_events_text(path);
  if (!text) {
    if (const auto* worded = std::get_if<std::string>(&text.error())) return validate_answer(false, "MRK", *worded);
    const auto& fault = std::get<parsers::TextReadError>(text.error());
    return validate_answer(false, "MRK", "Ошибка парсинга MRK: " + parsers::fmt_mrk_error(parsers::MrkError::read(fault.message)));
  }
  auto file = parsers::parse_mrk_core(*text);
  if (!file) return validate_answer(false, "MRK", "Ошибка парсинга MRK: " + parsers::fmt_mrk_error(file.error()));
  return validate_answer(true, "MRK",
                         std::to_string(file->events.size()) + " меток камеры, модель: " +
                             std::string(parsers::model_display_name(file->model)));
}

ordered_json describe_observation(const parsers::ObsTimeRangeScan& scan, std::uint64_t size) {
  const auto range = scan.result();
  const std::string period = range ? "Период: " + parsers::format_date_time(range->first) + " — " +
                                         parsers::format_date_time(range->last)
                                   : std::string("Период наблюдений не определён");
  return validate_answer(true, "RINEX OBS", "Наблюдения (" + mebibytes(size) + " МБ). " + period);
}

ordered_json describe_navigation(const parsers::NavScan& scan, std::uint64_t size) {
  const auto summary = scan.result();
  const auto day = summary ? parsers::dominant_nav_day(*summary) : std::nullopt;
  const std::string ephemerides = day ? std::to_string(summary->total) + " эфемерид, в основном за " +
                                            parsers::format_date(*day)
                                      : std::string("Период эфемерид не определён");
  return validate_answer(true, "RINEX NAV", ephemerides + " (" + mebibytes(size) + " МБ)");
}

}  // namespace

std::optional<std::string> mrk_file_problem(const std::string& path) {
  auto file = parsers::RegularFile::open(path, parsers::kMaxMrkFileBytes);
  if (file) return std::nullopt;
  switch (file.error().kind) {
    case parsers::TextReadError::Kind::NotRegular:
      // A folder is answered in the system's words by the parser ("Is a directory").
      if (file.error().file_kind == parsers::FileKind::Folder) break;
      return parsers::not_regular_file_text("Файл", file.error().file_kind, path);
    case parsers::TextReadError::Kind::TooLarge:
      return "MRK файл слишком велик (" + mebibytes(file.error().size) +
             " МБ), файл меток камеры не бывает больше 64 МБ. Возможно, это неправильный файл.";
    case parsers::TextReadError::Kind::System:
    case parsers::TextReadError::Kind::InvalidUtf8: break;
  }
  return std::nullopt;
}

Answer validate_file(const std::string& path) {
  // A path holding a NUL has no metadata either: the file system would name another file.
  const auto file_kind = parsers::file_kind_of(path);
  if (!file_kind) return validate_answer(false, "unknown", not_found(path));
  if (*file_kind != parsers::FileKind::Regular)
    return validate_answer(false, "unknown", parsers::not_regular_file_text("Файл", *file_kind, path));
  std::error_code error;
  const std::uintmax_t file_size = std::filesystem::file_size(path, error);
  if (error || file_size == 0) return validate_answer(false, "unknown", "Файл пуст (0 байт)");

  // The content of a file named .mrk is never tested for RINEX.
  if (lowered_extension(path) == "mrk") {
    if (auto problem = mrk_file_problem(path)) return validate_answer(false, "MRK", std::move(*problem));
    return validate_mrk(path);
  }

  // A file is judged as the run reads it, by its content: a compression the user has to undo is refused
  // with the run's text, and a gzip file by its unpacked content, or with the run's text when it does
  // not unpack.
  const auto compression = processing::judge_compression(path);
  if (!compression) return validate_answer(false, "unknown", processing::unpack_error_text(compression.error()));
  RinexKindScan scan;
  bool readable = false;
  std::uint64_t size = file_size;
  if (*compression == processing::InputCompression::Gzip) {
    parsers::Utf8LineStream lines(scan);
    size = 0;
    auto failure = processing::gunzip_each(path, [&](std::span<const unsigned char> piece) -> std::optional<std::string> {
      // The whole stream is unpacked even when its content is settled: the run unpacks all of it.
      size += piece.size();
      if (lines.wants_more()) lines.feed(reinterpret_cast<const char*>(piece.data()), piece.size());
      return std::nullopt;
    });
    if (failure) return validate_answer(false, "unknown", processing::unpack_error_text(*failure));
    if (size == 0) return validate_answer(false, "unknown", "Файл пуст (0 байт)");
    readable = lines.finish().has_value();
  } else {
    readable = parsers::stream_utf8_lines(path, scan).has_value();
  }
  const auto kind = readable ? scan.kind() : RinexKindScan::Kind::Unknown;
  if (kind == RinexKindScan::Kind::Observation) return describe_observation(scan.observation(), size);
  if (kind == RinexKindScan::Kind::Navigation) return describe_navigation(scan.navigation(), size);
  return validate_answer(true, "unknown", one_decimal(static_cast<double>(size) / 1024.0) + " КБ",
                         {"Формат файла не распознан как RINEX или MRK"});
}

nlohmann::ordered_json collect_mrk_marks(const std::vector<parsers::MrkEvent>& events) {
  ordered_json marks = ordered_json::array();
  auto& list = marks.get_ref<ordered_json::array_t&>();
  list.reserve(events.size());
  for (const parsers::MrkEvent& event : events) {
    // Keys are appended in their order without the map's look-up: each is set exactly once.
    ordered_json mark = ordered_json::object();
    auto& fields = static_cast<ordered_json::object_t::Container&>(mark.get_ref<ordered_json::object_t&>());
    fields.reserve(9);
    fields.emplace_back("index", event.index);
    fields.emplace_back("filename", event.filename.value_or(std::string()));
    fields.emplace_back("latitude", event.latitude);
    fields.emplace_back("longitude", event.longitude);
    fields.emplace_back("height", event.height);
    fields.emplace_back("std_n", event.std_n);
    fields.emplace_back("std_e", event.std_e);
    fields.emplace_back("std_d", event.std_d);
    fields.emplace_back("satellites", event.satellites ? ordered_json(*event.satellites) : ordered_json(nullptr));
    list.push_back(std::move(mark));
  }
  return marks;
}

std::expected<std::string, std::string> read_camera_events(const std::string& path) {
  if (auto problem = mrk_file_problem(path)) return std::unexpected(std::move(*problem));
  auto text = camera_events_text(path);
  if (text) return std::move(*text);
  if (auto* worded = std::get_if<std::string>(&text.error())) return std::unexpected(std::move(*worded));
  return std::unexpected(mrk_read_error_text(std::get<parsers::TextReadError>(text.error())));
}

std::string mrk_read_error_text(const parsers::TextReadError& error) {
  if (error.kind == parsers::TextReadError::Kind::InvalidUtf8) {
    return "Не удалось прочитать MRK файл: это не текст в кодировке UTF-8 (" + error.message +
           "). Возможно, файл сохранён в другой кодировке (например, Windows-1251). Возьмите исходный "
           "Timestamp.MRK из папки полёта DJI или сохраните файл в UTF-8.";
  }
  return "Не удалось прочитать MRK файл: " + error.message + ". Проверьте права доступа.";
}

Answer parse_mrk(const std::string& path) {
  if (!parsers::file_kind_of(path)) return std::unexpected(not_found(path));
  auto text = read_camera_events(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto file = parsers::parse_mrk_core(*text);
  if (!file) {
    const parsers::MrkError& error = file.error();
    switch (error.kind) {
      case parsers::MrkErrorKind::Read: break;  // the text is read already
      case parsers::MrkErrorKind::Empty:
        return std::unexpected(std::string("MRK файл пуст — не содержит меток камеры. Возможно, это неправильный файл."));
      case parsers::MrkErrorKind::Line: break;
    }
    return std::unexpected("Ошибка в строке " + std::to_string(error.line) + " MRK файла: " + error.message +
                           ". Файл повреждён или имеет нестандартный формат.");
  }
  const auto optional_text = [](const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
  };
  // Room for all five keys first: growing an object copies its members, the marks included.
  ordered_json info = ordered_json::object();
  info.get_ref<ordered_json::object_t&>().reserve(5);
  info["count"] = file->events.size();
  info["marks"] = collect_mrk_marks(file->events);
  info["model"] = parsers::model_display_name(file->model);
  info["camera"] = optional_text(file->camera_model_name);
  info["firmware"] = optional_text(file->firmware_version);
  return info;
}

}  // namespace kestrivon::commands
