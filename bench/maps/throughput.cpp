// maps_throughput requests ARCHIVE COUNT SEED OUT
//   Writes COUNT random tile requests "z x y" (zoom within the archive's range, tile inside its
//   bounds) to OUT, the same list for us and for the reference reader.
// maps_throughput run ARCHIVE REQUESTS THREADS
//   Serves every request once through the `pmt` tile handler, spread over THREADS threads, and
//   prints tiles per second and tiles per CPU-second (user + system time of the whole process).
#include <kestrivon/maps/tile_scheme.hpp>
#include <kestrivon/pmtiles_writer/synthetic.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

namespace km = kestrivon::maps;
namespace pw = kestrivon::pmtiles_writer;

// CPU time of the whole process, user plus system, over all threads; for example 2 s and 500000 µs
// give 2.5 s.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Each request draws a zoom uniformly from min_zoom to max_zoom inclusive (0 and 12 give rng() %
// 13), then x and y uniformly inside that zoom's tile range of the header bounds; the same seed
// always writes the same list.
int write_requests(const char* archive_path, std::size_t count, std::uint64_t seed, const char* out_path) {
  auto archive = km::pmtiles_open(archive_path);
  if (!archive) {
    std::fprintf(stderr, "%s\n", km::fmt_pmtiles_error(archive.error()).c_str());
    return 1;
  }
  const km::PmtilesHeader& h = (*archive)->header();
  // Ordered as tile_range takes them: west, south, east, north.
  const std::array<double, 4> bounds{h.min_lon, h.min_lat, h.max_lon, h.max_lat};
  std::mt19937_64 rng(seed);
  std::ofstream out(out_path);
  for (std::size_t i = 0; i < count; ++i) {
    const auto z = static_cast<std::uint8_t>(h.min_zoom + rng() % (h.max_zoom - h.min_zoom + 1));
    const pw::TileRange r = pw::tile_range(bounds, z);
    out << int(z) << ' ' << r.x0 + rng() % (r.x1 - r.x0 + 1) << ' ' << r.y0 + rng() % (r.y1 - r.y0 + 1) << '\n';
  }
  // The stream's failure state sticks, so a file that failed to open or any failed write returns
  // 1.
  return out.flush() ? 0 : 1;
}

int run(const char* archive_path, const char* requests_path, unsigned threads) {
  std::vector<std::string> paths;
  {
    std::ifstream in(requests_path);
    unsigned z = 0, x = 0, y = 0;
    // Triples are read until the first one that fails to parse; anything after it is ignored.
    while (in >> z >> x >> y) {
      paths.push_back("/detail/" + std::to_string(z) + "/" + std::to_string(x) + "/" + std::to_string(y));
    }
  }
  char data_template[] = "/tmp/kestrivon-maps-bench-XXXXXX";
  if (mkdtemp(data_template) == nullptr) return 1;
  const std::filesystem::path data = data_template;
  std::filesystem::create_directories(data / "maps");
  // The archive is linked, not copied, into a fresh maps folder so init_maps finds it there as
  // bench.pmtiles.
  std::filesystem::create_symlink(std::filesystem::absolute(archive_path), data / "maps" / "bench.pmtiles");
  auto maps = km::init_maps(std::nullopt, data);

  std::atomic<std::uint64_t> tiles{0}, bytes{0}, failures{0};
  // Both clocks start after setup, so loading the requests and opening the maps are left out of
  // the figures.
  const double cpu_before = cpu_seconds();
  const auto wall_before = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    // Thread t serves requests t, t + threads, and so on; with 3 threads and 10 requests thread 0
    // takes 0, 3, 6 and 9. Counts stay local and reach the shared atomics once at the end, not on
    // every request.
    workers.emplace_back([&, t] {
      std::uint64_t my_tiles = 0, my_bytes = 0, my_failures = 0;
      for (std::size_t i = t; i < paths.size(); i += threads) {
        const km::TileResponse response = km::handle_tile_request(*maps, paths[i]);
        // A failure is any status but 200; a tile is any non-empty body, whatever its status.
        if (response.status != 200) ++my_failures;
        if (!response.body.empty()) ++my_tiles;
        my_bytes += response.body.size();
      }
      tiles += my_tiles;
      bytes += my_bytes;
      failures += my_failures;
    });
  }
  for (auto& worker : workers) worker.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  const double cpu = cpu_seconds() - cpu_before;
  // The maps are released first so the archive is closed before its folder is removed.
  maps.reset();
  std::filesystem::remove_all(data);

  std::printf("ours: %zu requests, %llu tiles, %llu bytes, %llu failures, %u threads, %.3f s wall, %.3f s CPU, "
              "%.0f tiles/s, %.0f tiles per CPU-second\n",
              paths.size(), static_cast<unsigned long long>(tiles.load()), static_cast<unsigned long long>(bytes.load()),
              static_cast<unsigned long long>(failures.load()), threads, wall, cpu, paths.size() / wall,
              paths.size() / cpu);
  // The exit status reports any failed request, not only setup errors.
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "requests" && argc == 6) return write_requests(argv[2], std::stoull(argv[3]), std::stoull(argv[4]), argv[5]);
  if (mode == "run" && argc == 5) return run(argv[2], argv[3], static_cast<unsigned>(std::stoul(argv[4])));
  std::fprintf(stderr,
               "usage: maps_throughput requests ARCHIVE COUNT SEED OUT\n"
               "       maps_throughput run ARCHIVE REQUESTS THREADS\n");
  return 2;
}
