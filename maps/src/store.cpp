/*
 * Holds the archives opened from the maps folder, plus an optional overview archive, and answers
 * tile requests from them. A rescan opens every .pmtiles entry, sorts the archives by id and swaps
 * the new list in under `archives_mutex_`. Listing and tile lookup take the same mutex shared, and
 * close takes it exclusively. A tile lookup copies the shared archive pointers out of the lock, so
 * an archive that a rescan or close drops stays open until that lookup returns. An archive is only
 * asked for a tile when its zoom range and bounds overlap the tile's box.
 */
#include <kestrivon/maps/display.hpp>
#include <kestrivon/maps/store.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <numbers>
#include <system_error>

#include <dirent.h>

namespace kestrivon::maps {

namespace {

struct TileBox {
  double west, south, east, north;
};

// Web Mercator tile bounds in degrees. For example, z=1, x=0, y=0 gives n=2, west -180, east 0,
// north atan(sinh(pi)) ≈ 85.05 and south atan(sinh(0)) = 0. Taking z modulo 32 keeps the shift
// defined.
TileBox tile_box(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
  const double n = static_cast<double>(std::uint32_t{1} << (z % 32));
  constexpr double degrees_per_radian = 57.29577951308232;
  const auto latitude = [n](double row) {
    return std::atan(std::sinh(std::numbers::pi * (1.0 - 2.0 * row / n))) * degrees_per_radian;
  };
  return TileBox{
      .west = x / n * 360.0 - 180.0,
      .south = latitude(static_cast<double>(y) + 1.0),
      .east = (static_cast<double>(x) + 1.0) / n * 360.0 - 180.0,
      .north = latitude(static_cast<double>(y)),
  };
}

// The zoom range first, then a strict overlap: a box that only touches the bounds does not count.
bool qualifies(const PmtilesHeader& h, std::uint8_t z, const TileBox& box) {
  if (z < h.min_zoom || z > h.max_zoom) return false;
  return box.east > h.min_lon && box.west < h.max_lon && box.south < h.max_lat && box.north > h.min_lat;
}

// A name counts as text only when lossy_utf8 returns it unchanged.
bool is_valid_text(const std::string& bytes) { return lossy_utf8(bytes) == bytes; }

}  // namespace

MapStore::MapStore(const std::optional<std::filesystem::path>& overview_path, std::filesystem::path maps_dir)
    : maps_dir_(std::move(maps_dir)) {
  if (overview_path) {
    // An overview that fails to open is dropped without an error; `overview_archive_` then stays
    // empty and overview lookups find no tile.
    if (auto overview = pmtiles_open(*overview_path)) overview_archive_ = std::move(*overview);
  }
  map_store_rescan(*this);
}

void map_store_rescan(MapStore& store) {
  std::vector<std::pair<std::string, SharedArchive>> found;
  // readdir rather than directory_iterator: an entry that cannot be read ends the iterator, while
  // readdir goes on to the next entry. A folder that keeps failing is given up after a few tries.
  if (DIR* folder = ::opendir(store.maps_dir_.c_str())) {
    int failures_in_a_row = 0;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(folder);
      if (entry == nullptr) {
        // A null entry with errno still 0 is the end of the folder. More than 16 failures in a row
        // end the scan.
        if (errno == 0 || ++failures_in_a_row > 16) break;
        continue;
      }
      failures_in_a_row = 0;
      const std::filesystem::path path = store.maps_dir_ / entry->d_name;
      if (path.extension().native() != ".pmtiles") continue;
      // The id is the name without its extension, so "a.pmtiles" gives "a".
      std::string id = path.stem().native();
      if (!is_valid_text(id)) continue;
      // Folders, FIFOs and devices are refused by the reader without waiting.
      if (auto archive = pmtiles_open(path)) found.emplace_back(std::move(id), std::move(*archive));
    }
    ::closedir(folder);
  }
  // Lookups try archives in this order, so the archive whose id sorts first wins where several
  // hold a tile.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::unique_lock lock(store.archives_mutex_);
  store.archives_.swap(found);
  lock.unlock();
  // `found` now holds the replaced archives; they close here unless a lookup still holds them.
}

void map_store_close(MapStore& store, std::string_view id) {
  std::vector<std::pair<std::string, SharedArchive>> removed;
  {
    std::unique_lock lock(store.archives_mutex_);
    auto keep_end = std::stable_partition(store.archives_.begin(), store.archives_.end(),
                                          [id](const auto& pair) { return pair.first != id; });
    // The removed archives move into `removed`, which is destroyed only after the lock is
    // released, so their files close outside the lock.
    std::move(keep_end, store.archives_.end(), std::back_inserter(removed));
    store.archives_.erase(keep_end, store.archives_.end());
  }
}

std::vector<InstalledMap> map_store_list(const MapStore& store) {
  std::vector<InstalledMap> installed;
  std::shared_lock lock(store.archives_mutex_);
  installed.reserve(store.archives_.size());
  for (const auto& [id, archive] : store.archives_) {
    std::error_code ec;
    // A size that cannot be read is listed as 0 rather than failing the whole list.
    const std::uintmax_t size = std::filesystem::file_size(archive->path(), ec);
    const PmtilesHeader& h = archive->header();
    installed.push_back(InstalledMap{
        .id = id,
        .size = ec ? 0 : static_cast<std::uint64_t>(size),
        .bounds = {h.min_lon, h.min_lat, h.max_lon, h.max_lat},
        .max_zoom = h.max_zoom,
    });
  }
  return installed;
}

TileLookup map_store_tile(const MapStore& store, TileSource source, std::uint8_t z, std::uint32_t x,
                          std::uint32_t y) {
  const TileBox box = tile_box(z, x, y);
  if (source == TileSource::Overview) {
    if (store.overview_archive_ && qualifies(store.overview_archive_->header(), z, box)) {
      return pmtiles_get_tile(*store.overview_archive_, z, x, y);
    }
    return std::optional<Tile>{};
  }
  std::vector<SharedArchive> archives;
  {
    std::shared_lock lock(store.archives_mutex_);
    archives.reserve(store.archives_.size());
    for (const auto& pair : store.archives_) archives.push_back(pair.second);
  }
  for (const SharedArchive& archive : archives) {
    if (!qualifies(archive->header(), z, box)) continue;
    TileLookup lookup = pmtiles_get_tile(*archive, z, x, y);
    // A read error ends the search, and so does a found tile; an archive without the tile passes
    // the request on to the next one.
    if (!lookup || lookup->has_value()) return lookup;
  }
  return std::optional<Tile>{};
}

}  // namespace kestrivon::maps
