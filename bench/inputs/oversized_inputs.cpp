// oversized_inputs_bench: how long each oversized input takes and the most memory it makes the
// process hold (peak resident size of a child process that does only that one thing).
//   - the base header of a 3 GiB base file without a line break (read twice per run);
//   - validate_file on that file (read to its end for the UTF-8 check) and on a 20 GiB sparse file
//     (answered after its first line);
//   - each map archive made to harm the reader, opened and asked for tile 0/0/0.
#include "files.hpp"

#include <kestrivon/maps/pmtiles.hpp>
#include <kestrivon/pmtiles_writer/bombs.hpp>
#include <kestrivon/parsers/text.hpp>
#include <kestrivon/processing/base_header.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace kestrivon;

void sparse_file(const fs::path& path, const std::string& start, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::write(fd, start.data(), start.size()) != static_cast<ssize_t>(start.size()) ||
      ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  ::close(fd);
}

// Runs `work` in a child; prints its time, its peak resident memory and what it answered.
void measure(const std::string& what, const std::function<std::string()>& work) {
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = work();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("%-44s %8.3f s  peak %6ld MiB  %s\n", what.c_str(), seconds, usage.ru_maxrss / 1024, answer.c_str());
    std::fflush(stdout);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("%-44s ended abnormally (status %d)\n", what.c_str(), status);
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "kestrivon-oversized-XXXXXX").native();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path folder = pattern;

  const fs::path base = folder / "base.obs";
  sparse_file(base, "     3.04           OBSERVATION DATA    M                   RINEX VERSION / TYPE",
              std::uint64_t{3} << 30);
  const fs::path zeros = folder / "zeros.bin";
  sparse_file(zeros, "", std::uint64_t{20} << 30);

  // Both readers start with the file in the page cache (a sparse file's first reading fills it).
  measure("reading it once (cat), 3 GiB", [&] {
    auto file = parsers::RegularFile::open(base);
    std::vector<char> buffer(1 << 20);
    std::uint64_t total = 0;
    for (ssize_t n; (n = ::read(file->descriptor(), buffer.data(), buffer.size())) > 0;) total += static_cast<std::uint64_t>(n);
    return std::to_string(total) + " bytes";
  });
  measure("base header, 3 GiB without a line break", [&] {
    const auto info = processing::read_base_header(processing::default_processing_options(), base);
    return std::string(info.position ? "position" : "no position");
  });
  measure("validate_file, 3 GiB without a line break", [&] { return commands::validate_file(base.native())->dump(); });
  measure("validate_file, 20 GiB sparse", [&] { return commands::validate_file(zeros.native())->dump(); });

  for (const auto& bomb : pmtiles_writer::directory_bombs()) {
    const fs::path path = folder / (std::string(bomb.name) + ".pmtiles");
    pmtiles_writer::write_file(path, bomb.archive);
    measure("archive " + std::string(bomb.name) + " (" + std::to_string(bomb.archive.size() / 1024) + " KiB)", [&] {
      auto archive = maps::pmtiles_open(path);
      if (!archive) return "open: " + maps::fmt_pmtiles_error(archive.error());
      auto tile = maps::pmtiles_get_tile(**archive, 0, 0, 0);
      if (!tile) return "tile: " + maps::fmt_pmtiles_error(tile.error());
      return std::string("tile served");
    });
  }
  fs::remove_all(folder);
  return 0;
}
