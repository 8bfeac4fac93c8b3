#pragma once
// Maps commands: answers in the JSON form the front end reads.
#include <kestrivon/maps/maps.hpp>

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

namespace kestrivon::commands {

nlohmann::ordered_json catalog_json(const maps::Catalog& catalog);
nlohmann::ordered_json installed_map_json(const maps::InstalledMap& map);
nlohmann::ordered_json maps_state_json(const maps::MapsState& state);

// `maps_state`: the catalogue, the installed maps, the running downloads, the overview and the folder.
std::expected<nlohmann::ordered_json, std::string> maps_state(maps::Maps& maps);

}  // namespace kestrivon::commands
