// The product build: the commands whose bodies exist, the map tile server and the maps state.
#include <kestrivon/app/startup.hpp>

namespace kestrivon::app {

CommandTable product_commands() {
  CommandTable table;
  return table;
}

ProgramParts product_parts() { return ProgramParts{product_commands(), {}, {}}; }

}  // namespace kestrivon::app
