/*
 * Turns the maps module's catalogue, installed maps, state and download progress into ordered JSON
 * objects with their keys in a fixed order. Each command that changes the maps folder calls the
 * matching maps function. On success it answers the full state rebuilt from `maps` afterwards, so
 * the front end always gets a fresh snapshot. On failure the maps text is passed on unchanged.
 * Cancelling answers null.
 */
#include "commands/maps.hpp"

namespace kestrivon::commands {

namespace {

// Copies the four numbers in their stored order into a JSON array; what each stands for is left to
// the maps module and the front end.
nlohmann::ordered_json bounds_json(const std::array<double, 4>& bounds) {
  return nlohmann::ordered_json::array({bounds[0], bounds[1], bounds[2], bounds[3]});
}

}  // namespace

nlohmann::ordered_json catalog_json(const maps::Catalog& catalog) {
  nlohmann::ordered_json regions = nlohmann::ordered_json::array();
  // Regions keep the catalogue's order.
  for (const maps::CatalogRegion& r : catalog.regions) {
    nlohmann::ordered_json region;
    region["id"] = r.id;
    region["name"] = r.name;
    region["district"] = r.district;
    region["file"] = r.file;
    region["size"] = r.size;
    region["sha256"] = r.sha256;
    region["bounds"] = bounds_json(r.bounds);
    regions.push_back(std::move(region));
  }
  nlohmann::ordered_json out;
  out["built"] = catalog.built;
  out["regions"] = std::move(regions);
  return out;
}

nlohmann::ordered_json installed_map_json(const maps::InstalledMap& map) {
  nlohmann::ordered_json out;
  out["id"] = map.id;
  out["size"] = map.size;
  out["bounds"] = bounds_json(map.bounds);
  out["max_zoom"] = map.max_zoom;
  return out;
}

nlohmann::ordered_json maps_state_json(const maps::MapsState& state) {
  nlohmann::ordered_json installed = nlohmann::ordered_json::array();
  // Each installed map has the same shape that installed_map_json gives on its own.
  for (const maps::InstalledMap& map : state.installed) installed.push_back(installed_map_json(map));
  nlohmann::ordered_json out;
  out["catalog"] = catalog_json(state.catalog);
  out["installed"] = std::move(installed);
  out["downloading"] = state.downloading;
  out["has_overview"] = state.has_overview;
  out["folder"] = state.folder;
  return out;
}

nlohmann::ordered_json maps_progress_json(const maps::MapsProgress& progress) {
  nlohmann::ordered_json out;
  out["id"] = progress.id;
  out["received"] = progress.received;
  out["total"] = progress.total;
  return out;
}

std::expected<nlohmann::ordered_json, std::string> maps_state(maps::Maps& maps) {
  // The state is rebuilt from `maps` on every call, so it reflects whatever the last command left.
  return maps_state_json(maps::build_maps_state(maps));
}

namespace {

// The new state after a command that succeeded; its failure text unchanged.
std::expected<nlohmann::ordered_json, std::string> state_after(maps::Maps& maps,
                                                               const std::expected<void, std::string>& done) {
  // The text is copied because `done` is a const reference; nothing is rebuilt on failure.
  if (!done) return std::unexpected(done.error());
  return maps_state(maps);
}

}  // namespace

std::expected<nlohmann::ordered_json, std::string> maps_download(maps::Maps& maps, const maps::MapServerSettings& settings,
                                                                 const std::string& id,
                                                                 const maps::ProgressEmitter& progress) {
  return state_after(maps, maps::maps_download(maps, settings, id, progress));
}

std::expected<nlohmann::ordered_json, std::string> maps_refresh_catalog(maps::Maps& maps,
                                                                        const maps::MapServerSettings& settings) {
  return state_after(maps, maps::maps_refresh_catalog(maps, settings));
}

std::expected<nlohmann::ordered_json, std::string> maps_import(maps::Maps& maps, const std::vector<std::string>& paths,
                                                               const maps::BlockingJobRunner& run_blocking) {
  return state_after(maps, maps::maps_import(maps, paths, run_blocking));
}

std::expected<nlohmann::ordered_json, std::string> maps_remove(maps::Maps& maps, const std::string& id) {
  return state_after(maps, maps::maps_remove(maps, id));
}

std::expected<nlohmann::ordered_json, std::string> maps_cancel(maps::Maps& maps, const std::string& id) {
  // Nothing from the cancel reaches the answer: the front end gets null and no new state.
  maps::maps_cancel(maps, id);
  return nullptr;
}

}  // namespace kestrivon::commands
