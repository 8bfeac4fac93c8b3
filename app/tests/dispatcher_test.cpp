/*
 * Tests the command dispatcher by handing invoke_handler a CommandTable, a CommandContext built on
 * a FakeApp and a TaskRuntime, and a CommandCall whose Responder fulfils a promise the test then
 * waits on. Each table entry names a command, says where its body runs (main thread, task worker
 * or a thread of its own) and gives the body, which reads its arguments through Arguments::get and
 * returns a value, JSON text or an error text. The cases cover exact name matching, argument
 * errors, the thread each body runs on, bodies that throw, state registration, how answers are
 * written, and a Responder answering once.
 */
#include <kestrivon/app/dispatcher.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace kestrivon::app {
namespace {

// Emits nothing and has no folders or windows; the state lookup and manage it is used with later
// are inherited from desktop::AppHandle.
class FakeApp : public desktop::AppHandle {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string) override { return {}; }
  std::optional<std::filesystem::path> resource_dir() const override { return std::nullopt; }
  std::optional<std::filesystem::path> app_data_dir() const override { return std::nullopt; }
  desktop::Window* get_window(std::string_view) override { return nullptr; }
};

// Serves only as the type a state is registered under: maps_state answers an error until
// app.manage has been given a Maps.
struct Maps {};

class DispatcherTest : public ::testing::Test {
 protected:
  FakeApp app;
  // Two workers and two blocking threads; the own-thread test below holds both workers to show
  // such a command does not need one.
  TaskRuntime runtime{2, 2};
  CommandContext context{app, runtime};
  // Taken when the fixture is built on the test's thread, which is also the thread invoke_handler
  // is called from, so MainThread bodies are expected to report this id.
  std::thread::id main_thread = std::this_thread::get_id();
  // Atomic because Task bodies change it on a worker thread.
  std::atomic<int> body_runs{0};
  // Written by the body and read only after the answer's future is ready.
  std::thread::id body_thread;

  // A new table for each call; every entry is a name, where its body runs and the body.
  CommandTable table() {
    auto echo = [this](CommandContext&, Arguments& args) -> CommandResult {
      ++body_runs;
      body_thread = std::this_thread::get_id();
      // On a failed read the body returns the reader's reason; the answer texts in the cases below
      // carry the key and command name before it.
      auto path = args.get("path", json::read_string);
      if (!path) return std::unexpected(path.error());
      return nlohmann::ordered_json{{"path", *path}};
    };
    auto paths = [this](CommandContext&, Arguments& args) -> CommandResult {
      ++body_runs;
      body_thread = std::this_thread::get_id();
      auto list = args.get("paths", json::read_string_list);
      if (!list) return std::unexpected(list.error());
      return nlohmann::ordered_json(*list);
    };
    auto with_state = [this](CommandContext& c, Arguments&) -> CommandResult {
      // The state is checked before the run is counted, so an unregistered state leaves body_runs
      // untouched.
      if (!c.app.state<Maps>()) return std::unexpected(state_not_registered_text("maps", "maps_state"));
      ++body_runs;
      return nullptr;
    };
    return {{"validate_file", RunsOn::MainThread, echo},
            {"maps_import", RunsOn::Task, paths},
            {"maps_state", RunsOn::MainThread, with_state},
            {"eula_accept", RunsOn::MainThread, [](CommandContext&, Arguments&) -> CommandResult { return nullptr; }},
            {"run_ppk", RunsOn::Task, [](CommandContext&, Arguments&) -> CommandResult {
               return JsonText{R"({"camera_positions":[],"fix_rate":1.50, "name":"a\u00e9"})"};
             }}};
  }

  // Dispatches one call and waits for its answer; nullopt when the name is unknown.
  std::optional<desktop::Answer> call(const std::string& name, desktop::CallArguments arguments) {
    // Shared so the Responder's copy and the future both keep it alive whichever side finishes
    // first.
    auto promise = std::make_shared<std::promise<desktop::Answer>>();
    desktop::CommandCall c{name, std::move(arguments), "main",
                           desktop::Responder([promise](desktop::Answer a) { promise->set_value(std::move(a)); })};
    const CommandTable commands = table();
    // False means no command has that name; no answer is sent then, so nothing is waited for.
    if (!invoke_handler(commands, context, c)) return std::nullopt;
    auto future = promise->get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    return future.get();
  }
  std::optional<desktop::Answer> call(const std::string& name, const std::string& json) {
    return call(name, desktop::JsonArguments{json});
  }
};

// The answer is compared byte for byte with the text the body returned.
TEST_F(DispatcherTest, TextABodyWroteIsAnsweredAsItStands) {
  const auto answer = call("run_ppk", "{}");
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, R"({"camera_positions":[],"fix_rate":1.50, "name":"a\u00e9"})");
}

TEST_F(DispatcherTest, MatchesNamesExactly) {
  // Case, a trailing space, the empty name and an unlisted name all miss.
  for (const char* name : {"Validate_file", "validate_file ", "VALIDATE_FILE", "", "foo"}) {
    EXPECT_FALSE(call(name, "{}").has_value()) << name;
  }
  // The name goes in unchanged, so its trailing space leaves two spaces before "not found".
  EXPECT_EQ(desktop::command_not_found_text("validate_file "), "Command validate_file  not found");
  EXPECT_EQ(body_runs, 0);
}

// Each case fails while reading its key, from a wrong type, a missing key, a non-object, text that
// does not parse, arguments that could not be made JSON, a lone surrogate, nesting past 512 levels
// or a bytes payload; every answer starts with the key and the command name.
TEST_F(DispatcherTest, AnswersArgumentErrorsWithoutRunningTheBody) {
  struct Case {
    const char* command;
    desktop::CallArguments arguments;
    std::string answer;
  } cases[] = {
      {"validate_file", desktop::JsonArguments{R"({"path": 5})"},
       "invalid args `path` for command `validate_file`: invalid type: integer `5`, expected a string"},
      {"validate_file", desktop::JsonArguments{R"({})"},
       "invalid args `path` for command `validate_file`: command validate_file missing required key path"},
      {"validate_file", desktop::JsonArguments{R"(["a"])"},
       "invalid args `path` for command `validate_file`: command validate_file missing required key path"},
      {"validate_file", desktop::JsonArguments{R"("a")"},
       "invalid args `path` for command `validate_file`: command validate_file missing required key path"},
      // Arguments that do not read are answered with the reason, once, whatever made them so.
      {"validate_file", desktop::JsonArguments{"not json"},
       "invalid args `path` for command `validate_file`: invalid JSON at byte 2: [json.exception.parse_error.101] "
       "parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: 'no'"},
      {"validate_file", desktop::UnreadableArguments{"the arguments cannot be written as JSON: a function has no JSON form"},
       "invalid args `path` for command `validate_file`: the arguments cannot be written as JSON: a function has no "
       "JSON form"},
      {"maps_import", desktop::UnreadableArguments{"the arguments cannot be written as JSON: cyclic"},
       "invalid args `paths` for command `maps_import`: the arguments cannot be written as JSON: cyclic"},
      {"validate_file", desktop::JsonArguments{R"({"path": "\ud800"})"},
       "invalid args `path` for command `validate_file`: invalid JSON at byte 17: [json.exception.parse_error.101] "
       "parse error at line 1, column 17: syntax error while parsing value - invalid string: surrogate "
       "U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: '\"\\ud800\"'"},
      {"validate_file", desktop::JsonArguments{R"({"path": )" + std::string(600, '[') + std::string(600, ']') + "}"},
       "invalid args `path` for command `validate_file`: invalid JSON: array nested deeper than 512 levels"},
      {"maps_import", desktop::JsonArguments{"[1"},
       "invalid args `paths` for command `maps_import`: invalid JSON at byte 3: [json.exception.parse_error.101] "
       "parse error at line 1, column 3: syntax error while parsing array - unexpected end of input; expected ']'"},
      {"validate_file", desktop::JsonArguments{R"({"path": null})"},
       "invalid args `path` for command `validate_file`: invalid type: null, expected a string"},
      {"validate_file", desktop::BytesArguments{{1, 2, 3}},
       "invalid args `path` for command `validate_file`: command validate_file expected a value for key path but "
       "the IPC call used a bytes payload"},
      {"maps_import", desktop::JsonArguments{R"({"paths": "/tmp/a.pmtiles"})"},
       "invalid args `paths` for command `maps_import`: invalid type: string \"/tmp/a.pmtiles\", expected a sequence"},
  };
  // Reset for each case so one case's run cannot be counted against another.
  for (auto& c : cases) {
    body_runs = 0;
    auto answer = call(c.command, c.arguments);
    ASSERT_TRUE(answer.has_value());
    // The name is known, so an answer exists, and it must be an error.
    ASSERT_FALSE(answer->has_value()) << c.answer;
    EXPECT_EQ(answer->error(), c.answer);
  }
}

// The extra key is ignored, the answer is compact, the MainThread body runs on the test's thread
// and the Task body runs elsewhere.
TEST_F(DispatcherTest, RunsBodiesWhereTheTableSays) {
  auto answer = call("validate_file", R"({"path": "/tmp/x.obs", "extra": [1, 2]})");
  ASSERT_TRUE(answer && answer->has_value());
  EXPECT_EQ(**answer, R"({"path":"/tmp/x.obs"})");
  EXPECT_EQ(body_thread, main_thread);

  answer = call("maps_import", R"({"paths": ["a", "b"]})");
  ASSERT_TRUE(answer && answer->has_value());
  EXPECT_EQ(**answer, R"(["a","b"])");
  EXPECT_NE(body_thread, main_thread);

  answer = call("eula_accept", desktop::JsonArguments{"{}"});
  // A body returning nullptr is answered with the text null.
  EXPECT_EQ(**answer, "null");
}

// A body that throws, on the main thread or as a task, is answered once with the internal-error text
// and the program goes on.
TEST_F(DispatcherTest, ABodyThatThrowsIsAnsweredWithTheInternalErrorText) {
  // A standard exception, a thrown int that is no exception, and a failure on a worker: all three
  // must come back as internal_error_text.
  const CommandTable throwing = {
      {"parse_mrk", RunsOn::MainThread, [](CommandContext&, Arguments&) -> CommandResult { throw std::bad_alloc(); }},
      {"export_csv", RunsOn::MainThread, [](CommandContext&, Arguments&) -> CommandResult { throw 42; }},
      {"run_ppk", RunsOn::Task,
       [](CommandContext&, Arguments&) -> CommandResult { throw std::runtime_error("worker failed"); }},
  };
  for (const char* name : {"parse_mrk", "export_csv", "run_ppk"}) {
    std::atomic<int> answers{0};
    auto promise = std::make_shared<std::promise<desktop::Answer>>();
    desktop::CommandCall c{name, desktop::JsonArguments{"{}"}, "main",
                           desktop::Responder([promise, &answers](desktop::Answer a) {
                             // Counts every answer but sets the promise only for the first, so a
                             // second answer shows up as a count of 2 instead of a throw from
                             // set_value.
                             if (++answers == 1) promise->set_value(std::move(a));
                           })};
    ASSERT_TRUE(invoke_handler(throwing, context, c)) << name;
    auto future = promise->get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready) << name;
    EXPECT_EQ(future.get().error(), internal_error_text) << name;
    EXPECT_EQ(answers, 1) << name;
  }
}

// An own-thread command starts inside the dispatcher and goes on beside the workers: with every
// worker held, it still runs; its start's failure is answered at once, and a throw in either half once.
TEST_F(DispatcherTest, AnOwnThreadCommandStartsInTheDispatcherAndGoesOnBesideTheWorkers) {
  // Set by the start function and by its continuation, to tell where each half ran.
  std::thread::id start_thread, rest_thread;
  const CommandTable commands = {
      {"maps_download", RunsOn::OwnThread, {}, [&](CommandContext&, Arguments& args) -> std::expected<Continuation, std::string> {
         start_thread = std::this_thread::get_id();
         auto id = args.get("id", json::read_string);
         if (!id) return std::unexpected(id.error());
         if (*id == "start throws") throw std::runtime_error("start failed");
         // The continuation takes its own copy of the id, because it runs after the start function
         // has returned.
         return [&rest_thread, id = *id]() -> CommandResult {
           if (id == "rest throws") throw std::runtime_error("rest failed");
           rest_thread = std::this_thread::get_id();
           return nlohmann::ordered_json{{"id", id}};
         };
       }}};
  // Both workers wait until the test is done.
  std::promise<void> release;
  // Shared so each of the two tasks keeps a copy; both workers block until release is set.
  std::shared_future<void> released = release.get_future().share();
  // Both workers are occupied from here, so anything that still runs cannot be on a worker.
  for (int i = 0; i < 2; ++i) runtime.spawn([released] { released.wait(); });

  const auto dispatch = [&](const std::string& arguments) {
    auto promise = std::make_shared<std::promise<desktop::Answer>>();
    // Shared because the Responder may be called after this lambda has returned.
    auto answers = std::make_shared<std::atomic<int>>(0);
    desktop::CommandCall c{"maps_download", desktop::JsonArguments{arguments}, "main",
                           desktop::Responder([promise, answers](desktop::Answer a) {
                             if (++*answers == 1) promise->set_value(std::move(a));
                           })};
    EXPECT_TRUE(invoke_handler(commands, context, c));
    return promise->get_future();
  };
  auto missing = dispatch("{}");
  // A wait of zero seconds succeeds only if the answer was sent before invoke_handler returned.
  ASSERT_EQ(missing.wait_for(std::chrono::seconds(0)), std::future_status::ready);  // answered inside the dispatcher
  EXPECT_EQ(missing.get().error(), "invalid args `id` for command `maps_download`: command maps_download missing required key id");
  EXPECT_EQ(start_thread, main_thread);
  auto start_throws = dispatch(R"({"id": "start throws"})");
  ASSERT_EQ(start_throws.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(start_throws.get().error(), internal_error_text);

  auto answer = dispatch(R"({"id": "moscow"})");
  // Answered while both workers are still held, so the continuation ran on a thread of its own.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(answer.get().value(), R"({"id":"moscow"})");
  EXPECT_NE(rest_thread, main_thread);
  auto rest_throws = dispatch(R"({"id": "rest throws"})");
  ASSERT_EQ(rest_throws.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(rest_throws.get().error(), internal_error_text);
  // Lets both held workers finish; the runtime's destructor joins its workers and would otherwise
  // wait on them.
  release.set_value();
}

// Work handed to the runtime directly that throws ends neither its thread nor the program: the one
// worker goes on to the next task, and a thread of its own is joined as any other.
TEST(TaskRuntimeFailures, WorkThatThrowsEndsNeitherItsThreadNorTheProgram) {
  // One worker: the task at 301 can only run if that worker survived the two throws before it.
  TaskRuntime runtime(1, 1);
  runtime.spawn([] { throw std::runtime_error("task failed"); });
  runtime.spawn([] { throw 42; });
  runtime.spawn_thread([] { throw std::runtime_error("own thread failed"); });
  std::promise<void> task_ran;
  std::promise<void> thread_ran;
  // Waiting on these promises shows the work after each failure still ran.
  runtime.spawn([&] { task_ran.set_value(); });
  runtime.spawn_thread([&] { thread_ran.set_value(); });
  EXPECT_EQ(task_ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(thread_ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// Answers the state-not-registered text until a Maps is managed, then the body runs.
TEST_F(DispatcherTest, CommandsWithStateNeedItRegistered) {
  auto answer = call("maps_state", "{}");
  EXPECT_EQ(answer->error(), "state `maps` is not registered for command `maps_state`");
  app.manage(std::make_shared<Maps>());
  answer = call("maps_state", "{}");
  EXPECT_TRUE(answer->has_value());
}

TEST(DispatcherAnswers, AreCompactJsonInDeclaredOrderWithInvalidUtf8Replaced) {
  // ordered_json keeps the order of insertion; NaN is written as null and 1.0 keeps its ".0".
  nlohmann::ordered_json value{{"valid", true}, {"file_type", "MRK"}, {"size", 1.0}, {"nan", NAN}};
  EXPECT_EQ(to_json_text(value), R"({"valid":true,"file_type":"MRK","size":1.0,"nan":null})");
  // The invalid 0xFF byte becomes the three UTF-8 bytes of the replacement character U+FFFD.
  EXPECT_EQ(to_json_text(nlohmann::ordered_json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
}

TEST(ResponderTest, AnswersOnce) {
  // The second answer is dropped, so the count stays at 1.
  int answers = 0;
  desktop::Responder respond([&](desktop::Answer) { ++answers; });
  respond(desktop::Answer{"1"});
  respond(desktop::Answer{"2"});
  EXPECT_EQ(answers, 1);
}

}  // namespace
}  // namespace kestrivon::app
