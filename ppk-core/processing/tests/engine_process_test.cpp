// The engine program and the processes the driver starts it in.
#include <kestrivon/parsers/test_support/temp_files.hpp>
#include <kestrivon/processing/engine_process.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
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

// The engine program run straight from this test with its own command line: its exit code.
int run_engine_directly(const std::vector<std::string>& arguments) {
  std::vector<std::string> words = {std::string(engine_program_name)};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, engine_program_path().c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
  const std::string short_record = folder.write("short.options", "kestrivon-opt-1").string();
  const std::string fifo = folder.fifo("fifo.options").string();
  const std::string out = (folder.path() / "solution.pos").string();
  const std::string trace = (folder.path() / "solution.trace").string();
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int exit_code;
  };
  const Case cases[] = {
      {"no arguments", {}, engine_exit::bad_invocation},
      {"no input", {"--parent", me, sound, out, trace}, engine_exit::bad_invocation},
      {"not a process id", {"--parent", "x", sound, out, trace, "rover.obs"}, engine_exit::parent_gone},
      {"another parent", {"--parent", std::to_string(::getppid()), sound, out, trace, "rover.obs"}, engine_exit::parent_gone},
      {"no options record", {"--parent", me, sound + ".gone", out, trace, "rover.obs"}, engine_exit::options_unreadable},
      {"short options record", {"--parent", me, short_record, out, trace, "rover.obs"}, engine_exit::options_unreadable},
      {"options from a FIFO", {"--parent", me, fifo, out, trace, "rover.obs"}, engine_exit::options_unreadable},
  };
  for (const Case& c : cases) EXPECT_EQ(run_engine_directly(c.arguments), c.exit_code) << c.name;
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
      {{true, 1, 0}, std::nullopt, "exited with code 1"},
      {{false, 0, SIGKILL}, std::nullopt, "ended by signal 9 (Killed)"},
      {{false, 0, SIGSEGV}, std::nullopt, "ended by signal 11 (Segmentation fault)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.end.postpos_status(), c.postpos_status) << c.description;
    EXPECT_EQ(c.end.description(), c.description);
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

TEST(EngineProcess, TheProgramsEndKillsEveryEngine) {
  TempFolder folder;
  const WaitingEngine forward(folder, "forward");
  const WaitingEngine backward(folder, "backward");
  auto a = EngineProcess::start(forward.arguments());
  auto b = EngineProcess::start(backward.arguments());
  ASSERT_TRUE(a && b);
  wait_until_engine_runs(a->pid());
  EXPECT_FALSE(engine_processes_stopped());
  stop_engine_processes();
  EXPECT_TRUE(engine_processes_stopped());
  EXPECT_EQ(a->wait().signal, SIGKILL);
  EXPECT_EQ(b->wait().signal, SIGKILL);
  const auto later = EngineProcess::start(forward.arguments());
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), "The program is ending: no RTKLIB engine is started");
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
