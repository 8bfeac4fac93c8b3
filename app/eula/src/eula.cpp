/*
 * Finds the installed agreement texts and the location of the acceptance record. The agreement
 * digest is plain SHA-256 of the text bytes as given.
 */
#include <kestrivon/app/eula.hpp>
#include <kestrivon/app/files.hpp>

namespace kestrivon::app {

std::string read_resource_text(const std::optional<std::filesystem::path>& resource_dir, std::string_view file_name) {
  if (resource_dir) {
    auto content = read_whole_file(*resource_dir / file_name, max_resource_text_bytes);
    // A missing folder, a read error, a file over the limit, a non-regular file or invalid UTF-8
    // all fall through to the same fallback message that names the file.
    if (content && is_valid_utf8(*content)) return std::move(*content);
  }
  return "Файл «" + std::string(file_name) + "» не найден в поставке. Это ошибка сборки — сообщите в поддержку.";
}

std::optional<std::filesystem::path> acceptance_path(const std::optional<std::filesystem::path>& app_data_dir) {
  if (!app_data_dir) return std::nullopt;
  return *app_data_dir / acceptance_file;
}

std::string eula_text_hash(std::string_view text) { return sha256_hex(text); }

}  // namespace kestrivon::app
