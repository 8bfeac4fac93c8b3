/*
 * Checks region ids, names a region's partial (.part) and installed (.pmtiles) files in the maps
 * folder, and keeps one claim per region, so that a region is never downloaded while it is being
 * installed or removed, or downloaded twice. RegionClaim::take looks in both `maps.downloads` and
 * `maps.installing` under `downloads_mutex` and records the id there. The claim's destructor takes
 * the same lock and erases the id from the set it was put in.
 */
#include <kestrivon/maps/region_files.hpp>

namespace kestrivon::maps {

// An id is refused when it is empty, "." or "..", or when it holds '/' or a NUL byte; nullopt
// means it can stand as a file name in the maps folder.
std::optional<std::string> unsafe_region_id_text(std::string_view id) {
  const bool plain = !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
                     id.find('\0') == std::string_view::npos;
  if (plain) return std::nullopt;
  return "Недопустимое имя карты: «" + std::string(id) + "».";
}

std::filesystem::path partial_path(const std::filesystem::path& maps_dir, std::string_view id) {
  return maps_dir / (std::string(id) + ".part");
}

std::filesystem::path installed_path(const std::filesystem::path& maps_dir, std::string_view id) {
  return maps_dir / (std::string(id) + ".pmtiles");
}

std::expected<RegionClaim, std::string> RegionClaim::take(Maps& maps, std::string id, Work work) {
  CancelFlag flag;
  // Only a download gets a cancel flag, and it is stored with the id in `downloads`; install and
  // removal claims carry an empty flag.
  if (work == Work::Download) flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(maps.downloads_mutex);
  if (maps.downloads.contains(id)) {
    if (work == Work::Download) return std::unexpected(std::string("Эта карта уже скачивается."));
    return std::unexpected("Карта «" + id + "» сейчас скачивается. Остановите скачивание и повторите.");
  }
  if (maps.installing.contains(id)) {
    return std::unexpected("Карта «" + id + "» сейчас ставится или удаляется. Дождитесь окончания и повторите.");
  }
  if (work == Work::Download) maps.downloads.emplace(id, flag);
  else maps.installing.insert(id);
  return RegionClaim(&maps, std::move(id), work, std::move(flag));
}

RegionClaim::RegionClaim(RegionClaim&& other) noexcept
    : maps_(std::exchange(other.maps_, nullptr)), id_(std::move(other.id_)), work_(other.work_),
      flag_(std::move(other.flag_)) {}

// A moved-from claim has a null `maps_`, so each id is released once, by the claim that last held
// it.
RegionClaim::~RegionClaim() {
  if (maps_ == nullptr) return;
  std::lock_guard lock(maps_->downloads_mutex);
  if (work_ == Work::Download) maps_->downloads.erase(id_);
  else maps_->installing.erase(id_);
}

}  // namespace kestrivon::maps
