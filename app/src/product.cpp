// The product build: the commands whose bodies exist, the map tile server and the maps state.
#include <kestrivon/app/startup.hpp>

#include "eula.hpp"
#include "files.hpp"
#include "maps.hpp"
#include "processing.hpp"
#include "run_ppk.hpp"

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

// A main-thread body of one JSON argument, read by `reader` under `key`.
template <class T, class Body>
Command main_thread_command(std::string name, std::string_view key, json::Read<T> (*reader)(const json::Value&),
                            Body body) {
  return {std::move(name), RunsOn::MainThread,
          [key = std::string(key), reader, body](CommandContext&, Arguments& arguments) -> CommandResult {
            auto value = arguments.get(key, reader);
            if (!value) return std::unexpected(std::move(value.error()));
            return body(*value);
          }};
}

// The PPK run as a task: events go out through the application handle, RTKLIB runs on the pool for
// blocking work.
CommandResult run_ppk_task(CommandContext& context, Arguments& arguments) {
  auto request = arguments.get("request", commands::read_ppk_request);
  if (!request) return std::unexpected(std::move(request.error()));
  desktop::AppHandle& app = context.app;
  TaskRuntime& runtime = context.runtime;
  const processing::EventEmitter emit = [&app](std::string_view event, const nlohmann::ordered_json& payload) {
    (void)app.emit(event, to_json_text(payload));
  };
  const commands::BlockingRunner blocking = [&runtime](std::function<processing::RtklibOutcome()> work) {
    return runtime.spawn_blocking(std::move(work));
  };
  return commands::run_ppk(emit, blocking, *request);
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
  table.push_back(main_thread_command("validate_file", "path", json::read_string,
                                      [](const std::string& path) { return commands::validate_file(path); }));
  table.push_back(main_thread_command("parse_mrk", "path", json::read_string,
                                      [](const std::string& path) { return commands::parse_mrk(path); }));
  table.push_back(main_thread_command("export_csv", "request", commands::read_export_request,
                                      [](const processing::ExportRequest& request) { return commands::export_csv(request); }));
  table.push_back({"run_ppk", RunsOn::Task, run_ppk_task});
  table.push_back(maps_command("maps_state", [](maps::Maps& maps) { return commands::maps_state(maps); }));
  return table;
}

ProgramParts product_parts() { return ProgramParts{product_commands(), serve_tile, register_maps}; }

}  // namespace kestrivon::app
