/*
 * Checks, before processing, that the navigation files can serve the flight, and otherwise builds
 * a Russian message for the user. check_nav_coverage scans each file once into an optional summary
 * and writes one line per file for the message. It first requires ephemerides dated on the flight
 * day. Then it compares the rover's observations per constellation with the same summaries. Files
 * that cannot be scanned count as having nothing. system_display_name gives the names used in the
 * messages, and count_nav_system_records gives one system's total over all files.
 */
#include <kestrivon/processing/nav_coverage.hpp>

#include <optional>
#include <vector>

namespace kestrivon::processing {

namespace {

// The rover's records are counted over this many epochs.
constexpr std::uint32_t kRoverEpochs = 20;

// The file name of a path (its last component), or the whole path when it has none.
std::string display_name(const std::string& path) {
  std::string_view text = path;
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  const std::size_t slash = text.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return path;
  return std::string(name);
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  // Lines are joined with "\n" between them and none at the end; no lines give an empty string.
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i > 0 ? "\n" : "") + lines[i];
  return text;
}

std::string summary_line(const std::string& path, const std::optional<parsers::NavScanSummary>& summary) {
  if (!summary) return "  " + display_name(path) + " — не удалось прочитать эфемериды";
  const auto day = parsers::dominant_nav_day(*summary);
  std::string systems;
  for (const std::uint32_t letter : parsers::copy_systems(*summary)) {
    if (!systems.empty()) systems += ", ";
    systems += system_display_name(letter);
  }
  // With no dominant day in the summary, the date is left empty and the rest of the line is still
  // written.
  return "  " + display_name(path) + " — " + std::to_string(summary->total) + " эфемерид за " +
         (day ? parsers::format_date(*day) : std::string()) + ", созвездия: " + systems;
}

std::uint64_t system_records(const std::vector<std::optional<parsers::NavScanSummary>>& summaries, std::uint32_t letter) {
  std::uint64_t total = 0;
  for (const auto& summary : summaries) {
    // A file whose scan failed (nullopt) adds nothing to the total.
    if (summary) total += parsers::nav_system_count(*summary, letter);
  }
  return total;
}

}  // namespace

std::string_view system_display_name(std::uint32_t letter) {
  switch (letter) {
    case 'C': return "BeiDou";
    case 'E': return "Galileo";
    case 'G': return "GPS";
    case 'I': return "NavIC";
    case 'J': return "QZSS";
    case 'R': return "ГЛОНАСС";
    case 'S': return "SBAS";
    // Any letter outside these seven gets one shared "unknown system" name.
    default: return "неизвестная система";
  }
}

std::uint64_t count_nav_system_records(std::span<const std::string> nav_paths, std::uint32_t letter) {
  std::vector<std::optional<parsers::NavScanSummary>> summaries;
  for (const std::string& path : nav_paths) summaries.push_back(parsers::scan_nav_file(path));
  return system_records(summaries, letter);
}

std::expected<void, std::string> check_nav_coverage(const std::filesystem::path& rover_path,
                                                    const parsers::CalendarDate& flight_day,
                                                    std::span<const std::string> nav_paths,
                                                    std::span<const std::string> nav_names) {
  // The summaries of step one serve the constellation test too: the files are the same.
  std::vector<std::optional<parsers::NavScanSummary>> summaries;
  std::vector<std::string> lines;
  std::uint64_t flight_day_records = 0;
  for (std::size_t i = 0; i < nav_paths.size(); ++i) {
    const std::string& path = nav_paths[i];
    summaries.push_back(parsers::scan_nav_file(path));
    // nav_names may be shorter than nav_paths; where it has no entry for a file, the path itself
    // is shown.
    lines.push_back(summary_line(i < nav_names.size() ? nav_names[i] : path, summaries.back()));
    if (summaries.back()) flight_day_records += parsers::nav_day_count(*summaries.back(), flight_day);
  }
  // This check runs before the rover file is read, so a run with no flight-day ephemerides fails
  // here whatever the rover holds.
  if (flight_day_records == 0) {
    const std::string day = parsers::format_date(flight_day);
    return std::unexpected("В навигационных файлах нет эфемерид за день полёта\n\nДень полёта: " + day +
                           "\n\nЗагруженные NAV-файлы:\n" + joined(lines) +
                           "\n\nОбработка невозможна: без эфемерид на дату полёта RTKLIB не сможет вычислить орбиты "
                           "спутников. Загрузите навигационный файл за " + day + ".");
  }

  const parsers::ObsSystemCounts rover = parsers::count_obs_systems(rover_path, kRoverEpochs);
  // The counts are summed in 128 bits so the total cannot overflow, and the same width is used for
  // 10·count below.
  unsigned __int128 rover_records = 0;
  for (const auto& entry : rover) rover_records += entry.count;
  std::vector<std::string> missing;
  for (const auto& entry : rover) {
    // A system counts as noticeable when it holds at least a tenth of the rover's records. With G
    // 80, R 15 and E 5 (total 100), R gives 150 ≥ 100 and is checked, while E gives 50 and is
    // ignored even with no ephemerides.
    const bool noticeable = 10 * static_cast<unsigned __int128>(entry.count) >= rover_records;
    if (noticeable && system_records(summaries, entry.letter) == 0) {
      missing.push_back("  " + std::string(system_display_name(entry.letter)) + " — ровер видит " +
                        std::to_string(entry.count) + " спутников, эфемерид нет");
    }
  }
  if (!missing.empty()) {
    return std::unexpected("В навигационных файлах не хватает созвездий\n\n" + joined(missing) +
                           "\n\nЗагруженные NAV-файлы:\n" + joined(lines) +
                           "\n\nRTKLIB не сможет вычислить орбиты этих спутников, и решение не будет получено. "
                           "Добавьте навигационный файл базовой станции — обычно он содержит все созвездия. Файлы "
                           "можно добавлять из разных папок кнопкой «Добавить ещё».");
  }
  return {};
}

}  // namespace kestrivon::processing
