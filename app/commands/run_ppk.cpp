/*
 * Runs a PPK job from the user's chosen files to interpolated camera positions, reporting progress
 * through `emit` at fixed percentages. The request is first checked for missing, excess or
 * unusable inputs. Gzip observation and navigation files are then unpacked into a run work folder,
 * and the dates and navigation coverage are checked. Next the camera-event file is read and
 * parsed, RTKLIB runs through the blocking runner, and the camera events are interpolated on the
 * resulting trajectory. Each failure returns a text for the user that names the files the user
 * chose, not the unpacked copies.
 */
#include "run_ppk.hpp"
#include "files.hpp"

#include <kestrivon/parsers/mrk.hpp>
#include <kestrivon/parsers/rinex_scan.hpp>
#include <kestrivon/parsers/text.hpp>
#include <kestrivon/processing/base_header.hpp>
#include <kestrivon/processing/camera_positions.hpp>
#include <kestrivon/processing/compressed_inputs.hpp>
#include <kestrivon/processing/diagnosis.hpp>
#include <kestrivon/processing/nav_coverage.hpp>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <utility>

namespace kestrivon::commands {

namespace fs = std::filesystem;
using namespace processing;
using parsers::SolutionQuality;

namespace {

// Why an input cannot be read: its metadata cannot be read (it does not exist, cannot be reached,
// or the path holds a NUL that would name another file), or it is a FIFO, a device or a socket,
// which would hold the run's worker (and RTKLIB) forever. A folder passes; reading it fails later.
std::optional<std::string> input_problem(const std::string& subject, const std::string& path,
                                         const std::string& not_found) {
  const auto kind = parsers::file_kind_of(path);
  if (!kind) return not_found;
  if (*kind != parsers::FileKind::Regular && *kind != parsers::FileKind::Folder) {
    return parsers::not_regular_file_text(subject, *kind, path);
  }
  return std::nullopt;
}

// Checks in a fixed order: the empty choices first (rover, base, navigation, camera events), then
// the navigation count, then each path on disk. Only the first problem found is told, and no file
// content is read here.
std::optional<std::string> missing_input(const PpkRequest& request) {
  if (request.rover_obs.empty()) {
    return "Не выбран файл наблюдений ровера (OBS). Выберите RINEX-файл с дрона.";
  }
  if (request.base_obs.empty()) {
    return "Не выбран файл наблюдений базовой станции. Выберите RINEX OBS файл базы.";
  }
  if (request.nav_files.empty()) {
    return "Не выбран навигационный файл (NAV). Загрузите файл эфемерид (.nav, .23p, .23n и т.д.) — обычно он идёт "
           "вместе с файлами базовой станции.";
  }
  if (request.mrk_file.empty()) {
    return "Не выбран файл меток камеры (MRK). Выберите Timestamp.MRK из папки полёта DJI.";
  }
  // Too many navigation files are reported before any of them is looked at on disk.
  if (request.nav_files.size() > max_nav_files) {
    return "Слишком много навигационных файлов: " + std::to_string(request.nav_files.size()) +
           ". За одну обработку RTKLIB принимает не более " + std::to_string(max_nav_files) +
           " — оставьте только файлы за день полёта.";
  }
  // Pointers into the request avoid copying the paths. The camera-event file is checked here only
  // for its kind; its content is read later.
  const std::pair<const char*, const std::string*> labelled[] = {
      {"Ровер OBS", &request.rover_obs}, {"База OBS", &request.base_obs}, {"MRK", &request.mrk_file}};
  for (const auto& [label, path] : labelled) {
    if (auto problem = input_problem("Файл " + std::string(label), *path,
                                     "Файл " + std::string(label) + " не найден: " + *path +
                                         "\nВозможно, файл был перемещён или удалён.")) {
      return problem;
    }
  }
  for (const auto& nav : request.nav_files) {
    if (auto problem = input_problem("Навигационный файл", nav, "Навигационный файл не найден: " + nav)) return problem;
  }
  return std::nullopt;
}

// An unpacked rover lies in the private folder; its solution still goes where the plain file's would:
// beside the user's rover, unless that run would go through RTKLIB's work folder (and keep nothing).
std::optional<std::string> solution_folder_of_unpacked_rover(const PpkRequest& request, const UnpackedInputs& inputs) {
  // Index 0 is the rover, the first path run_ppk hands to UnpackedInputs::prepare.
  if (!inputs.unpacked(0)) return std::nullopt;
  // A job on the user's own paths, with no solution folder given, asks where that run would have
  // written its solution.
  const RtklibJob plain{request.rover_obs, request.base_obs, request.nav_files, std::nullopt};
  if (needs_work_dir(plain) || !solution_folder_writable(plain)) return std::nullopt;
  const fs::path folder = solution_path(plain).parent_path();
  // A rover path with no folder part gives an empty parent, which stands for the current folder.
  return folder.empty() ? std::string(".") : folder.native();
}

bool same_date(const parsers::RinexTime& a, const parsers::RinexTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day;
}

parsers::CalendarDate date_of(const parsers::RinexTime& time) { return {time.year, time.month, time.day}; }

// Serves both trajectory epochs and camera solutions: anything with a `quality` member.
std::size_t count_quality(const auto& items, SolutionQuality quality) {
  return static_cast<std::size_t>(
      std::count_if(items.begin(), items.end(), [quality](const auto& item) { return item.quality == quality; }));
}

}  // namespace

// Turns each kind of processing failure into the text the user sees; RTKLIB failures are explained
// from their failure kinds and log path.
std::string processing_error_text(const ProcessingError& error) {
  switch (error.kind) {
    case ProcessingError::Kind::Internal:
      return "Внутренняя ошибка обработки. Перезапустите приложение.";
    case ProcessingError::Kind::Message:
      return "Обработка не выполнена.\n\nТехнические детали: " + error.text;
    case ProcessingError::Kind::Rtklib:
      return explain_rtklib_failure(error.failure_kinds, error.log_path);
    case ProcessingError::Kind::Solution:
      return "Не удалось прочитать решение RTKLIB.\n\nТехнические детали: " + error.text;
    case ProcessingError::Kind::Io:
      return "Ошибка доступа к файлам: " + error.text;
    case ProcessingError::Kind::InvalidPath:
      return "Недопустимый путь к файлу: " + error.text +
             "\n\nПереместите данные в папку без специальных символов в названии.";
    case ProcessingError::Kind::NotFound:
      return "Файл не найден: " + error.text;
  }
  return "Внутренняя ошибка обработки. Перезапустите приложение.";
}

std::expected<PpkResult, std::string> run_ppk(const EventEmitter& emit, const BlockingRunner& blocking,
                                              const PpkRequest& request) {
  emit_ppk_progress(emit, "validate", 0.0f, "Проверка входных файлов...");
  if (auto missing = missing_input(request)) return std::unexpected(std::move(*missing));
  // From here on the checks and RTKLIB read gzip inputs through their unpacked copies, which live in
  // the run's work folder as long as this run (and go with the program, or at the next start, when it
  // ends first). Every text still names the files the user chose.
  std::vector<std::string> inputs{request.rover_obs, request.base_obs};
  // The order is rover, base, then navigation files, so `paths()[0]`, `paths()[1]` and the rest
  // below map back to them.
  inputs.insert(inputs.end(), request.nav_files.begin(), request.nav_files.end());
  // The work folder must exist before unpacking, since the copies go into it. `work` stays alive
  // until run_ppk returns because RTKLIB also uses its path.
  auto work = RunWorkFolder::open();
  if (!work) return std::unexpected(processing_error_text(work.error()));
  auto unpacked = UnpackedInputs::prepare(inputs, work->path());
  if (!unpacked) return std::unexpected(unpack_error_text(unpacked.error()));
  // These references point into `unpacked`, which outlives every use below.
  const std::string& rover_obs = unpacked->paths()[0];
  const std::string& base_obs = unpacked->paths()[1];
  const std::vector<std::string> nav_files(unpacked->paths().begin() + 2, unpacked->paths().end());

  emit_ppk_progress(emit, "validate", 5.0f, "Проверка временных диапазонов...");
  // Ranges come from the unpacked copies. An unreadable rover range skips the date and coverage
  // checks rather than failing the run.
  const auto rover_range = parsers::read_obs_time_range(fs::path(rover_obs));
  const auto base_range = parsers::read_obs_time_range(fs::path(base_obs));
  if (rover_range) {
    // Only the calendar dates of the first epochs are compared. A base starting at 23:50 and a
    // rover starting at 00:10 the next day are refused even if they overlap; a missing base range
    // skips the check.
    if (base_range && !same_date(base_range->first, rover_range->first)) {
      return std::unexpected(
          "Даты записи базы и ровера не совпадают\n\nРовер (дрон):     " + parsers::format_date_time(rover_range->first) +
          " — " + parsers::format_date_time(rover_range->last) +
          "\nБазовая станция:  " + parsers::format_date_time(base_range->first) + " — " +
          parsers::format_date_time(base_range->last) +
          "\n\nДля PPK обработки база и ровер должны писать одновременно. Загрузите файлы базовой станции за " +
          parsers::format_date(date_of(rover_range->first)) + ".");
    }
    // Coverage is judged on the unpacked navigation files, with the chosen names passed alongside
    // for its texts.
    auto coverage = check_nav_coverage(fs::path(rover_obs), date_of(rover_range->first), nav_files, request.nav_files);
    if (!coverage) return std::unexpected(std::move(coverage.error()));
    emit_ppk_progress(emit, "validate", 8.0f,
                      "Полёт: " + parsers::format_date_time(rover_range->first) + " — " +
                          parsers::format_date_time(rover_range->last));
  }

  emit_ppk_progress(emit, "parse", 10.0f, "Чтение MRK файла...");
  // The camera-event file is not among the unpacked inputs: read_camera_events unpacks a gzip one
  // in memory itself.
  auto mrk_text = read_camera_events(request.mrk_file);
  if (!mrk_text) return std::unexpected(std::move(mrk_text.error()));
  auto events = parsers::parse_mrk_text(*mrk_text);
  if (!events) {
    return std::unexpected("Ошибка парсинга MRK файла: " + parsers::fmt_mrk_error(events.error()) +
                           ".\n\nУбедитесь, что это файл Timestamp.MRK из папки полёта DJI.");
  }
  emit_ppk_progress(emit, "parse", 15.0f, "Найдено " + std::to_string(events->size()) + " меток камеры");

  auto options = processing_options_from_request(request);
  if (!options) return std::unexpected(std::move(options.error()));
  // RTKLIB reads the unpacked paths, while the context keeps the user's chosen ones for messages.
  // The solution folder is set only for an unpacked rover.
  RtklibJob job{rover_obs, base_obs, nav_files, solution_folder_of_unpacked_rover(request, *unpacked)};
  RtklibRunContext context{ChosenInputs{request.rover_obs, request.base_obs, request.nav_files}, work->path()};
  // The base header is read on this thread, before `options` is moved into the task.
  const BaseInfo base = base_info_from_header(read_base_header(*options, fs::path(base_obs)));

  emit_ppk_progress(emit, "rtklib", 20.0f, "Запуск RTKLIB обработки...");
  RtklibOutcome outcome;
  try {
    // Options, job and context move into the task and must not be used after this line.
    auto pending = blocking([options = std::move(*options), job = std::move(job), context = std::move(context)]() mutable {
      return run_rtklib_task(std::move(options), std::move(job), std::move(context));
    });
    // Waits for the task. An exception from scheduling or from `get` becomes an internal-thread
    // text instead of escaping the command.
    outcome = pending.get();
  } catch (const std::exception& failure) {
    return std::unexpected("Внутренняя ошибка потока обработки: " + std::string(failure.what()));
  } catch (...) {
    return std::unexpected(std::string("Внутренняя ошибка потока обработки: неизвестный сбой задачи"));
  }
  if (!outcome) return std::unexpected(processing_error_text(outcome.error()));
  const std::vector<parsers::SolutionEpoch>& trajectory = *outcome;

  emit_ppk_progress(emit, "interpolation", 70.0f,
                    "Траектория: " + std::to_string(trajectory.size()) + " эпох, " +
                        std::to_string(count_quality(trajectory, SolutionQuality::Fix)) +
                        " fix. Интерполяция позиций камеры...");
  const auto solutions = interpolate_camera_positions(*events, trajectory);
  // `placed` counts solutions of any quality but None. For example, 120 marks with 5 of them None
  // give 115.
  const std::size_t placed = solutions.size() - count_quality(solutions, SolutionQuality::None);
  // When nothing is placed, the mark times and the trajectory do not meet, so the run fails rather
  // than return empty results.
  if (placed == 0) {
    return std::unexpected(std::string(
        "Ни одна позиция камеры не попала в диапазон траектории.\n\nВремя меток MRK не совпадает с данными "
        "траектории RTKLIB.\nПроверьте, что MRK файл и RINEX-файлы от одного полёта."));
  }
  // The "interpolated" figure is `placed`, so it includes the fixed positions.
  emit_ppk_progress(emit, "done", 100.0f,
                    "Готово! " + std::to_string(solutions.size()) + " позиций камеры (" +
                        std::to_string(count_quality(solutions, SolutionQuality::Fix)) + " fix, " +
                        std::to_string(placed) + " интерполировано)");

  PpkResult result;
  result.camera_positions = build_camera_pos_entries(solutions);
  // The statistics read the built camera entries, so those must be made first.
  result.statistics = build_statistics(trajectory, result.camera_positions);
  result.base = base;
  return result;
}

}  // namespace kestrivon::commands
