// maps_download_bench ARCHIVE [ROUNDS]
// One region ARCHIVE (about 1 GB) over loopback HTTPS from the tests' map server (its own process):
// our download (transfer to the partial file, digest check, move into place) against `curl`
// fetching the same file from the same server into a file, alternately, ROUNDS (2) times each.
// Prints the best time of each, their ratio, the transfer and digest shares of ours, and the
// resident memory while our download runs (sampled at every tenth of the file).
#include <kestrivon/maps/download.hpp>
#include <kestrivon/maps/maps.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// The current environment, passed on to the map server and to curl when they are spawned.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Resident size in KiB: the second field of /proc/self/statm counts resident pages, so with
// 4096-byte pages 25,000 resident pages give 25,000 × 4 = 100,000 KiB.
long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The server prints two lines at start: base is the first (its address), ca_file the second (its
// certificate's path).
struct Server {
  pid_t pid = -1;
  int input = -1;  // the server runs until this pipe closes
  std::string base, ca_file;
};

// Spawns the map server on `folder` with its standard input and output tied to pipes, then reads
// the two lines it prints; it throws if a pipe, the spawn or either line fails.
Server start_server(const fs::path& program, const fs::path& folder) {
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addclose(&actions, to_child[1]);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);
  const std::string folder_text = folder.string();
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--folder"),
                             const_cast<char*>(folder_text.c_str()), nullptr};
  Server server;
  if (posix_spawn(&server.pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + program.string());
  }
  // Closing the parent's copy of the server's write end lets fgets see end of file, instead of
  // blocking, if the server exits before printing.
  close(to_child[0]);
  close(from_child[1]);
  server.input = to_child[1];
  FILE* out = fdopen(from_child[0], "r");
  char line[4096];
  if (fgets(line, sizeof line, out) == nullptr) throw std::runtime_error("no server address");
  // strcspn cuts the line at its newline; a line of 4096 bytes or more would arrive in pieces.
  server.base = std::string(line, std::strcspn(line, "\n"));
  if (fgets(line, sizeof line, out) == nullptr) throw std::runtime_error("no server certificate");
  server.ca_file = std::string(line, std::strcspn(line, "\n"));
  return server;
}

// Times curl from spawn to exit, process start included. --fail turns an HTTP error into a nonzero
// exit, which throws like a missing curl does.
double run_curl(const Server& server, const std::string& url, const fs::path& out) {
  const std::string ca = server.ca_file, target = out.string();
  std::vector<char*> argv = {const_cast<char*>("curl"), const_cast<char*>("-sS"), const_cast<char*>("--fail"),
                             const_cast<char*>("--cacert"), const_cast<char*>(ca.c_str()),
                             const_cast<char*>("-o"), const_cast<char*>(target.c_str()),
                             const_cast<char*>(url.c_str()), nullptr};
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) throw std::runtime_error("no curl");
  int status = 0;
  waitpid(pid, &status, 0);
  const double took = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: maps_download_bench ARCHIVE [ROUNDS]\n");
    return 2;
  }
  const fs::path archive = fs::absolute(argv[1]);
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 2;
  // The server program is looked for beside this program.
  const fs::path server_program = fs::path(argv[0]).parent_path() / "map-test-server";
  const std::uint64_t size = fs::file_size(archive);

  char work_template[] = "/var/tmp/kestrivon-download-bench-XXXXXX";
  if (mkdtemp(work_template) == nullptr) return 1;
  const fs::path work = work_template;
  const fs::path served = work / "served";
  // create_hard_link throws when the archive is on a different file system from the work folder.
  fs::create_directories(served);
  fs::create_hard_link(archive, served / "bench.pmtiles");  // the same bytes, no copy

  // The digest is timed on its own here, so its share can be set against the download's total.
  const auto digest_start = Clock::now();
  const auto digest = kestrivon::maps::sha256_file_hex(archive);
  if (!digest) return 1;
  const double digest_alone = seconds_since(digest_start);

  const Server server = start_server(server_program, served);
  kestrivon::maps::Maps maps(std::nullopt, work / "maps");
  fs::create_directories(work / "maps");
  // The catalog's size and sha256 are taken from the archive itself, so the download's digest
  // check matches the served bytes.
  std::ofstream(work / "maps" / "catalog.json")
      << R"({"built": "2099-01-01", "regions": [{"id": "bench", "name": "Тест", "district": "Тест", "file": "bench.pmtiles", "size": )"
      << size << R"(, "sha256": ")" << *digest << R"(", "bounds": [30, 50, 45, 60]}]})";
  kestrivon::maps::MapServerSettings settings;
  settings.server_bases = {server.base};
  settings.ca_file = server.ca_file;

  std::printf("region of %.1f MB over loopback HTTPS, %d rounds each\n", size / 1e6, rounds);
  // Starting at 1e9 seconds lets the first round's times always become the best.
  double best_curl = 1e9, best_ours = 1e9, best_transfer = 1e9;
  std::vector<long> resident;
  for (int round = 0; round < rounds; ++round) {
    const double curl = run_curl(server, server.base + "/maps/bench.pmtiles", work / "curl.out");
    // Each output is removed after its round, so every round writes its file anew.
    fs::remove(work / "curl.out");
    best_curl = std::min(best_curl, curl);

    std::vector<long> samples;
    std::uint64_t next_sample = 0;
    Clock::time_point transfer_end;
    const auto start = Clock::now();
    const auto done = kestrivon::maps::maps_download(maps, settings, "bench", [&](const kestrivon::maps::MapsProgress& p) {
      // A sample is taken when received first reaches each tenth: for 1,000,000,000 bytes at 0,
      // 100 MB, 200 MB and so on, at most one per callback.
      if (p.received >= next_sample) {
        samples.push_back(resident_kib());
        next_sample += size / 10;
      }
      // The transfer ends at the callback that reports all bytes; the digest check and the move
      // come after it and count only in ours.
      if (p.received == p.total) transfer_end = Clock::now();
    });
    const double ours = seconds_since(start);
    if (!done) {
      std::fprintf(stderr, "download failed: %s\n", done.error().c_str());
      return 1;
    }
    // Removing the installed region makes the next round download it again.
    fs::remove(work / "maps" / "bench.pmtiles");
    best_ours = std::min(best_ours, ours);
    best_transfer = std::min(best_transfer, std::chrono::duration<double>(transfer_end - start).count());
    // Only the last round's samples are printed.
    resident = samples;
    std::printf("round %d: curl %.2f s, ours %.2f s (digest included)\n", round + 1, curl, ours);
  }
  // Closing the pipe tells the server to stop; waitpid then waits for it to exit.
  close(server.input);
  waitpid(server.pid, nullptr, 0);
  fs::remove_all(work);

  // Rates use the best time: 1e9 bytes in 2.5 s give 1e9 / 1e6 / 2.5 = 400 MB/s.
  std::printf("curl:            %7.1f MB/s\n", size / 1e6 / best_curl);
  std::printf("ours:            %7.1f MB/s (transfer, digest, move), %.0f %% of curl\n", size / 1e6 / best_ours,
              100.0 * best_curl / best_ours);
  std::printf("ours, transfer:  %7.1f MB/s (%.0f %% of curl)\n", size / 1e6 / best_transfer,
              100.0 * best_curl / best_transfer);
  std::printf("digest alone:    %7.1f MB/s (SHA-256 of the file, 8 KiB reads, OpenSSL)\n", size / 1e6 / digest_alone);
  std::printf("resident memory at each tenth of the last download (KiB):");
  for (long r : resident) std::printf(" %ld", r);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // On Linux ru_maxrss is already in KiB, so it is printed unscaled.
  std::printf("\npeak resident memory of the process: %ld KiB\n", usage.ru_maxrss);
  return 0;
}
