#pragma once
// A failed RTKLIB run turned into causes a surveyor can act on: the trace is searched for RTKLIB's
// known messages, a failure log (a short summary and the whole trace) is written into the logs folder,
// and the Russian message names the main cause, the further ones and the log.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrivon::processing {

// Order of the trace search, of the lists and of the explanations.
enum class RtklibFailureKind : std::uint8_t {
  NoEphemeris,
  BasePositionError,
  NoMatchingBaseObs,
  NoObsData,
  RtkPositioningError,
  Unknown,
};

// The kind's name as the log writes it ("NoEphemeris" ...).
std::string_view failure_kind_name(RtklibFailureKind kind);

// The causes whose messages occur in the trace (case-sensitive), in kind order; [Unknown] when none.
std::vector<RtklibFailureKind> classify_rtklib_trace(std::string_view trace);

struct RtklibDiagnosis {
  std::vector<RtklibFailureKind> kinds;
  std::string log_path;  // the failure log, or the trace itself when the log could not be written
};

// "Kestrivon PPK/logs" under LOCALAPPDATA when that is set and valid UTF-8; otherwise
// "kestrivon-ppk-logs" in the temporary folder, created owner-only, and refused (no folder) when it is
// a symbolic link, not a folder, or belongs to another user. Missing folders are created.
std::optional<std::filesystem::path> rtklib_logs_folder();

// The log's text: the run's summary (message, postpos's value, input paths, input count, causes)
// followed by the trace exactly as read.
std::string rtklib_failure_log(std::string_view message, int postpos_result, std::string_view rover_path,
                               std::string_view base_path, std::span<const std::string> nav_paths,
                               std::size_t input_count, std::span<const RtklibFailureKind> kinds,
                               std::string_view trace);

// Never fails. An unreadable or non-UTF-8 trace counts as empty. The log is named
// rtklib_<seconds since 1970>.log; a log of the same second is replaced.
RtklibDiagnosis diagnose_rtklib_failure(const std::filesystem::path& trace_path, int postpos_result,
                                        std::string_view rover_path, std::string_view base_path,
                                        std::span<const std::string> nav_paths, std::size_t input_count,
                                        std::string_view message);

// The user's message: the first cause's title and explanation, the titles of the others, the log path.
std::string explain_rtklib_failure(std::span<const RtklibFailureKind> kinds, std::string_view log_path);

}  // namespace kestrivon::processing
