// The engine program and the processes the driver starts it in.
#include <kestrivon/parsers/test_support/temp_files.hpp>
#include <kestrivon/processing/engine_process.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The options record includes RTKLIB's header, whose macros (such as `lock`) come after every other header.
#include "../src/engine_options.hpp"

extern char** environ;

namespace kestrivon::processing {
namespace {

namespace fs = std::filesystem;
using parsers::test_support::TempFolder;

// The engine program run straight from this test with its own command line: its exit code, and what
// it wrote to its standard error when `errors` is given.
int run_engine_directly(const std::vector<std::string>& arguments, const fs::path& errors = {}) {
  std::vector<std::string> words = {std::string(engine_program_name)};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (!errors.empty()) ::posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, engine_program_path().c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A sound options record of this build whose bytes from `at` on are `bytes`: what another build would
// have written there.
fs::path record_written_elsewhere(const TempFolder& folder, const std::string& name, std::size_t at, const std::string& bytes) {
  const fs::path file = folder.path() / name;
  EXPECT_TRUE(write_engine_options(file, EngineOptions{}));
  std::string record = read_text(file);
  record.replace(at, bytes.size(), bytes);
  fs::remove(file);
  return folder.write(name, record);
}

std::set<std::string> descriptors_of(pid_t pid) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

std::string status_line(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return line.substr(key.size() + 1);
  }
  return {};
}

// An engine that waits: its options are sound and its trace is a FIFO that nobody reads, so RTKLIB's
// opening of the trace blocks.
struct WaitingEngine {
  explicit WaitingEngine(const TempFolder& folder, const std::string& name) {
    options = folder.path() / (name + ".options");
    EXPECT_TRUE(write_engine_options(options, EngineOptions{}));
    trace = folder.fifo(name + ".trace");
  }
  std::vector<std::string> arguments() const {
    return {options.string(), (options.parent_path() / "solution.pos").string(), trace.string(), "rover.obs"};
  }
  fs::path options, trace;
};

// Waits until the engine has left the program's image behind (it is listed under its own name then).
void wait_until_engine_runs(pid_t pid) {
  for (int i = 0; i < 20000; ++i) {
    if (status_line(pid, "Name").find("ppk-engine") != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "engine " << pid << " never started";
}

TEST(EngineProgram, RefusesWhatItCannotRun) {
  TempFolder folder;
  const std::string me = std::to_string(::getpid());
  const std::string sound = folder.path() / "sound.options";
  ASSERT_TRUE(write_engine_options(sound, EngineOptions{}));
  const std::string short_record = folder.write("short.options", "kestrivon-opt-2").string();
  const std::string fifo = folder.fifo("fifo.options").string();
  // The head: a 16-byte tag, then the writer's build id.
  std::string other_id(engine_build_id());
  other_id[0] = other_id[0] == 'a' ? 'b' : 'a';
  const std::string another_build = record_written_elsewhere(folder, "another-build.options", 16, other_id).string();
  const std::string earlier_release = record_written_elsewhere(folder, "earlier.options", 0, "kestrivon-opt-1").string();
  const std::string longer = folder.write("longer.options", read_text(sound) + "x").string();
  const std::string out = (folder.path() / "solution.pos").string();
  const std::string trace = (folder.path() / "solution.trace").string();
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int exit_code;
    std::string error;  // what the engine says, when it says something
  };
  const Case cases[] = {
      {"no arguments", {}, engine_exit::bad_invocation, "usage: kestrivon-ppk-engine --parent PID"},
      {"no input", {"--parent", me, sound, out, trace}, engine_exit::bad_invocation, ""},
      {"not a process id", {"--parent", "x", sound, out, trace, "rover.obs"}, engine_exit::parent_gone, ""},
      {"another parent", {"--parent", std::to_string(::getppid()), sound, out, trace, "rover.obs"}, engine_exit::parent_gone, ""},
      {"no options record", {"--parent", me, sound + ".gone", out, trace, "rover.obs"}, engine_exit::options_unreadable,
       "cannot open the options record: No such file or directory"},
      {"short options record", {"--parent", me, short_record, out, trace, "rover.obs"}, engine_exit::options_unreadable,
       "the file is not an options record"},
      {"longer options record", {"--parent", me, longer, out, trace, "rover.obs"}, engine_exit::options_unreadable,
       "the options record is not a file of"},
      {"options from a FIFO", {"--parent", me, fifo, out, trace, "rover.obs"}, engine_exit::options_unreadable,
       "not a regular file"},
      {"options of another build", {"--parent", me, another_build, out, trace, "rover.obs"}, engine_exit::another_build,
       "kestrivon-ppk-engine: the options record comes from another build of the program (build " + other_id +
           "; this engine is build " + std::string(engine_build_id()) + ")\n"},
      {"options of an earlier release", {"--parent", me, earlier_release, out, trace, "rover.obs"}, engine_exit::another_build,
       "another build of the program (an earlier release; this engine is build"},
  };
  for (const Case& c : cases) {
    const fs::path errors = folder.path() / "stderr.txt";
    EXPECT_EQ(run_engine_directly(c.arguments, errors), c.exit_code) << c.name;
    EXPECT_NE(read_text(errors).find(c.error), std::string::npos) << c.name << ": " << read_text(errors);
  }
  // None of them wrote anything.
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(trace));
}

TEST(EngineProcess, TellsHowItEnded) {
  struct Case {
    EngineEnd end;
    std::optional<int> postpos_status;
    std::string description;
  };
  const Case cases[] = {
      {{true, engine_exit::postpos_finished, 0}, 0, "exited with code 0"},
      {{true, engine_exit::postpos_aborted, 0}, 1, "exited with code 21"},
      {{true, engine_exit::postpos_error, 0}, -1, "exited with code 22"},
      {{true, engine_exit::options_unreadable, 0}, std::nullopt, "exited with code 24"},
      {{true, engine_exit::another_build, 0}, std::nullopt, "exited with code 26"},
      {{true, 1, 0}, std::nullopt, "exited with code 1"},
      {{false, 0, SIGKILL}, std::nullopt, "ended by signal 9 (Killed)"},
      {{false, 0, SIGSEGV}, std::nullopt, "ended by signal 11 (Segmentation fault)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.end.postpos_status(), c.postpos_status) << c.description;
    EXPECT_EQ(c.end.description(), c.description);
    EXPECT_EQ(c.end.another_build_text().has_value(), c.end.exited && c.end.code == engine_exit::another_build) << c.description;
  }

  auto refused = EngineProcess::start({"only-one-argument"});
  ASSERT_TRUE(refused) << refused.error();
  const EngineEnd end = refused->wait();
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, engine_exit::bad_invocation);
}

// The engine gets nothing of the program's: no descriptor beyond its standard three and the one it was
// started through, no blocked signal; killed, it ends by the signal.
TEST(EngineProcess, StartsCleanAndCanBeKilled) {
  TempFolder folder;
  const WaitingEngine waiting(folder, "forward");
  const int leaked = ::open("/dev/null", O_RDONLY);  // a descriptor of the program's, not close-on-exec
  sigset_t blocked, previous;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  auto engine = EngineProcess::start(waiting.arguments());
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(leaked);
  ASSERT_TRUE(engine) << engine.error();
  wait_until_engine_runs(engine->pid());
  // Once it has read its options and waits on its trace, only what it was given is open (a leaked
  // descriptor would stay).
  const std::set<std::string> given = {"0", "1", "2", "3"};
  for (int i = 0; i < 20000 && descriptors_of(engine->pid()) != given; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(descriptors_of(engine->pid()), given);
  EXPECT_EQ(status_line(engine->pid(), "SigBlk"), "\t0000000000000000");
  engine->kill();
  const EngineEnd end = engine->wait();
  EXPECT_FALSE(end.exited);
  EXPECT_EQ(end.signal, SIGKILL);
}

// An engine of another build, started as the driver starts it, refuses the program's record, and its
// end says so in a text for the run's failure.
TEST(EngineProcess, AnEngineOfAnotherBuildRefusesWithAText) {
  TempFolder folder;
  std::string other_id(engine_build_id());
  other_id.back() = other_id.back() == '0' ? '1' : '0';
  const fs::path record = record_written_elsewhere(folder, "forward.options", 16, other_id);
  auto engine = EngineProcess::start({record.string(), (folder.path() / "forward.pos").string(),
                                      (folder.path() / "forward.trace").string(), "rover.obs"});
  ASSERT_TRUE(engine) << engine.error();
  const EngineEnd end = engine->wait();
  EXPECT_EQ(end.code, engine_exit::another_build);
  ASSERT_TRUE(end.another_build_text());
  EXPECT_EQ(*end.another_build_text(), "The RTKLIB engine program " + engine_program_path().string() +
                                           " belongs to another build of Kestrivon PPK than the running program (an update "
                                           "did not finish). Restart the program; if this stays, install it again.");
  EXPECT_FALSE(fs::exists(folder.path() / "forward.trace"));
}

// The program's end is for good (no engine starts after it): it is shown in a process of its own, so
// that the other tests of this binary still start engines, in any order.
TEST(EngineProcess, TheProgramsEndKillsEveryEngine) {
  TempFolder folder;
  const WaitingEngine forward(folder, "forward");
  const WaitingEngine backward(folder, "backward");
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    // What the program saw, as one line: stopped before, the two ends' signals, stopped after, a later start.
    std::string seen;
    auto a = EngineProcess::start(forward.arguments());
    auto b = EngineProcess::start(backward.arguments());
    if (a && b) {
      wait_until_engine_runs(a->pid());
      seen += engine_processes_stopped() ? "stopped" : "running";
      stop_engine_processes();
      seen += " " + std::to_string(a->wait().signal) + " " + std::to_string(b->wait().signal);
      seen += engine_processes_stopped() ? " stopped" : " running";
      const auto later = EngineProcess::start(forward.arguments());
      seen += later ? std::string(" started") : " " + later.error();
    } else {
      seen = "not started: " + (a ? b.error() : a.error());
    }
    (void)!::write(report[1], seen.data(), seen.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string seen;
  char buffer[256];
  for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, static_cast<std::size_t>(got));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(seen, "running 9 9 stopped The program is ending: no RTKLIB engine is started");
  // This process's engines are not stopped by another's end.
  EXPECT_FALSE(engine_processes_stopped());
}

// A program that dies without ending its engines (killed, crashed) takes them with it.
TEST(EngineProcess, DiesWithTheProgram) {
  TempFolder folder;
  const WaitingEngine waiting(folder, "forward");
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t program = ::fork();
  if (program == 0) {
    auto engine = EngineProcess::start(waiting.arguments());
    const pid_t pid = engine ? engine->pid() : -1;
    if (engine) wait_until_engine_runs(pid);
    (void)!::write(report[1], &pid, sizeof pid);
    ::_exit(0);  // no destructor kills it
  }
  ::close(report[1]);
  pid_t engine = -1;
  ASSERT_EQ(::read(report[0], &engine, sizeof engine), static_cast<ssize_t>(sizeof engine));
  ::close(report[0]);
  ::waitpid(program, nullptr, 0);
  ASSERT_GT(engine, 0);
  // The engine, reparented, is killed and reaped; its id is then gone (waited for up to a minute on a
  // loaded machine, never a fixed time).
  bool gone = false;
  for (int i = 0; i < 60000 && !gone; ++i) {
    gone = ::kill(engine, 0) != 0 || status_line(engine, "State").find("Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace kestrivon::processing
