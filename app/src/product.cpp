// The product build: the commands whose bodies exist, the map tile server and the maps state.
#include <kestrivon/app/startup.hpp>

#include "eula.hpp"

namespace kestrivon::app {

namespace {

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
  return table;
}

ProgramParts product_parts() { return ProgramParts{product_commands(), {}, {}}; }

}  // namespace kestrivon::app
