#pragma once
// The only door to RTKLIB: checks the inputs, takes the process-wide RTKLIB lock, makes the run's
// private work folder and copies into it the inputs whose paths RTKLIB cannot take, fills RTKLIB's
// option records, runs postpos with a trace file in engine processes (one per filter direction), and
// reads the solution back or has the failure diagnosed.
#include <kestrivon/parsers/solution.hpp>
#include <kestrivon/processing/base_header.hpp>
#include <kestrivon/processing/diagnosis.hpp>
#include <kestrivon/processing/options.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace kestrivon::processing {

// The files the user chose for a run whose job reads copies of them (unpacked inputs): the names
// that the failure log and the solution's header give.
struct ChosenInputs {
  std::string rover_path;
  std::string base_path;
  std::vector<std::string> nav_paths;
};

struct RtklibJob {
  std::string rover_path;
  std::string base_path;
  std::vector<std::string> nav_paths;     // the request's order
  std::optional<std::string> output_dir;  // folder of the solution file; the rover's folder when absent
};

// What the program settled for a run before handing it over.
struct RtklibRunContext {
  // The files the user chose, when the job reads copies of them; when absent the job's paths are the
  // user's own.
  std::optional<ChosenInputs> chosen;
  // The folder of a RunWorkFolder that the caller holds: the run works in it as it is and leaves it
  // to its holder. When absent the run makes its own work folder.
  std::optional<std::filesystem::path> work_dir;
};

struct ProcessingError {
  enum class Kind : std::uint8_t { Internal, Message, Rtklib, Solution, Io, InvalidPath, NotFound };
  Kind kind = Kind::Internal;
  // Message, Solution, InvalidPath, NotFound: the English detail. Io: the system's description.
  std::string text;
  std::error_code io_error;                      // Io
  std::vector<RtklibFailureKind> failure_kinds;  // Rtklib
  std::string log_path;                          // Rtklib
};

using RtklibOutcome = std::expected<std::vector<parsers::SolutionEpoch>, ProcessingError>;

// RTKLIB's postpos keeps the indices of its input files in a fixed array of 1000 and writes past it
// when given more: a run takes the rover, the base and at most 998 navigation files.
inline constexpr std::size_t max_rtklib_inputs = 1000;
inline constexpr std::size_t max_nav_files = max_rtklib_inputs - 2;

// RTKLIB copies file paths into buffers of 1024 bytes (the terminating NUL included) and overruns
// them with longer ones. Every path it is given (inputs, and the direction solutions and traces it
// writes in the work folder) stays below max_rtklib_path.
inline constexpr std::size_t max_rtklib_path = 1000;

// The system's message for an error followed by " (os error {code})".
std::string os_error_text(const std::error_code& error);

// The UTF-8 bytes of the path with a terminating NUL, or InvalidPath with the text when it holds a NUL.
std::expected<std::string, ProcessingError> to_c_path(std::string_view path);

// output_dir/solution.pos, else the rover's folder joined with solution.pos (a bare file name gives
// the bare "solution.pos").
std::filesystem::path solution_path(const RtklibJob& job);

// Copies `source` into `work_dir` as "{stem}.{extension}" (the source's extension, "dat" when it has
// none or it is not UTF-8), replacing a same-named file; a source already in `work_dir` (an unpacked
// input) is taken as it is. NotFound with the bare path when the source is gone, Io when the copy fails.
std::expected<std::string, ProcessingError> copy_inputs_to_work_dir(const std::filesystem::path& work_dir,
                                                                     std::string_view source,
                                                                     std::string_view stem);

// The temporary folder ppk_work_<process id>, made fresh and owner-only: a stale folder of ours of that
// name is removed with its content first, never reused; refused (Io, permission denied) when it is a
// link, not a folder, or belongs to another user, and refused when it cannot be made anew.
std::expected<std::filesystem::path, ProcessingError> prepare_work_dir();
std::filesystem::path work_dir_path();

// The work folder of one run of the program, "ppk_work_<process id>-<run number>" beside the driver's
// own, from the checks before RTKLIB (which read the unpacked inputs kept in it) to the run's end:
// made as prepare_work_dir makes its folder, and removed with its content when this object goes.
// Runs at the same time have folders of their own.
class RunWorkFolder {
 public:
  static std::expected<RunWorkFolder, ProcessingError> open();
  RunWorkFolder(RunWorkFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  RunWorkFolder& operator=(RunWorkFolder&&) = delete;
  RunWorkFolder(const RunWorkFolder&) = delete;
  RunWorkFolder& operator=(const RunWorkFolder&) = delete;
  ~RunWorkFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit RunWorkFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Whether RTKLIB must read copies: a path holds a byte that is not ASCII, a "%", which RTKLIB would
// read as one of its path keywords, or a "*" or "?", which it would expand to other files; or it is
// max_rtklib_path bytes long or longer.
bool needs_work_dir(const RtklibJob& job);

// Whether RTKLIB can write the solution and its trace where solution_path puts them by default (the
// rover's folder): a write-protected card or a read-only share cannot. An output_dir is not tested.
bool solution_folder_writable(const RtklibJob& job);

// Runs `work` while holding the process-wide RTKLIB lock, waiting for another holder. An exception
// escaping `work` poisons the lock for the life of the process and goes on up; a poisoned lock answers
// Internal without running `work`.
RtklibOutcome with_rtklib_lock(const std::function<RtklibOutcome()>& work);

// The directions of the combined filter (forward and backward), each an RTKLIB run in an engine
// process of its own: both at once, or one after the other (the solution is the same).
enum class DirectionSchedule : std::uint8_t { Together, OneAfterAnother };

// The whole sequence of one run, the directions together. Never an empty list of epochs.
RtklibOutcome run_rtklib(const ProcessingOptions& options, const RtklibJob& job);
RtklibOutcome run_rtklib(const ProcessingOptions& options, const RtklibJob& job, DirectionSchedule schedule);
RtklibOutcome run_rtklib(const ProcessingOptions& options, const RtklibJob& job, DirectionSchedule schedule,
                         const RtklibRunContext& context);

// The body of the blocking task: owns the options and the job for the time of the run.
RtklibOutcome run_rtklib_task(ProcessingOptions options, RtklibJob job, RtklibRunContext context);

// At the end of the program, with runs perhaps under way: no run writes beside the rover any more (a
// file being written is finished first), the engine processes are killed and the work folders are
// removed. A run still waiting then ends with Internal, unseen.
void end_rtklib_runs();

}  // namespace kestrivon::processing
