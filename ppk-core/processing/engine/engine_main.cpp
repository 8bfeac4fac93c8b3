// kestrivon-ppk-engine: one RTKLIB postpos run in a process of its own, started by the program's RTKLIB
// driver (RTKLIB's global state allows one run per process; the forward and the backward run of a
// combined solution go on side by side in two of these).
//
//   kestrivon-ppk-engine --parent PID OPTIONS SOLUTION TRACE INPUT...
//
// OPTIONS is the driver's record of RTKLIB's option records; SOLUTION and TRACE are the files RTKLIB
// writes; the INPUTs are the rover, the base and the navigation files, handed to RTKLIB as given. The
// exit code tells how postpos ended (engine_exit). An options record that another build of the program
// wrote is refused before RTKLIB runs (engine_exit::another_build). The process never sets a locale: RTKLIB reads and
// writes its numbers in the "C" locale whatever the user's desktop.
#include <kestrivon/processing/engine_process.hpp>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include <sys/prctl.h>
#include <unistd.h>

// RTKLIB's header (which defines macros such as `lock`) comes after every other header.
#include "../src/engine_options.hpp"

namespace {

using namespace kestrivon::processing;

// Dies with the program that started it, and never runs for a program already gone.
bool bound_to_parent(std::string_view parent_text) {
  pid_t parent = 0;
  const auto [end, error] = std::from_chars(parent_text.data(), parent_text.data() + parent_text.size(), parent);
  if (error != std::errc() || end != parent_text.data() + parent_text.size() || parent <= 1) return false;
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
  return ::getppid() == parent;
}

int exit_code_of(int postpos_status) {
  switch (postpos_status) {
    case 0: return engine_exit::postpos_finished;
    case 1: return engine_exit::postpos_aborted;
    default: return engine_exit::postpos_error;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7 || std::string_view(argv[1]) != "--parent") {
    std::fputs("usage: kestrivon-ppk-engine --parent PID OPTIONS SOLUTION TRACE INPUT...\n", stderr);
    return engine_exit::bad_invocation;
  }
  if (!bound_to_parent(argv[2])) return engine_exit::parent_gone;
  // Started through a descriptor, the process would be listed under its number.
  ::prctl(PR_SET_NAME, "ppk-engine");
  auto options = read_engine_options(argv[3]);
  if (!options) {
    std::fprintf(stderr, "kestrivon-ppk-engine: %s\n", options.error().text.c_str());
    return options.error().kind == EngineOptionsError::Kind::AnotherBuild ? engine_exit::another_build
                                                                           : engine_exit::options_unreadable;
  }
  char* solution = argv[4];
  const char* trace = argv[5];
  std::vector<char*> inputs(argv + 6, argv + argc);
  const gtime_t all{};
  char no_station[] = "";
  tracelevel(2);
  traceopen(trace);
  const int status = postpos(all, all, 0.0, 0.0, &options->prc, &options->sol, &options->fil, inputs.data(),
                             static_cast<int>(inputs.size()), solution, no_station, no_station);
  traceclose();
  return exit_code_of(status);
}
