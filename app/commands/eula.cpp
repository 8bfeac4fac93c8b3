/*
 * Answers the agreement screen and the About dialog from the installed texts and an acceptance
 * record in the application data folder. eula_state hashes the agreement text and counts it
 * accepted only when a readable record holds that same digest, so any change to the text asks the
 * user again. eula_accept writes a fresh record with that digest, the time and the program
 * version, creating the record's folder first.
 */
#include "eula.hpp"

#include <kestrivon/app/eula.hpp>
#include <kestrivon/app/files.hpp>

namespace kestrivon::commands {

namespace {

// Whether the record at `path` is an acceptance of the agreement with this digest. Any fault of the
// record (missing, unreadable, not a regular file, too large, not UTF-8, malformed or nested too
// deep) simply means "not accepted".
bool accepted_for(const std::filesystem::path& path, const std::string& text_hash) {
  auto content = app::read_whole_file(path, app::max_acceptance_bytes);
  if (!content || !app::is_valid_utf8(*content)) return false;
  auto record = app::parse_acceptance(*content);
  return record && record->text_hash == text_hash;
}

}  // namespace

Answer eula_state(const std::optional<std::filesystem::path>& resource_dir,
                  const std::optional<std::filesystem::path>& app_data_dir) {
  std::string text = app::read_resource_text(resource_dir, app::eula_file);
  const auto path = app::acceptance_path(app_data_dir);
  // Without a known data folder there is no record to look for, so the answer is "not accepted";
  // the digest is of the very text sent back.
  const bool accepted = path && accepted_for(*path, app::eula_text_hash(text));
  nlohmann::ordered_json answer;
  answer["accepted"] = accepted;
  answer["text"] = std::move(text);
  return answer;
}

Answer eula_accept(const std::optional<std::filesystem::path>& resource_dir,
                   const std::optional<std::filesystem::path>& app_data_dir, std::chrono::system_clock::time_point now) {
  const std::string text = app::read_resource_text(resource_dir, app::eula_file);
  const auto path = app::acceptance_path(app_data_dir);
  // Unlike eula_state, accepting needs a place to write, so an unknown data folder is an error
  // here.
  if (!path) return std::unexpected(std::string("Не удалось определить каталог данных программы"));
  if (auto folder = app::create_folders(path->parent_path()); !folder) return std::unexpected(std::move(folder.error()));

  const app::Acceptance record{
      .text_hash = app::eula_text_hash(text),
      .accepted_at = app::rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(now)),
      .app_version = std::string(app::app_version),
  };
  if (auto written = app::write_whole_file(*path, app::acceptance_json(record)); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return nlohmann::ordered_json(nullptr);
}

Answer legal_notices(const std::optional<std::filesystem::path>& resource_dir) {
  nlohmann::ordered_json answer;
  answer["version"] = std::string(app::app_version);
  answer["third_party"] = app::read_resource_text(resource_dir, app::third_party_file);
  answer["rtklib_license"] = app::read_resource_text(resource_dir, app::rtklib_license_file);
  answer["eula"] = app::read_resource_text(resource_dir, app::eula_file);
  return answer;
}

}  // namespace kestrivon::commands
