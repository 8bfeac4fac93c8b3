#include <kestrivon/app/dispatcher.hpp>

namespace kestrivon::app {

Arguments::Arguments(std::string command, desktop::CallArguments arguments)
    : command_(std::move(command)), raw_(std::move(arguments)) {}

std::string Arguments::invalid_args(std::string_view key, std::string_view message) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(message);
}

std::expected<const json::Value*, std::string> Arguments::lookup(std::string_view key) {
  const std::string missing = invalid_args(key, "command " + command_ + " missing required key " + std::string(key));
  if (std::holds_alternative<desktop::BytesArguments>(raw_)) {
    return std::unexpected(invalid_args(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                                 " but the IPC call used a bytes payload"));
  }
  const auto* text = std::get_if<desktop::JsonArguments>(&raw_);
  if (text == nullptr) return std::unexpected(missing);
  if (!parsed_) parsed_ = json::parse(text->text);
  if (!*parsed_ || !(*parsed_)->is_object()) return std::unexpected(missing);
  const json::Value* value = (*parsed_)->find(key);
  if (value == nullptr) return std::unexpected(missing);
  return value;
}

std::string state_not_registered_text(std::string_view state, std::string_view command) {
  return "state `" + std::string(state) + "` is not registered for command `" + std::string(command) + "`";
}

std::string to_json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

desktop::Answer answer_of(const CommandResult& result) {
  if (!result) return std::unexpected(result.error());
  return to_json_text(*result);
}

}  // namespace

bool invoke_handler(const CommandTable& table, CommandContext& context, desktop::CommandCall& call) {
  const Command* command = nullptr;
  for (const Command& candidate : table) {
    if (candidate.name == call.command) {
      command = &candidate;
      break;
    }
  }
  if (command == nullptr) return false;

  if (command->runs_on == RunsOn::MainThread) {
    Arguments arguments(call.command, call.arguments);
    call.respond(answer_of(command->body(context, arguments)));
    return true;
  }
  context.runtime.spawn([command, context, name = call.command, raw = call.arguments, respond = call.respond]() mutable {
    Arguments arguments(name, std::move(raw));
    CommandResult result;
    try {
      result = command->body(context, arguments);
    } catch (const std::exception& e) {
      result = std::unexpected(std::string(e.what()));
    }
    respond(answer_of(result));
  });
  return true;
}

}  // namespace kestrivon::app
