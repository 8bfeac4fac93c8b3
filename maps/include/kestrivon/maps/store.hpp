#pragma once
// The open map archives of the application: the overview archive installed with the program and the
// regional archives of the maps folder. Tile lookups run on many threads at once; the list of
// regional archives sits behind a reader-writer lock that is held only to copy or swap it.
#include <kestrivon/maps/pmtiles.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace kestrivon::maps {

// "overview" asks the overview archive only, "detail" the regional archives only.
enum class TileSource { Overview, Detail };

struct InstalledMap {
  std::string id;
  std::uint64_t size = 0;
  std::array<double, 4> bounds{};  // west, south, east, north
  std::uint8_t max_zoom = 0;
};

class MapStore {
 public:
  // Opens the overview archive when a path is given (any failure leaves the store without one) and
  // scans the maps folder once.
  MapStore(const std::optional<std::filesystem::path>& overview_path, std::filesystem::path maps_dir);
  MapStore(const MapStore&) = delete;
  MapStore& operator=(const MapStore&) = delete;

  const std::filesystem::path& maps_dir() const { return maps_dir_; }
  bool has_overview() const { return overview_archive_ != nullptr; }

 private:
  friend void map_store_rescan(MapStore& store);
  friend void map_store_close(MapStore& store, std::string_view id);
  friend std::vector<InstalledMap> map_store_list(const MapStore& store);
  friend TileLookup map_store_tile(const MapStore& store, TileSource source, std::uint8_t z, std::uint32_t x,
                                   std::uint32_t y);

  std::filesystem::path maps_dir_;
  SharedArchive overview_archive_;
  mutable std::shared_mutex archives_mutex_;
  std::vector<std::pair<std::string, SharedArchive>> archives_;  // sorted by id, ids distinct
};

inline MapStore map_store_new(const std::optional<std::filesystem::path>& overview_path,
                              std::filesystem::path maps_dir) {
  return MapStore(overview_path, std::move(maps_dir));
}

// Rebuilds the list from the maps folder: every "<id>.pmtiles" that opens, in byte order of the ids.
void map_store_rescan(MapStore& store);
// Removes the id's archive from the list; it closes once no lookup holds it any longer.
void map_store_close(MapStore& store, std::string_view id);
std::vector<InstalledMap> map_store_list(const MapStore& store);
TileLookup map_store_tile(const MapStore& store, TileSource source, std::uint8_t z, std::uint32_t x,
                          std::uint32_t y);

}  // namespace kestrivon::maps
