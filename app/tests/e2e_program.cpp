// The program with extra commands and a test tile server, for the end-to-end tests of the spine:
// they drive the dispatcher, events and the `pmt` scheme before (and besides) the product's bodies.
#include <kestrivon/app/startup.hpp>

#include <charconv>

using namespace kestrivon;

namespace {

app::CommandTable test_commands() {
  app::CommandTable table = app::product_commands();
  table.push_back({"test_echo", app::RunsOn::MainThread, [](app::CommandContext&, app::Arguments& args) -> app::CommandResult {
                     auto text = args.get("text", json::read_string);
                     if (!text) return std::unexpected(text.error());
                     return nlohmann::ordered_json{{"text", *text}};
                   }});
  table.push_back({"test_task_echo", app::RunsOn::Task, [](app::CommandContext&, app::Arguments& args) -> app::CommandResult {
                     auto text = args.get("text", json::read_string);
                     if (!text) return std::unexpected(text.error());
                     return nlohmann::ordered_json{{"text", *text}};
                   }});
  // Emits `count` events named `event` from a worker thread, numbered from 0.
  table.push_back({"test_emit", app::RunsOn::Task, [](app::CommandContext& context, app::Arguments& args) -> app::CommandResult {
                     auto event = args.get("event", json::read_string);
                     if (!event) return std::unexpected(event.error());
                     auto count = args.get("count", json::read_u64);
                     if (!count) return std::unexpected(count.error());
                     for (std::uint64_t i = 0; i < *count; ++i) {
                       (void)context.app.emit(*event, nlohmann::ordered_json{{"n", i}}.dump());
                     }
                     return nullptr;
                   }});
  table.push_back({"test_fail", app::RunsOn::MainThread, [](app::CommandContext&, app::Arguments&) -> app::CommandResult {
                     return std::unexpected(std::string("Ошибка команды"));
                   }});
  return table;
}

// Answers /status/<code> with that status and the path as body.
desktop::SchemeResponse test_tiles(desktop::AppHandle&, const desktop::SchemeRequest& request) {
  desktop::SchemeResponse response;
  response.headers = {{"Access-Control-Allow-Origin", "*"}, {"Content-Type", "text/plain"}};
  response.body = request.path;
  constexpr std::string_view prefix = "/status/";
  if (request.path.starts_with(prefix)) {
    int status = 200;
    std::from_chars(request.path.data() + prefix.size(), request.path.data() + request.path.size(), status);
    response.status = status;
    response.reason = status == 200 ? "OK" : "Test";
  }
  return response;
}

}  // namespace

int main(int argc, char** argv) {
  app::ProgramParts parts = app::product_parts();
  parts.commands = test_commands();
  parts.tile_handler = test_tiles;
  app::run(argc, argv, std::move(parts));
}
