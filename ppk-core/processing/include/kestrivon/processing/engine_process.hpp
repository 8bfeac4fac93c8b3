#pragma once
// The processes of the engine program, kestrivon-ppk-engine, installed beside the program: one RTKLIB
// run each (RTKLIB keeps process-wide state, so two runs at once need two processes). Every process
// started here is known until it has been waited for, dies with the program (the engine asks the
// kernel for that itself) and is killed when the program ends.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrivon::processing {

inline constexpr std::string_view engine_program_name = "kestrivon-ppk-engine";

// The engine's exit codes: how its postpos call ended, or why it did not run.
namespace engine_exit {
inline constexpr int postpos_finished = 0;    // postpos returned 0
inline constexpr int postpos_aborted = 21;    // postpos returned 1
inline constexpr int postpos_error = 22;      // postpos returned -1
inline constexpr int bad_invocation = 23;     // arguments not understood
inline constexpr int options_unreadable = 24; // the options record is missing or short
inline constexpr int parent_gone = 25;        // the program ended before the engine started
inline constexpr int another_build = 26;      // the options record comes from another build of the program
}  // namespace engine_exit

// Opens the engine program beside this executable and keeps it open for the life of the process: the
// engine started is always the one installed with the running program, also after an update has
// replaced the files on disk. The program calls it at start; the first run calls it otherwise. The
// error is an English text naming the file.
std::expected<void, std::string> open_engine_program();
// Where open_engine_program looks for it.
std::filesystem::path engine_program_path();

// How an engine process ended.
struct EngineEnd {
  bool exited = false;  // by exit (code), else by a signal (signal)
  int code = 0;
  int signal = 0;
  // postpos's return value when the engine ran it to its end, else nothing.
  std::optional<int> postpos_status() const;
  // "exited with code 24", "ended by signal 11 (Segmentation fault)".
  std::string description() const;
  // When the engine refused to run for the program because it belongs to another build (an update
  // that was cut short left them mismatched): the text that says so, naming the engine program.
  std::optional<std::string> another_build_text() const;
};

class EngineProcess {
 public:
  // Starts the engine with `arguments`; it reads nothing and writes nothing but the files they name
  // (standard input and output are /dev/null, standard error is the program's) and inherits no other
  // descriptor. The error is an English text.
  static std::expected<EngineProcess, std::string> start(const std::vector<std::string>& arguments);

  EngineProcess(EngineProcess&& other) noexcept;
  EngineProcess& operator=(EngineProcess&&) = delete;
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;
  ~EngineProcess();  // kills and waits for a process still running

  // Waits for the end of the process.
  EngineEnd wait();
  // Ends the process at once (it is still waited for).
  void kill();
  pid_t pid() const { return pid_; }

 private:
  explicit EngineProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// At the end of the program: kills every engine process still running and starts no more.
void stop_engine_processes();
bool engine_processes_stopped();

}  // namespace kestrivon::processing
