#pragma once
// Maps commands: answers in the JSON form the front end reads.
#include <kestrivon/maps/download.hpp>
#include <kestrivon/maps/management.hpp>
#include <kestrivon/maps/maps.hpp>

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

namespace kestrivon::commands {

nlohmann::ordered_json catalog_json(const maps::Catalog& catalog);
nlohmann::ordered_json installed_map_json(const maps::InstalledMap& map);
nlohmann::ordered_json maps_state_json(const maps::MapsState& state);
// The payload of `maps:progress`: {"id", "received", "total"}.
nlohmann::ordered_json maps_progress_json(const maps::MapsProgress& progress);

// `maps_state`: the catalogue, the installed maps, the running downloads, the overview and the folder.
std::expected<nlohmann::ordered_json, std::string> maps_state(maps::Maps& maps);

// The maps commands that change the maps folder answer the new state, or one Russian text.
std::expected<nlohmann::ordered_json, std::string> maps_download(maps::Maps& maps, const maps::MapServerSettings& settings,
                                                                 const std::string& id,
                                                                 const maps::ProgressEmitter& progress);
std::expected<nlohmann::ordered_json, std::string> maps_refresh_catalog(maps::Maps& maps,
                                                                        const maps::MapServerSettings& settings);
std::expected<nlohmann::ordered_json, std::string> maps_import(maps::Maps& maps, const std::vector<std::string>& paths,
                                                               const maps::BlockingJobRunner& run_blocking);
std::expected<nlohmann::ordered_json, std::string> maps_remove(maps::Maps& maps, const std::string& id);
// Always null.
std::expected<nlohmann::ordered_json, std::string> maps_cancel(maps::Maps& maps, const std::string& id);

}  // namespace kestrivon::commands
