// Built only in the sanitizer tree (the fuzz build): a PPK run of RTKLIB's sample stations through the
// driver, forward and backward in engine processes built with AddressSanitizer, UndefinedBehavior-
// Sanitizer and the leak checker, ends with a solution. An engine that reported an error or a leak
// would exit with the sanitizer's code instead of postpos's, and the run would fail.
#include <kestrivon/processing/rtklib_driver.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

int main() {
  namespace fs = std::filesystem;
  using namespace kestrivon::processing;
  const char* data = std::getenv("KESTRIVON_TEST_DATA");
  if (!data) {
    std::fputs("sanitized_engine_check: KESTRIVON_TEST_DATA is not set\n", stderr);
    return 1;
  }
  const fs::path rinex = fs::path(data) / "rinex";
  std::string folder = (fs::temp_directory_path() / "kestrivon-sanitized-engine-XXXXXX").string();
  if (!::mkdtemp(folder.data())) {
    std::perror("sanitized_engine_check: mkdtemp");
    return 1;
  }
  // A failed run's log goes into the folder too, which then stays for a look.
  ::setenv("LOCALAPPDATA", folder.c_str(), 1);
  ProcessingOptions options = default_processing_options();
  options.systems = {GnssSystem::Gps};
  const RtklibJob job{(rinex / "07590920.05o").string(), (rinex / "30400920.05o").string(),
                      {(rinex / "07590920.05n").string()}, folder};
  const RtklibOutcome epochs = run_rtklib(options, job);
  if (!epochs) {
    const ProcessingError& error = epochs.error();
    // An engine that ended with a sanitizer's exit code is an RTKLIB failure with a log.
    std::fprintf(stderr, "sanitized_engine_check: the run failed (kind %d): %s%s%s\n", static_cast<int>(error.kind),
                 error.text.c_str(), error.log_path.empty() ? "" : " log ", error.log_path.c_str());
    return 1;
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  // The samples hold an hour at 30 s: 120 epochs.
  if (epochs->size() < 100) {
    std::fprintf(stderr, "sanitized_engine_check: %zu epochs, expected about 120\n", epochs->size());
    return 1;
  }
  std::printf("sanitized_engine_check: %zu epochs\n", epochs->size());
  return 0;
}
