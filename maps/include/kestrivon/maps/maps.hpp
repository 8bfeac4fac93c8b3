#pragma once
// The application state of the offline maps: the map store and the table of running downloads,
// and the picture of both that the maps commands answer.
#include <kestrivon/maps/catalog.hpp>
#include <kestrivon/maps/store.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kestrivon::maps {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct Maps {
  Maps(const std::optional<std::filesystem::path>& overview_path, std::filesystem::path maps_dir)
      : store(map_store_new(overview_path, std::move(maps_dir))) {}

  MapStore store;
  // Region id to cancel flag; an id is present exactly while its download runs.
  std::mutex downloads_mutex;
  std::unordered_map<std::string, CancelFlag> downloads;
  // Ids whose files an import or a removal is changing (same mutex); never listed as downloading.
  std::unordered_set<std::string> installing;
};

// Builds the state once at start-up. The resource folder holds "maps/overview.pmtiles"; the maps
// folder is "maps" in the application data folder, or, without one, "kestrivon-ppk/maps" in the
// temporary folder. Never fails: an unusable folder only means that no archives are found.
std::unique_ptr<Maps> init_maps(const std::optional<std::filesystem::path>& resource_dir,
                                const std::optional<std::filesystem::path>& app_data_dir);

// The maps folder that init_maps chooses.
std::filesystem::path choose_maps_dir(const std::optional<std::filesystem::path>& app_data_dir);

struct MapsState {
  Catalog catalog;
  std::vector<InstalledMap> installed;
  std::vector<std::string> downloading;
  bool has_overview = false;
  std::string folder;  // display form of the maps folder
};

MapsState build_maps_state(Maps& maps);

}  // namespace kestrivon::maps
