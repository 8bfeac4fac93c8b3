/*
 * Turns a failed RTKLIB run into a diagnosis. The trace file is read and matched against known
 * phrases to get failure kinds. A log holding the run's inputs, the kinds and the whole trace is
 * written to a logs folder, and a user message is built from the kinds' titles and explanations.
 * kFailureTexts is shared by the name, title and message lookups and is indexed by the enum's
 * value, so its rows must stay in RtklibFailureKind's order. The path handed back points at the
 * new log, or at the trace itself when the log could not be written.
 */
#include <kestrivon/parsers/text.hpp>
#include <kestrivon/processing/diagnosis.hpp>
#include <kestrivon/processing/utf8.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace kestrivon::processing {

namespace {

// name is the short form listed under "diagnostics" in the log; title and explanation are the
// Russian texts shown to the user.
struct FailureText {
  std::string_view name, title, explanation;
};

// Indexed by RtklibFailureKind.
constexpr FailureText kFailureTexts[] = {
    {"NoEphemeris", "Не найдены эфемериды спутников",
     "Навигационный файл не содержит эфемерид на время полёта. Чаще всего это значит, что NAV-файл записан за "
     "другие сутки. Загрузите навигационный файл за день полёта."},
    {"BasePositionError", "Не определена позиция базовой станции",
     "RTKLIB не смогла вычислить координаты базы. Обычно это следствие отсутствия эфемерид или несовпадения "
     "периодов записи базы и ровера."},
    {"NoMatchingBaseObs", "Нет совпадающих наблюдений базы",
     "Период записи базовой станции не перекрывает время полёта. Нужен файл базы, записанный одновременно с "
     "полётом."},
    {"NoObsData", "Нет данных наблюдений",
     "RTKLIB не прочитала ни одной эпохи наблюдений. Проверьте, что выбраны корректные RINEX OBS файлы."},
    {"RtkPositioningError", "Ошибка RTK-позиционирования",
     "Не удалось получить решение. Попробуйте снизить маску возвышения до 10° или переключить фильтр на Forward."},
    {"Unknown", "Обработка не дала результатов",
     "RTKLIB не смогла обработать данные. Проверьте совместимость входных файлов — они должны относиться к "
     "одному полёту."},
};

// The kind's numeric value picks the row directly, so kind 0 is NoEphemeris and kind 5 is Unknown.
const FailureText& texts(RtklibFailureKind kind) { return kFailureTexts[static_cast<std::size_t>(kind)]; }

// A path as a quoted list element: backslash and double quote escaped, control characters spelt out.
std::string quoted_path(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        // The cast to unsigned char keeps bytes of 0x80 and above, such as UTF-8 sequences, from
        // reading as negative, so they are copied unchanged.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char code[16];
          std::snprintf(code, sizeof code, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += code;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// A missing or unreadable trace gives empty text, which classify_rtklib_trace then reports as
// Unknown.
std::string trace_text(const std::filesystem::path& trace_path) {
  auto text = parsers::read_utf8_file(trace_path);
  return text ? std::move(*text) : std::string();
}

// The shared temporary folder: ours only when we made it or own it, and never through a link.
std::optional<std::filesystem::path> private_temp_folder(const std::string& name) {
  std::error_code error;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  if (error) return std::nullopt;
  const std::filesystem::path folder = temp / name;
  // A folder already there is accepted here and judged below, so the folder from an earlier run is
  // reused.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return std::nullopt;
  // lstat describes a link itself rather than its target, so a link at this name fails the
  // directory test; a folder owned by another user is refused.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return std::nullopt;
  // Group and other bits on a folder we own are cleared, e.g. mode 0755 becomes 0700.
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return std::nullopt;
  return folder;
}

// A clock set before 1970 gives 0 rather than a negative count wrapped into a huge unsigned value.
std::uint64_t seconds_since_1970() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace

std::string_view failure_kind_name(RtklibFailureKind kind) { return texts(kind).name; }

// Phrases are tested in enum order, so kinds come out in that fixed order whatever their order in
// the trace, each at most once. The first kind decides the main message, so NoEphemeris outranks
// the rest.
std::vector<RtklibFailureKind> classify_rtklib_trace(std::string_view trace) {
  const auto holds = [&](std::string_view text) { return trace.find(text) != std::string_view::npos; };
  std::vector<RtklibFailureKind> kinds;
  if (holds("no broadcast ephemeris")) kinds.push_back(RtklibFailureKind::NoEphemeris);
  if (holds("initial base station position error")) kinds.push_back(RtklibFailureKind::BasePositionError);
  if (holds("no matching obs data") || holds("no matching base obs data")) kinds.push_back(RtklibFailureKind::NoMatchingBaseObs);
  if (holds("no obs data")) kinds.push_back(RtklibFailureKind::NoObsData);
  if (holds("rtk positioning error")) kinds.push_back(RtklibFailureKind::RtkPositioningError);
  if (kinds.empty()) kinds.push_back(RtklibFailureKind::Unknown);
  return kinds;
}

// LOCALAPPDATA is used when set and valid UTF-8; otherwise a private folder under the system
// temporary folder is used.
std::optional<std::filesystem::path> rtklib_logs_folder() {
  std::optional<std::filesystem::path> folder;
  const char* local = std::getenv("LOCALAPPDATA");
  if (local != nullptr && parsers::is_valid_utf8(local)) {
    folder = std::filesystem::path(local) / "Kestrivon PPK" / "logs";
  } else {
    folder = private_temp_folder("kestrivon-ppk-logs");
  }
  if (folder) {
    // A failure to create the folder is ignored here; writing the log then fails, and
    // diagnose_rtklib_failure falls back to the trace path.
    std::error_code ignored;
    std::filesystem::create_directories(*folder, ignored);
  }
  return folder;
}

std::string rtklib_failure_log(std::string_view message, int postpos_result, std::string_view rover_path,
                               std::string_view base_path, std::span<const std::string> nav_paths,
                               std::size_t input_count, std::span<const RtklibFailureKind> kinds,
                               std::string_view trace) {
  // Nav paths are quoted one by one, e.g. ["/a.nav", "/b.nav"]; no nav files give [].
  std::string nav = "[";
  for (std::size_t i = 0; i < nav_paths.size(); ++i) nav += (i > 0 ? ", " : "") + quoted_path(nav_paths[i]);
  nav += "]";
  std::string causes = "[";
  for (std::size_t i = 0; i < kinds.size(); ++i) causes += (i > 0 ? ", " : "") + std::string(failure_kind_name(kinds[i]));
  causes += "]";
  std::string log;
  log += message;
  log += "\npostpos returned " + std::to_string(postpos_result);
  log += "\nrover: " + std::string(rover_path);
  log += "\nbase:  " + std::string(base_path);
  log += "\nnav:   " + nav;
  log += "\ninputs: " + std::to_string(input_count);
  log += "\ndiagnostics: " + causes;
  log += "\n\n=== RTKLIB TRACE ===\n";
  log += trace;
  return log;
}

RtklibDiagnosis diagnose_rtklib_failure(const std::filesystem::path& trace_path, int postpos_result,
                                        std::string_view rover_path, std::string_view base_path,
                                        std::span<const std::string> nav_paths, std::size_t input_count,
                                        std::string_view message) {
  const std::string trace = trace_text(trace_path);
  RtklibDiagnosis diagnosis{classify_rtklib_trace(trace), {}};
  const auto folder = rtklib_logs_folder();
  bool written = false;
  std::filesystem::path log_path;
  if (folder) {
    // The name holds only whole seconds, so two failures in the same second share one file, and
    // trunc lets the later log replace the earlier.
    log_path = *folder / ("rtklib_" + std::to_string(seconds_since_1970()) + ".log");
    const std::string log =
        rtklib_failure_log(message, postpos_result, rover_path, base_path, nav_paths, input_count, diagnosis.kinds, trace);
    std::ofstream file(log_path, std::ios::binary | std::ios::trunc);
    file.write(log.data(), static_cast<std::streamsize>(log.size()));
    file.close();
    // Checked after close, so a failure to open, write or flush all count as not written.
    written = !file.fail();
  }
  // The path is turned into UTF-8 lossily so it can be shown in the message.
  diagnosis.log_path = utf8_lossy((written ? log_path : trace_path).native());
  return diagnosis;
}

// Example: {NoEphemeris, BasePositionError} gives the ephemeris title and explanation, then the
// base-position title under the related-problems heading. Empty kinds give only the log line.
std::string explain_rtklib_failure(std::span<const RtklibFailureKind> kinds, std::string_view log_path) {
  std::string text;
  if (!kinds.empty()) {
    text += texts(kinds[0]).title;
    text += "\n\n";
    text += texts(kinds[0]).explanation;
  }
  if (kinds.size() > 1) {
    text += "\n\nСопутствующие проблемы:";
    for (std::size_t i = 1; i < kinds.size(); ++i) {
      text += "\n— ";
      text += texts(kinds[i]).title;
    }
  }
  text += "\n\nПодробный технический лог: ";
  text += log_path;
  return text;
}

}  // namespace kestrivon::processing
