/*
 * Starts and tracks the RTKLIB engine processes. The engine program is opened once, by path, into
 * a descriptor held at 10 or above. Each start gives the child only that descriptor, as descriptor
 * 3, and executes it through /proc/self/fd/3. Every started child's id stays in a shared set under
 * a mutex until wait removes it. stop_engine_processes can therefore kill every live engine, and
 * after it no new engine starts. wait removes an id from the set before reaping it, so no signal
 * reaches an unrelated process that reused the id.
 */
#include <kestrivon/processing/engine_process.hpp>

#include <kestrivon/parsers/text.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed unchanged to posix_spawn, so the engine inherits the program's environment.
extern char** environ;

namespace kestrivon::processing {

namespace fs = std::filesystem;

namespace {

// The descriptor the engine program is started through, in the engine's own descriptor table.
constexpr int engine_descriptor = 3;
// Where the program keeps it: above the descriptors a child is given.
constexpr int held_descriptor_floor = 10;

struct EngineProgram {
  std::mutex mutex;
  // -1 until open_engine_program succeeds. Only that function sets it, and it stays held from then
  // on.
  int descriptor = -1;
};

EngineProgram& engine_program() {
  static EngineProgram instance;
  return instance;
}

// The processes started and not yet waited for: their ids cannot have been given to another process.
struct RunningEngines {
  std::mutex mutex;
  std::set<pid_t> running;
  // Set by stop_engine_processes and never cleared, so every start after it is refused.
  bool stopped = false;
};

RunningEngines& running_engines() {
  static RunningEngines instance;
  return instance;
}

std::string os_error(int code) { return parsers::os_error_text(code); }

// Opens the program on first use, then reads the descriptor under the same mutex that guards its
// setting.
std::expected<int, std::string> held_engine_descriptor() {
  if (auto opened = open_engine_program(); !opened) return std::unexpected(opened.error());
  EngineProgram& program = engine_program();
  std::lock_guard lock(program.mutex);
  return program.descriptor;
}

// The engine started through its held descriptor, with nothing else of the program's: no other
// descriptor, the default signal dispositions and no blocked signal (the pool's threads block them).
class SpawnSetup {
 public:
  // The file actions run in this order in the child: 0 and 1 are reopened on /dev/null, then held
  // is copied to 3, then every descriptor from 4 up is closed. Descriptor 2 is left as inherited.
  // The floor of 10 keeps held clear of 0 to 3, so none of these steps overwrites it before it is
  // copied.
  explicit SpawnSetup(int held) {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
    ok_ = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
          ::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0) == 0 &&
          ::posix_spawn_file_actions_adddup2(&actions_, held, engine_descriptor) == 0 &&
          ::posix_spawn_file_actions_addclosefrom_np(&actions_, engine_descriptor + 1) == 0;
    sigset_t none;
    sigset_t all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    ::sigdelset(&all, SIGKILL);
    ::sigdelset(&all, SIGSTOP);
    ok_ = ok_ && ::posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
          ::posix_spawnattr_setsigdefault(&attributes_, &all) == 0 &&
          ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  bool ok() const { return ok_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  // False when any one setup call failed. The destructor still destroys both objects, which were
  // initialised in every case.
  bool ok_ = false;
};

}  // namespace

fs::path engine_program_path() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  // If /proc/self/exe cannot be read, the result is the bare program name, relative to the working
  // directory.
  return (error ? fs::path() : self.parent_path()) / engine_program_name;
}

std::expected<void, std::string> open_engine_program() {
  EngineProgram& program = engine_program();
  std::lock_guard lock(program.mutex);
  // Later calls return at once with the descriptor already held.
  if (program.descriptor >= 0) return {};
  const fs::path path = engine_program_path();
  auto refused = [&](int code) {
    return std::unexpected("Cannot open the RTKLIB engine program " + path.string() + ": " + os_error(code));
  };
  // O_PATH needs neither read nor execute permission on the file. fstat still works on such a
  // descriptor.
  const int opened = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (opened < 0) return refused(errno);
  struct stat info {};
  if (::fstat(opened, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int code = errno != 0 && !S_ISREG(info.st_mode) ? EACCES : errno;
    ::close(opened);
    return refused(code);
  }
  // Takes the lowest free descriptor at or above 10. errno is saved first because the close after
  // it may overwrite errno.
  const int held = ::fcntl(opened, F_DUPFD_CLOEXEC, held_descriptor_floor);
  const int dup_error = errno;
  ::close(opened);
  if (held < 0) return refused(dup_error);
  program.descriptor = held;
  return {};
}

// Turns the engine's agreed exit codes back into postpos-style results: 0 for finished, 1 for
// aborted, -1 for error. Any other code, or an end by a signal, gives nothing.
std::optional<int> EngineEnd::postpos_status() const {
  if (!exited) return std::nullopt;
  switch (code) {
    case engine_exit::postpos_finished: return 0;
    case engine_exit::postpos_aborted: return 1;
    case engine_exit::postpos_error: return -1;
    default: return std::nullopt;
  }
}

std::string EngineEnd::description() const {
  if (exited) return "exited with code " + std::to_string(code);
  if (signal == 0) return "ended without an exit status";
  // May be null for a signal number it does not know, in which case no name is printed.
  const char* name = ::sigdescr_np(signal);
  return "ended by signal " + std::to_string(signal) + (name ? std::string(" (") + name + ")" : std::string());
}

std::optional<std::string> EngineEnd::another_build_text() const {
  if (!exited || code != engine_exit::another_build) return std::nullopt;
  return "The RTKLIB engine program " + engine_program_path().string() +
         " belongs to another build of Kestrivon PPK than the running program (an update did not finish). "
         "Restart the program; if this stays, install it again.";
}

std::expected<EngineProcess, std::string> EngineProcess::start(const std::vector<std::string>& arguments) {
  auto held = held_engine_descriptor();
  if (!held) return std::unexpected(held.error());
  // The engine checks that its parent is still this process once it has asked to die with it.
  std::vector<std::string> words = {std::string(engine_program_name), "--parent", std::to_string(::getpid())};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into words, which must stay alive and unchanged until posix_spawn returns.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // Resolved in the child after the file actions have run, so this path names the held program
  // copied to descriptor 3.
  const std::string through = "/proc/self/fd/" + std::to_string(engine_descriptor);

  const SpawnSetup setup(*held);
  // Any failed setup call is reported as ENOMEM.
  if (!setup.ok()) return std::unexpected("Cannot prepare the RTKLIB engine process: " + os_error(ENOMEM));
  RunningEngines& engines = running_engines();
  // Started and recorded in one step, so that stop_engine_processes never misses one.
  std::lock_guard lock(engines.mutex);
  if (engines.stopped) return std::unexpected(std::string("The program is ending: no RTKLIB engine is started"));
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, through.c_str(), setup.actions(), setup.attributes(), argv.data(), environ);
  if (failed != 0) {
    return std::unexpected("Cannot start the RTKLIB engine program " + engine_program_path().string() + ": " +
                           os_error(failed));
  }
  // Recorded while the mutex taken for the spawn is still held.
  engines.running.insert(pid);
  return EngineProcess(pid);
}

// The moved-from object keeps -1, so its destructor neither kills nor waits.
EngineProcess::EngineProcess(EngineProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

// An engine never waited for is killed and reaped here, so it is not left as a zombie.
EngineProcess::~EngineProcess() {
  if (pid_ < 0) return;
  kill();
  (void)wait();
}

EngineEnd EngineProcess::wait() {
  EngineEnd end;
  if (pid_ < 0) return end;
  // Waited for without being reaped first: until it leaves the list, its id stays its own and
  // stop_engine_processes may still signal it.
  siginfo_t info {};
  int waited = 0;
  do {
    // WNOWAIT leaves the ended child unreaped, so its id cannot be reused while it is still in the
    // set.
    waited = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (waited != 0 && errno == EINTR);
  {
    RunningEngines& engines = running_engines();
    std::lock_guard lock(engines.mutex);
    engines.running.erase(pid_);
  }
  int status = 0;
  pid_t reaped = -1;
  do {
    reaped = ::waitpid(pid_, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  // Cleared even when reaping failed. A second wait then returns an empty EngineEnd.
  pid_ = -1;
  if (reaped < 0) return end;
  if (WIFEXITED(status)) {
    end.exited = true;
    end.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
  }
  return end;
}

void EngineProcess::kill() {
  if (pid_ < 0) return;
  RunningEngines& engines = running_engines();
  std::lock_guard lock(engines.mutex);
  // Signals only an id still in the set. Once wait has removed it, the id may already belong to
  // another process.
  if (engines.running.contains(pid_)) ::kill(pid_, SIGKILL);
}

void stop_engine_processes() {
  RunningEngines& engines = running_engines();
  std::lock_guard lock(engines.mutex);
  engines.stopped = true;
  // Set and signalled under the lock that start holds while spawning, so no engine starts unseen
  // between the two steps.
  for (pid_t pid : engines.running) ::kill(pid, SIGKILL);
}

bool engine_processes_stopped() {
  RunningEngines& engines = running_engines();
  std::lock_guard lock(engines.mutex);
  return engines.stopped;
}

}  // namespace kestrivon::processing
