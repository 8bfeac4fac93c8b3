// The product build: the command table, the map tile server and the maps state.
#include <kestrivon/app/startup.hpp>

#include "eula.hpp"
#include "files.hpp"
#include "maps.hpp"
#include "processing.hpp"
#include "run_ppk.hpp"

#include <kestrivon/maps/maps.hpp>
#include <kestrivon/maps/network.hpp>
#include <kestrivon/maps/tile_scheme.hpp>
#include <kestrivon/processing/engine_process.hpp>
#include <kestrivon/processing/rtklib_driver.hpp>
#include <kestrivon/processing/work_folder.hpp>

namespace kestrivon::app {

namespace {

// A body that needs the registered maps state; it reads its own JSON arguments after the state.
template <class Body>
Command maps_command(std::string name, RunsOn runs_on, Body body) {
  return {name, runs_on, [name, body](CommandContext& context, Arguments& arguments) -> CommandResult {
            const auto maps = context.app.state<maps::Maps>();
            if (!maps) return std::unexpected(state_not_registered_text("maps", name));
            return body(context, *maps, arguments);
          }};
}

// The map server this program talks to: a test build registers its own, the product has none
// registered and uses the one built in.
maps::MapServerSettings map_server(const desktop::AppHandle& app) {
  if (const auto settings = app.state<maps::MapServerSettings>()) return *settings;
  return maps::builtin_server_settings();
}

CommandResult maps_state_body(CommandContext&, maps::Maps& maps, Arguments&) { return commands::maps_state(maps); }

CommandResult maps_remove_body(CommandContext&, maps::Maps& maps, Arguments& arguments) {
  auto id = arguments.get("id", json::read_string);
  if (!id) return std::unexpected(std::move(id.error()));
  return commands::maps_remove(maps, *id);
}

CommandResult maps_cancel_body(CommandContext&, maps::Maps& maps, Arguments& arguments) {
  auto id = arguments.get("id", json::read_string);
  if (!id) return std::unexpected(std::move(id.error()));
  return commands::maps_cancel(maps, *id);
}

// Each file's copying runs as one job on the pool for blocking work while the task waits.
CommandResult maps_import_body(CommandContext& context, maps::Maps& maps, Arguments& arguments) {
  auto paths = arguments.get("paths", json::read_string_list);
  if (!paths) return std::unexpected(std::move(paths.error()));
  TaskRuntime& runtime = context.runtime;
  const maps::BlockingJobRunner run_blocking =
      [&runtime](std::function<maps::ImportJobResult()> job) -> std::expected<maps::ImportJobResult, std::string> {
    auto done = runtime.spawn_blocking(std::move(job));
    try {
      return done.get();
    } catch (const std::exception& e) {
      return std::unexpected("Копирование карты прервалось: " + std::string(e.what()));
    } catch (...) {
      return std::unexpected(std::string("Копирование карты прервалось."));
    }
  };
  return commands::maps_import(maps, *paths, run_blocking);
}

CommandResult maps_refresh_catalog_body(CommandContext& context, maps::Maps& maps, Arguments&) {
  return commands::maps_refresh_catalog(maps, map_server(context.app));
}

// A download is listed and stoppable from the moment it is called (its claim is taken here, on the
// main thread, before `maps_cancel` can be called next), and its transfer runs on a thread of its own,
// never on a worker that another command waits for. It reaches the page's `maps:progress`
// listeners through the application handle.
std::expected<Continuation, std::string> maps_download_start(CommandContext& context, Arguments& arguments) {
  auto id = arguments.get("id", json::read_string);
  if (!id) return std::unexpected(std::move(id.error()));
  desktop::AppHandle& app = context.app;
  const auto maps = app.state<maps::Maps>();
  if (!maps) return std::unexpected(state_not_registered_text("maps", "maps_download"));
  auto claim = maps::claim_download(*maps, *id);
  if (!claim) return std::unexpected(std::move(claim.error()));
  auto held = std::make_shared<maps::RegionClaim>(std::move(*claim));
  return [&app, maps, held, settings = map_server(app)]() mutable -> CommandResult {
    const maps::ProgressEmitter progress = [&app](const maps::MapsProgress& p) {
      (void)app.emit("maps:progress", to_json_text(commands::maps_progress_json(p)));
    };
    auto done = maps::run_download(*maps, settings, *held, progress);
    // The id leaves `downloading` before the new state is read.
    held.reset();
    if (!done) return std::unexpected(std::move(done.error()));
    return commands::maps_state(*maps);
  };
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

// A task body of one JSON argument, read by `reader` under `key`.
template <class T, class Body>
Command task_command(std::string name, std::string_view key, json::Read<T> (*reader)(const json::Value&), Body body) {
  return {std::move(name), RunsOn::Task,
          [key = std::string(key), reader, body](CommandContext&, Arguments& arguments) -> CommandResult {
            auto value = arguments.get(key, reader);
            if (!value) return std::unexpected(std::move(value.error()));
            return body(*value);
          }};
}

// The PPK run as a task: events go out through the application handle, RTKLIB runs on the pool for
// blocking work. The result is answered as text written straight from it (one entry per photo).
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
  auto result = commands::run_ppk(emit, blocking, *request);
  if (!result) return std::unexpected(std::move(result.error()));
  return JsonText{processing::to_json_text(*result)};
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
  // Tasks: each reads or writes a file of the user's, which may be large or on a slow share, and the
  // window must not wait for it (an observation file is read to its end for the UTF-8 check, a
  // camera-event file of 64 MB takes seconds to parse).
  table.push_back(task_command("validate_file", "path", json::read_string,
                               [](const std::string& path) { return commands::validate_file(path); }));
  table.push_back(task_command("parse_mrk", "path", json::read_string,
                               [](const std::string& path) { return commands::parse_mrk(path); }));
  table.push_back(task_command("export_csv", "request", commands::read_export_request,
                               [](const processing::ExportRequest& request) { return commands::export_csv(request); }));
  table.push_back({"run_ppk", RunsOn::Task, run_ppk_task});
  table.push_back(maps_command("maps_state", RunsOn::MainThread, maps_state_body));
  table.push_back(maps_command("maps_remove", RunsOn::MainThread, maps_remove_body));
  table.push_back(maps_command("maps_cancel", RunsOn::MainThread, maps_cancel_body));
  table.push_back(maps_command("maps_import", RunsOn::Task, maps_import_body));
  table.push_back({"maps_download", RunsOn::OwnThread, {}, maps_download_start});
  table.push_back(maps_command("maps_refresh_catalog", RunsOn::Task, maps_refresh_catalog_body));
  return table;
}

// At start: the engine program of this installation is held open (an update may replace the files
// on disk before the program restarts), and the work folders of runs that died with their program
// are removed. At exit: the runs under way end with the program.
void prepare_processing() {
  (void)processing::open_engine_program();
  (void)processing::remove_stale_work_dirs();
}

ProgramParts product_parts() {
  return ProgramParts{product_commands(), serve_tile, register_maps, prepare_processing, processing::end_rtklib_runs};
}

}  // namespace kestrivon::app
