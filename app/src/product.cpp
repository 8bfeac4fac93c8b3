// The product build: the commands whose bodies exist, the map tile server and the maps state.
#include <kestrivon/app/startup.hpp>

#include "eula.hpp"
#include "maps.hpp"

#include <kestrivon/maps/maps.hpp>
#include <kestrivon/maps/tile_scheme.hpp>

namespace kestrivon::app {

namespace {

// A body that takes no JSON arguments and needs the registered maps state.
template <class Body>
Command maps_command(std::string name, Body body) {
  return {name, RunsOn::MainThread, [name, body](CommandContext& context, Arguments&) -> CommandResult {
            const auto maps = context.app.state<maps::Maps>();
            if (!maps) return std::unexpected(state_not_registered_text("maps", name));
            return body(*maps);
          }};
}

desktop::SchemeResponse serve_tile(desktop::AppHandle& app, const desktop::SchemeRequest& request) {
  const auto maps = app.state<maps::Maps>();
  if (!maps) return {500, "Internal Server Error", {{"Access-Control-Allow-Origin", "*"}}, {}};
  maps::TileResponse tile = maps::handle_tile_request(*maps, request.path);
  return {tile.status, std::move(tile.reason), std::move(tile.headers), std::string(tile.body.begin(), tile.body.end())};
}

void register_maps(desktop::AppHandle& app) {
  std::shared_ptr<maps::Maps> maps = maps::init_maps(app.resource_dir(), app.app_data_dir());
  app.manage(std::move(maps));
}

// A body that takes no JSON arguments and needs only the application handle.
template <class Body>
Command main_thread_command(std::string name, Body body) {
  return {std::move(name), RunsOn::MainThread,
          [body](CommandContext& context, Arguments&) -> CommandResult { return body(context.app); }};
}

}  // namespace

CommandTable product_commands() {
  CommandTable table;
  table.push_back(main_thread_command("eula_state", [](desktop::AppHandle& app) {
    return commands::eula_state(app.resource_dir(), app.app_data_dir());
  }));
  table.push_back(main_thread_command("eula_accept", [](desktop::AppHandle& app) {
    return commands::eula_accept(app.resource_dir(), app.app_data_dir());
  }));
  table.push_back(main_thread_command("legal_notices", [](desktop::AppHandle& app) {
    return commands::legal_notices(app.resource_dir());
  }));
  table.push_back(maps_command("maps_state", [](maps::Maps& maps) { return commands::maps_state(maps); }));
  return table;
}

ProgramParts product_parts() { return ProgramParts{product_commands(), serve_tile, register_maps}; }

}  // namespace kestrivon::app
