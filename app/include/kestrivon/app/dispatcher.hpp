#pragma once
// The command dispatcher: matches a call's name against the command table, reads its arguments
// with the framework's error texts, runs the body on the main thread or as a task, and answers.
#include <kestrivon/app/task_runtime.hpp>
#include <kestrivon/desktop/app_handle.hpp>
#include <kestrivon/desktop/ipc.hpp>
#include <kestrivon/json/read.hpp>

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrivon::app {

// JSON text a body has already written (a large answer skips the JSON tree).
struct JsonText {
  std::string text;
};

// A command body's answer: the JSON value or its text, or one error text.
using CommandResult = std::expected<std::variant<nlohmann::ordered_json, JsonText>, std::string>;

// What the framework supplies to a command besides its JSON arguments.
struct CommandContext {
  desktop::AppHandle& app;
  TaskRuntime& runtime;
};

// The JSON arguments of one call, read key by key.
class Arguments {
 public:
  Arguments(std::string command, desktop::CallArguments arguments);

  // The value under `key` read by `reader`, or the invalid-args text for that key.
  template <class T>
  std::expected<T, std::string> get(std::string_view key, json::Read<T> (*reader)(const json::Value&)) {
    auto value = lookup(key);
    if (!value) return std::unexpected(std::move(value.error()));
    auto read = reader(**value);
    if (!read) return std::unexpected(invalid_args(key, read.error()));
    return std::move(*read);
  }

  std::string invalid_args(std::string_view key, std::string_view message) const;

 private:
  std::expected<const json::Value*, std::string> lookup(std::string_view key);
  std::string command_;
  desktop::CallArguments raw_;
  std::optional<std::expected<json::Value, std::string>> parsed_;
};

// MainThread: the body runs and answers inside the dispatcher. Task: on a worker of the runtime.
// OwnThread: `start` runs inside the dispatcher (memory only: it reads the arguments and claims
// what must be claimed the moment the command is called) and gives the rest of the work, which
// runs on a thread of its own and is answered from there; a failure of `start` is answered at once.
enum class RunsOn { MainThread, Task, OwnThread };

// The work of an OwnThread command after its start.
using Continuation = std::function<CommandResult()>;

struct Command {
  std::string name;
  RunsOn runs_on;
  // Reads the arguments and runs the body (MainThread and Task).
  std::function<CommandResult(CommandContext&, Arguments&)> body;
  // OwnThread only.
  std::function<std::expected<Continuation, std::string>(CommandContext&, Arguments&)> start = {};
};

using CommandTable = std::vector<Command>;

// The program's commands.
CommandTable product_commands();

// Answers a call from the table; false for a name that is not in it (the framework answers then).
bool invoke_handler(const CommandTable& table, CommandContext& context, desktop::CommandCall& call);

// The answer of a call whose body failed in a way it did not foresee (it threw).
inline constexpr std::string_view internal_error_text = "Внутренняя ошибка обработки. Перезапустите приложение.";

// The text a command with state gets when that state is not registered.
std::string state_not_registered_text(std::string_view state, std::string_view command);

// Compact JSON of an answer; texts that are not valid UTF-8 are written with U+FFFD.
std::string to_json_text(const nlohmann::ordered_json& value);

}  // namespace kestrivon::app
