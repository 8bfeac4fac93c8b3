#include <kestrivon/app/dispatcher.hpp>

#include <cstdio>
#include <exception>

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
  // Arguments the page could not write, or wrote as text that does not read (a lone surrogate, nesting
  // beyond the reader's limit), are answered with the reason; a value that is not an object has no keys.
  if (const auto* unreadable = std::get_if<desktop::UnreadableArguments>(&raw_)) {
    return std::unexpected(invalid_args(key, unreadable->reason));
  }
  const auto& text = std::get<desktop::JsonArguments>(raw_);
  if (!parsed_) parsed_ = json::parse(text.text);
  if (!*parsed_) return std::unexpected(invalid_args(key, parsed_->error()));
  if (!(*parsed_)->is_object()) return std::unexpected(missing);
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

desktop::Answer answer_of(CommandResult&& result) {
  if (!result) return std::unexpected(std::move(result.error()));
  if (auto* text = std::get_if<JsonText>(&*result)) return std::move(text->text);
  return to_json_text(std::get<nlohmann::ordered_json>(*result));
}

// Runs a part of a command; a failure it did not foresee (an exception) is answered with the
// internal-error text instead of ending the program, and its own words go to the standard error stream.
template <class Work>
auto guarded(const std::string& name, Work&& work) -> decltype(work()) {
  std::string what;
  try {
    return work();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  std::fprintf(stderr, "command %s failed: %s\n", name.c_str(), what.c_str());
  return std::unexpected(std::string(internal_error_text));
}

CommandResult run_body(const Command& command, CommandContext& context, Arguments& arguments) {
  return guarded(command.name, [&] { return command.body(context, arguments); });
}

// The answer of work done away from the dispatcher: a throw anywhere on the way, from reading the
// arguments to writing the answer's text, is answered with the internal-error text as well.
desktop::Answer answer_away(const std::string& name, const std::function<CommandResult()>& work) {
  return guarded(name, [&] { return answer_of(work()); });
}

// Starts the command inside the dispatcher and hands the rest to a thread of its own.
void start_on_own_thread(const Command& command, CommandContext& context, desktop::CommandCall& call) {
  Arguments arguments(call.command, call.arguments);
  auto started = guarded(command.name, [&] { return command.start(context, arguments); });
  if (!started) return call.respond(std::unexpected(std::move(started.error())));
  const auto respond = call.respond;
  try {
    context.runtime.spawn_thread([name = command.name, rest = std::move(*started), respond]() mutable {
      respond(answer_away(name, rest));
    });
  } catch (const std::exception& e) {
    // No thread: the work is dropped with what it claimed, and the call is still answered once.
    std::fprintf(stderr, "command %s failed: %s\n", command.name.c_str(), e.what());
    respond(std::unexpected(std::string(internal_error_text)));
  }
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

  if (command->runs_on == RunsOn::OwnThread) {
    start_on_own_thread(*command, context, call);
    return true;
  }
  if (command->runs_on == RunsOn::MainThread) {
    Arguments arguments(call.command, call.arguments);
    call.respond(answer_of(run_body(*command, context, arguments)));
    return true;
  }
  context.runtime.spawn([command, context, name = call.command, raw = call.arguments, respond = call.respond]() mutable {
    respond(answer_away(name, [&] {
      Arguments arguments(name, std::move(raw));
      return command->body(context, arguments);
    }));
  });
  return true;
}

}  // namespace kestrivon::app
