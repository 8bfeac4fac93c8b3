#include <kestrivon/processing/csv_export.hpp>
#include <kestrivon/processing/utf8.hpp>
#include <kestrivon/parsers/text.hpp>
#include <kestrivon/files/replace.hpp>


#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrivon::processing {

namespace {

constexpr std::string_view kHeader = ";Широта;Долгота;Высота;Горизонтальная точность;Вертикальная точность";
constexpr std::string_view kHeaderWithAttitude =
    ";Широта;Долгота;Высота;Yaw;Pitch;Roll;Горизонтальная точность;Вертикальная точность";

using parsers::os_error_text;
namespace fs = std::filesystem;

bool has_attitude(const CameraPosEntry& p) { return p.yaw || p.pitch || p.roll; }

std::string optional_decimals(const std::optional<double>& value, int decimals) {
  return value ? fixed_decimals(*value, decimals) : std::string();
}

// The file a path finally names: a link is followed to the file it points to (which may not exist
// yet), so that replacing the file keeps the link, as a save dialog means.
std::expected<fs::path, int> link_target(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (error || !fs::is_symlink(status)) return path;
    const fs::path target = fs::read_symlink(path, error);
    if (error) return std::unexpected(error.value());
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return std::unexpected(ELOOP);
}

// Writes all bytes into a temporary file beside the target and renames it over the target only when
// it is complete and on disk: an existing file is replaced whole or stays as it was (a full disk
// used to leave it cut short), and its folder is put on disk after the rename. The failure texts
// name the step that failed.
std::expected<void, std::string> write_file(const std::string& path, std::string_view bytes) {
  // A NUL inside the text would silently cut the path short and name another file.
  if (path.find('\0') != std::string::npos) return std::unexpected("Не удалось создать файл: " + os_error_text(EINVAL));
  auto target = link_target(fs::path(path));
  if (!target) return std::unexpected("Не удалось создать файл: " + os_error_text(target.error()));
  struct stat existing {};
  const bool exists = ::stat(target->c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) return std::unexpected("Не удалось создать файл: " + os_error_text(EISDIR));
  if (exists && !S_ISREG(existing.st_mode)) {
    const auto kind = parsers::file_kind_of(*target);
    return std::unexpected(parsers::not_regular_file_text("Файл", kind ? *kind : parsers::FileKind::Other, path));
  }

  // The name is short and does not grow with the target's: any name the folder takes for the target
  // leaves room for it.
  const fs::path folder = target->has_parent_path() ? target->parent_path() : fs::path(".");
  const auto replaced = files::replace_whole(
      *target, [&] { return folder / (".kestrivon-export-" + files::random_name_part() + ".tmp"); }, 0666, [&](int fd) {
        // The new file keeps the permissions of the one it replaces.
        if (exists) (void)::fchmod(fd, existing.st_mode & 07777);
        const auto written = files::write_all(fd, bytes);
        return written ? 0 : written.error();
      });
  if (!replaced) {
    const std::string step = replaced.error().step == files::ReplaceFailure::Step::Write ? "Ошибка записи: " : "Не удалось создать файл: ";
    return std::unexpected(step + os_error_text(replaced.error().error));
  }
  return {};
}

}  // namespace

json::Read<ExportRequest> read_export_request(const json::Value& value) {
  static constexpr std::string_view kFields[] = {"path", "positions"};
  auto members = json::read_record(value, "ExportRequest", kFields, kFields);
  if (!members) return std::unexpected(std::move(members.error()));
  ExportRequest request;
  auto path = json::read_string(*(*members)[0]);
  if (!path) return std::unexpected(std::move(path.error()));
  request.path = std::move(*path);
  const json::Value& positions = *(*members)[1];
  const json::Array* array = positions.as_array();
  if (array == nullptr) return std::unexpected(json::invalid_type(positions, "a sequence"));
  request.positions.reserve(array->size());
  for (const json::Value& element : *array) {
    auto entry = read_camera_pos_entry(element);
    if (!entry) return std::unexpected(std::move(entry.error()));
    request.positions.push_back(std::move(*entry));
  }
  return request;
}

std::string encode_cp1251(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_code_point(text, i);
    if (c <= 0x7F) bytes += static_cast<char>(c);
    else if (c >= 0x410 && c <= 0x44F) bytes += static_cast<char>(c - 0x350);
    else if (c == 0x401) bytes += static_cast<char>(0xA8);
    else if (c == 0x451) bytes += static_cast<char>(0xB8);
    else bytes += '?';
  }
  return bytes;
}

std::string fixed_decimals(double value, int decimals) {
  std::array<char, 512> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, decimals);
  return ec == std::errc{} ? std::string(buffer.data(), end) : std::string();
}

std::string positions_csv(std::span<const CameraPosEntry> positions) {
  bool attitude = false;
  for (const CameraPosEntry& p : positions) attitude = attitude || has_attitude(p);
  std::string bytes = encode_cp1251(attitude ? kHeaderWithAttitude : kHeader) + "\r\n";
  for (const CameraPosEntry& p : positions) {
    std::string line = p.filename + ";" + fixed_decimals(p.latitude, 14) + ";" + fixed_decimals(p.longitude, 14) + ";" +
                       fixed_decimals(p.height, 4);
    if (attitude) {
      line += ";" + optional_decimals(p.yaw, 1) + ";" + optional_decimals(p.pitch, 1) + ";" + optional_decimals(p.roll, 1);
    }
    line += ";" + fixed_decimals(std::sqrt(p.std_n * p.std_n + p.std_e * p.std_e), 3) + ";" + fixed_decimals(p.std_d, 3);
    bytes += encode_cp1251(line);
    bytes += "\r\n";
  }
  return bytes;
}

std::expected<std::string, std::string> export_positions_csv(const ExportRequest& request) {
  if (request.positions.empty()) return std::unexpected("Нет позиций для экспорта.");
  const std::string bytes = positions_csv(request.positions);
  if (auto written = write_file(request.path, bytes); !written) return std::unexpected(std::move(written.error()));
  return "Экспортировано " + std::to_string(request.positions.size()) + " позиций в " + request.path;
}

}  // namespace kestrivon::processing
