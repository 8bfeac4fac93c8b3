#include <kestrivon/processing/rtklib_driver.hpp>
#include <kestrivon/processing/engine_process.hpp>
#include <kestrivon/processing/engine_settings.hpp>
#include <kestrivon/processing/llh_solution.hpp>
#include <kestrivon/processing/solution_combination.hpp>
#include <kestrivon/processing/unmodelled_error.hpp>
#include <kestrivon/processing/utf8.hpp>
#include <kestrivon/processing/work_folder.hpp>
#include <kestrivon/parsers/text.hpp>
#include <kestrivon/files/replace.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// RTKLIB's header (which defines macros such as `lock`) comes after every other header.
#include "engine_options.hpp"

namespace kestrivon::processing {

namespace fs = std::filesystem;

namespace {

ProcessingError error_of(ProcessingError::Kind kind, std::string text) {
  ProcessingError error;
  error.kind = kind;
  error.text = std::move(text);
  return error;
}

ProcessingError io_error(const std::error_code& code) {
  ProcessingError error = error_of(ProcessingError::Kind::Io, os_error_text(code));
  error.io_error = code;
  return error;
}

// Metadata that can be read: the file (or folder) exists and can be reached.
bool can_stat(std::string_view path) {
  std::error_code ignored;
  (void)fs::status(fs::path(std::string(path)), ignored);
  return !ignored;
}

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

bool valid_utf8(std::string_view text) { return utf8_lossy(text) == text; }

// The extension of a file name: the text after its last "."; none for a name whose only "." starts it.
std::optional<std::string> extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

struct RtklibLock {
  std::mutex mutex;
  bool poisoned = false;
};

RtklibLock& rtklib_lock() {
  static RtklibLock instance;
  return instance;
}

constexpr double kDegToRad = 0.017453292519943295;

int navsys_bit(GnssSystem system) {
  switch (system) {
    case GnssSystem::Gps: return SYS_GPS;
    case GnssSystem::Glonass: return SYS_GLO;
    case GnssSystem::Galileo: return SYS_GAL;
    case GnssSystem::Qzss: return SYS_QZS;
    case GnssSystem::BeiDou: return SYS_CMP;
    case GnssSystem::NavIc: return SYS_IRN;
  }
  return 0;
}

template <std::size_t N>
void set_all(double (&field)[N], std::initializer_list<double> values) {
  std::size_t i = 0;
  for (double value : values) field[i++] = value;
}

// Keeps a work folder for the length of one run and removes it with all its content at the end.
class WorkFolderRemoval {
 public:
  WorkFolderRemoval() = default;
  ~WorkFolderRemoval() { remove(); }
  WorkFolderRemoval(const WorkFolderRemoval&) = delete;
  WorkFolderRemoval& operator=(const WorkFolderRemoval&) = delete;
  void remove() {
    if (!folder_) return;
    std::error_code ignored;
    fs::remove_all(*folder_, ignored);
    folder_.reset();
  }
  void set(fs::path folder) { folder_ = std::move(folder); }
  // The folder stays (a path failure before RTKLIB runs leaves it as it is).
  void keep() { folder_.reset(); }

 private:
  std::optional<fs::path> folder_;
};

RtklibOutcome run_locked(const ProcessingOptions& options, const RtklibJob& job, DirectionSchedule schedule,
                         const RtklibRunContext& context);

}  // namespace

// RTKLIB's records filled for one run. Declared here and in the option tests (which include RTKLIB's
// header themselves); only this file includes it in the program.
namespace engine {

void fill_rtklib_options(const ProcessingOptions& options, const BaseHeaderInfo& base, prcopt_t& prc,
                         solopt_t& sol, filopt_t& fil) {
  prc = prcopt_t{};
  fil = filopt_t{};

  int navsys = 0;
  for (GnssSystem system : options.systems) navsys |= navsys_bit(system);

  prc.mode = options.positioning_mode | PMODE_KINEMA;
  prc.soltype = static_cast<int>(options.filter_type);
  prc.nf = static_cast<int>(options.frequency_mode) + 1;
  prc.navsys = navsys;
  prc.elmin = options.elevation_mask * kDegToRad;
  prc.sateph = EPHOPT_BRDC;
  prc.modear = ARMODE_FIXHOLD;
  prc.glomodear = engine_glonass_ar_mode(options.glonass_ar);
  prc.bdsmodear = 1;
  prc.maxout = 5;
  prc.minlock = 0;
  prc.minfix = static_cast<int>(kEstablishedFix);
  prc.minfixsats = options.frequency_mode == FrequencyMode::L1 ? kFewestL1FixSatellites : kFewestFixSatellites;
  prc.armaxiter = 1;
  prc.ionoopt = IONOOPT_BRDC;
  prc.tropopt = TROPOPT_SAAS;
  // Without Doppler in the rover file this engine's velocity states start at zero and the prediction
  // runs away: no solution at all. Off, the fix rate and accuracy equal those of dynamics with Doppler.
  prc.dynamics = 0;
  prc.tidecorr = 0;
  prc.niter = 1;
  prc.codesmooth = 0;
  prc.intpref = 1;
  set_all(prc.eratio, {100.0, 100.0});
  set_all(prc.err, {100.0, 0.003, 0.003, 0.0, 1.0});
  set_all(prc.std, {30.0, 0.03, 0.3});
  set_all(prc.prn, {1e-4, 1e-3, 1e-4, 3.0, 1.0, 0.0});
  prc.sclkstab = 0.0;
  set_all(prc.thresar, {3.0, 0.9999, 0.25, 0.1, 0.05, 0.0, 0.0, 0.0});
  prc.elmaskar = 0.0;
  prc.elmaskhold = 0.0;
  prc.thresslip = 0.05;
  prc.thresmw = kWidelaneSlipThreshold;
  prc.thresdop = kDopplerSlipThreshold;
  prc.maxtdiff = kLongestDifferentialAge;
  prc.maxinno = 30.0;
  // This engine's single-point check rejects every epoch whose GDOP exceeds this value, zero included;
  // its own default keeps the check as loose as the engines that read zero as "no limit".
  prc.maxgdop = 30.0;
  prc.maxaveep = 0;
  prc.initrst = 1;
  prc.outsingle = 0;

  // Base position: the manual entry, else the header's, else the average of single solutions. The
  // header's position and antenna offset are handed over as read_base_header settled them: this
  // engine's own header mode would add any offset line of the file, even one rejected there.
  const std::optional<Ecef> position =
      options.base_position ? options.base_position
      : base.position_source == PositionSource::rinex_header ? base.position
                                                             : std::nullopt;
  if (position) {
    prc.refpos = POSOPT_POS;
    prc.rb[0] = position->x;
    prc.rb[1] = position->y;
    prc.rb[2] = position->z;
  } else {
    prc.refpos = POSOPT_SINGLE;
  }
  prc.antdel[1][0] = base.antenna_delta.east;
  prc.antdel[1][1] = base.antenna_delta.north;
  prc.antdel[1][2] = base.antenna_delta.up;

  sol = solopt_t{};
  sol.posf = SOLF_LLH;
  sol.times = TIMES_GPST;
  sol.timef = 0;
  sol.timeu = 3;
  sol.degf = 0;
  sol.outhead = 1;
  sol.outopt = 1;
  sol.outvel = 0;
  sol.datum = 0;
  sol.height = 0;
  sol.geoid = 0;
  sol.solstatic = 0;
  sol.sstat = 0;
  sol.trace = 0;
  sol.nmeaintv[0] = 0.0;
  sol.nmeaintv[1] = 0.0;
  sol.sep[0] = '\0';
  sol.prog[0] = '\0';
  sol.maxsolstd = 0.0;
}

}  // namespace engine

std::string os_error_text(const std::error_code& error) { return parsers::os_error_text(error.value()); }

std::expected<std::string, ProcessingError> to_c_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(error_of(ProcessingError::Kind::InvalidPath, std::string(path)));
  }
  std::string bytes(path);
  bytes.push_back('\0');
  return bytes;
}

fs::path solution_path(const RtklibJob& job) {
  if (job.output_dir) return fs::path(*job.output_dir) / "solution.pos";
  const fs::path rover(job.rover_path);
  if (!rover.has_filename()) return fs::path(".") / "solution.pos";
  return rover.parent_path() / "solution.pos";
}

std::expected<std::string, ProcessingError> copy_inputs_to_work_dir(const fs::path& work_dir,
                                                                     std::string_view source,
                                                                     std::string_view stem) {
  if (!can_stat(source)) return std::unexpected(error_of(ProcessingError::Kind::NotFound, std::string(source)));
  const fs::path from{std::string(source)};
  // An input unpacked into this folder is already the copy the engine reads.
  if (from.parent_path() == work_dir) return std::string(source);
  auto extension = extension_of(from.filename().native());
  if (!extension || !valid_utf8(*extension)) extension = "dat";
  const fs::path target = work_dir / (std::string(stem) + "." + *extension);
  std::error_code error;
  fs::copy_file(from, target, fs::copy_options::overwrite_existing, error);
  if (error) return std::unexpected(io_error(error));
  return path_text(target);
}

fs::path work_dir_path() {
  std::error_code ignored;
  return fs::temp_directory_path(ignored) / ("ppk_work_" + std::to_string(::getpid()));
}

namespace {

std::expected<fs::path, ProcessingError> make_work_dir(const fs::path& folder) {
  std::error_code error;
  const fs::path temp = fs::temp_directory_path(error);
  if (error) return std::unexpected(io_error(error));
  fs::create_directories(temp, error);
  if (error) return std::unexpected(io_error(error));
  auto refused = [] { return std::unexpected(io_error(std::make_error_code(std::errc::permission_denied))); };
  struct stat info {};
  if (::lstat(folder.c_str(), &info) == 0) {
    // Never a folder that someone else made for us to write into, nor one reached through a link.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return refused();
    // A folder of ours left by an earlier run is never reused: what is inside may have been planted.
    // remove_all removes links, never what they point to.
    fs::remove_all(folder, error);
    if (error) return std::unexpected(io_error(error));
  }
  // Made fresh or not at all: whatever took the name in the meantime is refused.
  if (::mkdir(folder.c_str(), 0700) != 0) {
    return std::unexpected(io_error(std::error_code(errno, std::generic_category())));
  }
  if (::lstat(folder.c_str(), &info) != 0) {
    return std::unexpected(io_error(std::error_code(errno, std::generic_category())));
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return refused();
  // Owner-only whatever the process's file mask.
  if (::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(io_error(std::error_code(errno, std::generic_category())));
  }
  return folder;
}

}  // namespace

std::expected<fs::path, ProcessingError> prepare_work_dir() { return make_work_dir(work_dir_path()); }

std::expected<RunWorkFolder, ProcessingError> RunWorkFolder::open() {
  static std::atomic<unsigned long long> runs{0};
  fs::path folder = work_dir_path();
  folder += "-" + std::to_string(++runs);
  auto made = make_work_dir(folder);
  if (!made) return std::unexpected(std::move(made.error()));
  return RunWorkFolder(std::move(*made));
}

RunWorkFolder::~RunWorkFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

bool needs_work_dir(const RtklibJob& job) {
  auto special = [](std::string_view path) {
    if (path.size() >= max_rtklib_path) return true;
    for (unsigned char byte : path) {
      if (byte >= 0x80 || byte == '%' || byte == '*' || byte == '?') return true;
    }
    return false;
  };
  if (special(job.rover_path) || special(job.base_path)) return true;
  for (const auto& nav : job.nav_paths) {
    if (special(nav)) return true;
  }
  return false;
}

bool solution_folder_writable(const RtklibJob& job) {
  if (job.output_dir) return true;
  fs::path folder = solution_path(job).parent_path();
  if (folder.empty()) folder = ".";
  return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

RtklibOutcome with_rtklib_lock(const std::function<RtklibOutcome()>& work) {
  RtklibLock& state = rtklib_lock();
  std::unique_lock<std::mutex> held(state.mutex);
  if (state.poisoned) return std::unexpected(ProcessingError{});
  try {
    return work();
  } catch (...) {
    state.poisoned = true;
    throw;
  }
}

RtklibOutcome run_rtklib(const ProcessingOptions& options, const RtklibJob& job) {
  return run_rtklib(options, job, DirectionSchedule::Together);
}

RtklibOutcome run_rtklib(const ProcessingOptions& options, const RtklibJob& job, DirectionSchedule schedule) {
  return run_rtklib(options, job, schedule, RtklibRunContext{});
}

RtklibOutcome run_rtklib(const ProcessingOptions& options, const RtklibJob& job, DirectionSchedule schedule,
                         const RtklibRunContext& context) {
  const ChosenInputs chosen = context.chosen.value_or(ChosenInputs{job.rover_path, job.base_path, job.nav_paths});
  if (!can_stat(job.rover_path)) {
    return std::unexpected(error_of(ProcessingError::Kind::NotFound, "Rover OBS: " + chosen.rover_path));
  }
  if (!can_stat(job.base_path)) {
    return std::unexpected(error_of(ProcessingError::Kind::NotFound, "Base OBS: " + chosen.base_path));
  }
  if (job.nav_paths.empty()) {
    return std::unexpected(error_of(ProcessingError::Kind::Message, "No navigation files provided"));
  }
  if (job.nav_paths.size() > max_nav_files) {
    return std::unexpected(error_of(ProcessingError::Kind::Message,
                                    "Too many input files: " + std::to_string(job.nav_paths.size() + 2) +
                                        ", RTKLIB takes at most " + std::to_string(max_rtklib_inputs)));
  }
  for (std::size_t i = 0; i < job.nav_paths.size(); ++i) {
    if (!can_stat(job.nav_paths[i])) {
      const std::string& name = i < chosen.nav_paths.size() ? chosen.nav_paths[i] : job.nav_paths[i];
      return std::unexpected(error_of(ProcessingError::Kind::NotFound, "NAV: " + name));
    }
  }
  return with_rtklib_lock([&] { return run_locked(options, job, schedule, context); });
}

RtklibOutcome run_rtklib_task(ProcessingOptions options, RtklibJob job, RtklibRunContext context) {
  return run_rtklib(options, job, DirectionSchedule::Together, context);
}

namespace {

// Whether the program is ending: from then on no run writes beside the rover any more.
struct RunsEnding {
  std::mutex publishing;
  bool ended = false;
};

RunsEnding& runs_ending() {
  static RunsEnding instance;
  return instance;
}

ProcessingError program_ending() { return ProcessingError{}; }

// Writes `target` whole or not at all: `write` fills a part file beside it, which is then moved into
// place. Once the program is ending nothing is written; the end waits for a write under way.
std::expected<void, ProcessingError> publish(const fs::path& target, const std::function<bool(std::FILE*)>& write) {
  RunsEnding& ending = runs_ending();
  std::lock_guard lock(ending.publishing);
  if (ending.ended) return std::unexpected(program_ending());
  // "<name>.part-XXXXXX" beside the file, made new so that no file of the user is taken over. It takes the
  // mode the user's umask gives a new file, as the file it replaces would have from any other tool
  // (owner-only would hide the solution from the colleagues sharing the flight folder).
  auto part = files::ScratchFile::create([&] { return fs::path(target.native() + ".part-" + files::random_name_part()); }, 0666);
  if (!part) return std::unexpected(io_error(std::error_code(part.error(), std::generic_category())));
  // Written through the descriptor it was made with: the name may be someone else's by now.
  const int own = ::fcntl(part->fd(), F_DUPFD_CLOEXEC, 0);
  std::FILE* out = own < 0 ? nullptr : ::fdopen(own, "wb");
  if (!out) {
    const int error = errno;
    if (own >= 0) ::close(own);
    return std::unexpected(io_error(std::error_code(error, std::generic_category())));
  }
  errno = 0;
  const bool written = write(out) && std::fflush(out) == 0;
  const int write_errno = errno != 0 ? errno : EIO;
  if (std::fclose(out) != 0 || !written) {
    return std::unexpected(io_error(std::error_code(written ? errno : write_errno, std::generic_category())));
  }
  if (auto placed = files::move_into_place(*part, target); !placed) {
    return std::unexpected(io_error(std::error_code(placed.error().error, std::generic_category())));
  }
  return {};
}

// Appends a whole file; a file that is missing adds nothing (RTKLIB opens no trace for some failures).
bool append_file(std::FILE* out, const fs::path& file) {
  std::FILE* in = std::fopen(file.c_str(), "rb");
  if (!in) return true;
  char buffer[1 << 16];
  bool ok = true;
  for (std::size_t got; ok && (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;) {
    ok = std::fwrite(buffer, 1, got, out) == got;
  }
  ok = ok && !std::ferror(in);
  std::fclose(in);
  return ok;
}

// One direction of the filter: RTKLIB's run in an engine process, with its files in the work folder.
struct DirectionRun {
  int soltype = 0;  // RTKLIB's: 0 forward, 1 backward
  fs::path options;
  fs::path solution;
  fs::path trace;
  std::optional<EngineProcess> process;
};

std::string_view direction_name(int soltype) { return soltype == 0 ? "forward" : "backward"; }

// Forward then backward for the combined filter, else the filter's own direction.
std::vector<DirectionRun> plan_directions(FilterType filter, const fs::path& work) {
  std::vector<int> soltypes = {static_cast<int>(filter)};
  if (filter == FilterType::Combined) soltypes = {0, 1};
  std::vector<DirectionRun> runs;
  for (int soltype : soltypes) {
    const std::string name(direction_name(soltype));
    DirectionRun run;
    run.soltype = soltype;
    run.options = work / (name + ".options");
    run.solution = work / (name + ".pos");
    run.trace = work / (name + ".trace");
    runs.push_back(std::move(run));
  }
  return runs;
}

// Each direction's options: the run's, with the direction and an ECEF solution with the full
// covariance, which the combination reads.
std::expected<void, ProcessingError> write_direction_options(const std::vector<DirectionRun>& runs, const prcopt_t& prc,
                                                             const solopt_t& sol, const filopt_t& fil) {
  for (const DirectionRun& run : runs) {
    EngineOptions options{prc, sol, fil};
    options.prc.soltype = run.soltype;
    options.sol.posf = SOLF_XYZ;
    if (auto written = write_engine_options(run.options, options); !written) {
      return std::unexpected(io_error(written.error()));
    }
  }
  return {};
}

// The first direction that did not end with a solution: where it is in the list, and postpos's status,
// or what became of its engine when postpos never returned.
struct DirectionFailure {
  std::size_t index = 0;
  std::optional<int> postpos_status;
  std::string engine_end;
};

void stop_directions(std::vector<DirectionRun>& runs) {
  for (DirectionRun& run : runs) run.process.reset();
}

// Runs the directions' engines, all at once or one after another, and waits for them. Stops at the
// first direction that fails (the others are ended); nothing when all ended well. An engine that
// cannot be started is Message.
std::expected<std::optional<DirectionFailure>, ProcessingError> run_directions(std::vector<DirectionRun>& runs,
                                                                               const std::vector<std::string>& inputs,
                                                                               DirectionSchedule schedule) {
  auto start = [&](DirectionRun& run) -> std::expected<void, ProcessingError> {
    std::vector<std::string> arguments = {run.options.native(), run.solution.native(), run.trace.native()};
    arguments.insert(arguments.end(), inputs.begin(), inputs.end());
    auto process = EngineProcess::start(arguments);
    if (!process) {
      stop_directions(runs);
      return std::unexpected(error_of(ProcessingError::Kind::Message, process.error()));
    }
    run.process.emplace(std::move(*process));
    return {};
  };
  if (schedule == DirectionSchedule::Together) {
    for (DirectionRun& run : runs) {
      if (auto started = start(run); !started) return std::unexpected(started.error());
    }
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (schedule == DirectionSchedule::OneAfterAnother) {
      if (auto started = start(runs[i]); !started) return std::unexpected(started.error());
    }
    const EngineEnd end = runs[i].process->wait();
    runs[i].process.reset();
    if (auto refused = end.another_build_text()) {
      stop_directions(runs);
      return std::unexpected(error_of(ProcessingError::Kind::Message, *refused));
    }
    const auto status = end.postpos_status();
    if (!status || *status != 0) {
      stop_directions(runs);
      return DirectionFailure{i, status, end.description()};
    }
  }
  return std::nullopt;
}

std::string_view filter_name(FilterType filter) {
  switch (filter) {
    case FilterType::Forward: return "Forward";
    case FilterType::Backward: return "Backward";
    case FilterType::Combined: return "Combined";
  }
  return "";
}

// solution.pos from the direction runs, in RTKLIB's latitude/longitude/height layout: a single direction
// with its covariances floored, or both directions combined.
// A path as one line of the solution's header: valid UTF-8, control characters shown as "?".
std::string header_text(std::string_view path) {
  std::string text = utf8_lossy(path);
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

// RTKLIB names in its header the paths it read, which may be copies (unpacked, or in the work folder):
// the input lines name the files the user chose, in the same order (rover, base, navigation files).
std::string with_chosen_input_names(std::string_view header, const ChosenInputs& chosen) {
  static constexpr std::string_view kInputLine = "% inp file  :";
  std::vector<std::string> names = {chosen.rover_path, chosen.base_path};
  names.insert(names.end(), chosen.nav_paths.begin(), chosen.nav_paths.end());
  std::string out;
  std::size_t next = 0;
  while (!header.empty()) {
    const auto end = header.find('\n');
    const std::string_view line = header.substr(0, end == std::string_view::npos ? header.size() : end + 1);
    header.remove_prefix(line.size());
    if (line.starts_with(kInputLine) && next < names.size()) {
      out.append(kInputLine).append(" ").append(header_text(names[next++]));
      out.append(line.ends_with("\r\n") ? "\r\n" : "\n");
    } else {
      out.append(line);
    }
  }
  return out;
}

// What the engine's slip tests see across a gap in the rover's epochs: with two frequencies the widelane
// test sees a slip across any gap its mean spans; with L1 alone no test sees across a gap.
SlipChecks slip_checks(FrequencyMode frequency) {
  return {frequency == FrequencyMode::L1 ? 0.0 : kWidelaneMeanSpan};
}

std::expected<void, ProcessingError> write_reported_solution(const std::vector<DirectionRun>& runs,
                                                             const ProcessingOptions& options,
                                                             const ChosenInputs& chosen, const fs::path& solution) {
  const FilterType filter = options.filter_type;
  std::vector<std::vector<EcefEpoch>> directions;
  std::string header;
  std::optional<Ecef> base;
  for (const DirectionRun& run : runs) {
    // RTKLIB writes no solution file at all when it reads no observations: no epochs.
    std::error_code missing;
    std::expected<std::string, parsers::TextReadError> text;
    if (fs::exists(run.solution, missing) || missing) text = parsers::read_utf8_file(run.solution);
    if (!text) {
      const parsers::SolutionError error{parsers::SolutionError::Kind::Io, 0, text.error().message};
      return std::unexpected(error_of(ProcessingError::Kind::Solution, parsers::error_text(error)));
    }
    auto epochs = parse_ecef_solution(*text);
    if (!epochs) return std::unexpected(error_of(ProcessingError::Kind::Solution, parsers::error_text(epochs.error())));
    if (directions.empty()) {
      header = with_chosen_input_names(llh_header(*text, filter_name(filter)), chosen);
      base = reference_position(*text);
    }
    directions.push_back(std::move(*epochs));
  }
  const SlipChecks checks = slip_checks(options.frequency_mode);
  std::vector<EcefEpoch> reported =
      directions.size() == 2 ? combine_directions(directions[0], directions[1], checks)
                             : single_direction(std::move(directions[0]), filter == FilterType::Backward, checks);
  // The engine names its base in every relative solution; the error it leaves unmodelled grows with
  // the distance from it.
  if (base) reported = with_unmodelled_error(std::move(reported), *base);
  const std::string content = format_llh_solution(header, reported);
  return publish(solution, [&](std::FILE* out) { return std::fwrite(content.data(), 1, content.size(), out) == content.size(); });
}

RtklibOutcome run_locked(const ProcessingOptions& options, const RtklibJob& job, DirectionSchedule schedule,
                         const RtklibRunContext& context) {
  // Every run has its private work folder: the directions' files live there, and, when RTKLIB cannot
  // take the job's own paths, copies of the inputs and the solution.
  auto folder = context.work_dir ? std::expected<fs::path, ProcessingError>(*context.work_dir) : prepare_work_dir();
  if (!folder) return std::unexpected(folder.error());
  WorkFolderRemoval removal;
  if (!context.work_dir) removal.set(*folder);
  // Until RTKLIB has run, a failure leaves the work folder and its copies on disk.
  auto keep_on_failure = [&](ProcessingError error) {
    removal.keep();
    return std::unexpected(std::move(error));
  };
  RtklibJob engine_job = job;
  if (needs_work_dir(job) || !solution_folder_writable(job)) {
    auto rover = copy_inputs_to_work_dir(*folder, job.rover_path, "rover");
    if (!rover) return keep_on_failure(rover.error());
    auto base = copy_inputs_to_work_dir(*folder, job.base_path, "base");
    if (!base) return keep_on_failure(base.error());
    engine_job.rover_path = *rover;
    engine_job.base_path = *base;
    for (std::size_t i = 0; i < job.nav_paths.size(); ++i) {
      auto nav = copy_inputs_to_work_dir(*folder, job.nav_paths[i], "nav" + std::to_string(i));
      if (!nav) return keep_on_failure(nav.error());
      engine_job.nav_paths[i] = *nav;
    }
    engine_job.output_dir = path_text(*folder);
  }

  prcopt_t prc;
  solopt_t sol;
  filopt_t fil;
  const BaseHeaderInfo base = read_base_header(options, fs::path(job.base_path));
  engine::fill_rtklib_options(options, base, prc, sol, fil);

  // Even the work folder's paths can be too long for RTKLIB (a temporary folder named at length).
  auto too_long = [](std::string_view path) {
    return error_of(ProcessingError::Kind::InvalidPath, std::string(path));
  };
  std::vector<std::string> inputs;
  for (const std::string* path : {&engine_job.rover_path, &engine_job.base_path}) {
    if (path->size() >= max_rtklib_path) return keep_on_failure(too_long(*path));
    if (auto c_path = to_c_path(*path); !c_path) return keep_on_failure(c_path.error());
    inputs.push_back(*path);
  }
  for (const auto& nav : engine_job.nav_paths) {
    if (nav.size() >= max_rtklib_path) return keep_on_failure(too_long(nav));
    if (auto c_path = to_c_path(nav); !c_path) return keep_on_failure(c_path.error());
    inputs.push_back(nav);
  }

  const fs::path solution = solution_path(engine_job);
  if (!valid_utf8(solution.native())) {
    return keep_on_failure(error_of(ProcessingError::Kind::InvalidPath, path_text(solution)));
  }
  fs::path trace_file = solution;
  trace_file.replace_extension("trace");
  std::vector<DirectionRun> runs = plan_directions(options.filter_type, *folder);
  for (const DirectionRun& run : runs) {
    for (const fs::path* written : {&run.solution, &run.trace}) {
      if (written->native().size() >= max_rtklib_path) return keep_on_failure(too_long(path_text(*written)));
    }
  }

  // A solution or trace of an earlier run must never pass for this one's: RTKLIB writes no solution
  // when it reads no observations.
  for (const fs::path* earlier : {&solution, static_cast<const fs::path*>(&trace_file)}) {
    std::error_code stale;
    fs::remove(*earlier, stale);
    if (stale) return keep_on_failure(io_error(stale));
  }
  // RTKLIB makes a missing output folder (one level) before it writes; so do we, for its files.
  std::error_code ignored;
  if (solution.has_parent_path()) fs::create_directory(solution.parent_path(), ignored);

  if (auto written = write_direction_options(runs, prc, sol, fil); !written) return keep_on_failure(written.error());
  auto ran = run_directions(runs, inputs, schedule);
  if (!ran) return std::unexpected(ran.error());
  const std::optional<DirectionFailure>& failure = *ran;
  // The program is ending: nobody waits for this run any more.
  if (engine_processes_stopped()) return std::unexpected(program_ending());

  // The trace holds the runs in order, as RTKLIB's own combined run would, up to the one that failed.
  const std::size_t traced = failure ? failure->index + 1 : runs.size();
  const auto traces = publish(trace_file, [&](std::FILE* out) {
    for (std::size_t i = 0; i < traced; ++i) {
      if (!append_file(out, runs[i].trace)) return false;
    }
    return true;
  });
  if (!traces && traces.error().kind == ProcessingError::Kind::Internal) return std::unexpected(traces.error());

  const ChosenInputs chosen = context.chosen.value_or(ChosenInputs{job.rover_path, job.base_path, job.nav_paths});
  auto diagnose = [&](int value, std::string_view message) {
    RtklibDiagnosis diagnosis = diagnose_rtklib_failure(trace_file, value, chosen.rover_path, chosen.base_path,
                                                        chosen.nav_paths, inputs.size(), message);
    ProcessingError error = error_of(ProcessingError::Kind::Rtklib, {});
    error.failure_kinds = std::move(diagnosis.kinds);
    error.log_path = std::move(diagnosis.log_path);
    return error;
  };
  if (failure && failure->postpos_status) {
    const int status = *failure->postpos_status;
    return std::unexpected(diagnose(status, status == 1 ? "processing aborted" : "postpos reported an error"));
  }
  if (failure) {
    const std::string message = "RTKLIB engine of the " + std::string(direction_name(runs[failure->index].soltype)) +
                                " run " + failure->engine_end;
    return std::unexpected(diagnose(-1, message));
  }
  if (auto reported = write_reported_solution(runs, options, chosen, solution); !reported) {
    return std::unexpected(std::move(reported.error()));
  }
  auto epochs = parsers::read_solution_file(solution);
  if (!epochs) return std::unexpected(error_of(ProcessingError::Kind::Solution, parsers::error_text(epochs.error())));
  if (epochs->empty()) {
    return std::unexpected(diagnose(0, "postpos succeeded but produced no solution epochs"));
  }
  return std::move(*epochs);
}

}  // namespace

void end_rtklib_runs() {
  {
    RunsEnding& ending = runs_ending();
    std::lock_guard lock(ending.publishing);
    ending.ended = true;
  }
  stop_engine_processes();
  std::error_code ignored;
  const fs::path temp = fs::temp_directory_path(ignored);
  if (!ignored) remove_own_work_dirs(temp);
}

}  // namespace kestrivon::processing
