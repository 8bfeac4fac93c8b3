#include <kestrivon/maps/display.hpp>
#include <kestrivon/maps/maps.hpp>
#include <kestrivon/files/new_file.hpp>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace kestrivon::maps {

namespace {

// The temporary folder is shared between users: our folder there must be a real directory of our
// own, readable by us alone. A link or another user's folder in its place is never used.
bool claim_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return false;
  return true;
}

}  // namespace

std::filesystem::path choose_maps_dir(const std::optional<std::filesystem::path>& app_data_dir) {
  if (app_data_dir) return *app_data_dir / "maps";
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  const std::filesystem::path shared = temp / "kestrivon-ppk";
  if (claim_private_folder(shared)) return shared / "maps";
  // Someone else holds that name: a fresh folder of our own, made owner-only.
  auto private_folder = files::create_new_folder([&] { return temp / ("kestrivon-ppk-" + files::random_name_part()); }, 0700);
  // Not even that could be made: the folder stays missing, and so unusable.
  if (!private_folder) return temp / ("kestrivon-ppk-" + files::random_name_part()) / "maps";
  return *private_folder / "maps";
}

std::unique_ptr<Maps> init_maps(const std::optional<std::filesystem::path>& resource_dir,
                                const std::optional<std::filesystem::path>& app_data_dir) {
  std::optional<std::filesystem::path> overview;
  if (resource_dir) overview = *resource_dir / "maps" / "overview.pmtiles";
  std::filesystem::path maps_dir = choose_maps_dir(app_data_dir);
  std::error_code ignored;
  std::filesystem::create_directories(maps_dir, ignored);
  return std::make_unique<Maps>(overview, std::move(maps_dir));
}

MapsState build_maps_state(Maps& maps) {
  MapsState state;
  state.catalog = load_catalog(maps.store.maps_dir());
  state.installed = map_store_list(maps.store);
  std::lock_guard lock(maps.downloads_mutex);
  state.downloading.reserve(maps.downloads.size());
  for (const auto& entry : maps.downloads) state.downloading.push_back(entry.first);
  state.folder = path_display(maps.store.maps_dir());
  state.has_overview = maps.store.has_overview();
  return state;
}

}  // namespace kestrivon::maps
