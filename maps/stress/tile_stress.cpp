// Many threads ask for tiles while others rescan the maps folder, close archives, replace an archive
// file and build the maps state. Built with ThreadSanitizer: any data race ends the run with a report.
// Every answer must be a tile (with the bytes one of the archives holds), no tile, or an error.
#include <kestrivon/maps/tile_scheme.hpp>
#include <kestrivon/pmtiles_writer/synthetic.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace pw = kestrivon::pmtiles_writer;
namespace km = kestrivon::maps;

pw::SyntheticOptions region(std::uint64_t seed, std::array<double, 4> bounds) {
  pw::SyntheticOptions options;
  options.seed = seed;
  options.mean_tile_bytes = 64;
  options.archive.min_zoom = 0;
  options.archive.max_zoom = 7;
  options.archive.bounds = bounds;
  // Two leaf levels of many small leaves, so that leaf caches fill and empty all the time.
  options.archive.root_entries = 64;
  options.archive.leaf_size = 16;
  return options;
}

}  // namespace

int main() {
  std::random_device random;
  const auto root = std::filesystem::temp_directory_path() / ("kestrivon-tile-stress-" + std::to_string(random()));
  const auto maps_dir = root / "data" / "maps";
  std::filesystem::create_directories(maps_dir);
  std::filesystem::create_directories(root / "resources" / "maps");

  const std::vector<pw::SyntheticOptions> regions = {region(1, {20, 40, 60, 70}), region(2, {30, 45, 50, 60}),
                                                     region(3, {-10, 30, 40, 65})};
  for (std::size_t i = 0; i < regions.size(); ++i) {
    pw::write_synthetic_archive(maps_dir / ("r" + std::to_string(i) + ".pmtiles"), regions[i]);
  }
  pw::write_synthetic_archive(root / "resources" / "maps" / "overview.pmtiles", region(9, {-180, -85, 180, 85}));
  const auto spare = root / "spare.pmtiles";
  pw::write_synthetic_archive(spare, region(2, {30, 45, 50, 60}));

  auto maps = km::init_maps(root / "resources", root / "data");
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> tiles{0}, empty{0}, errors{0}, wrong{0};

  auto check_body = [&](const km::TileResponse& response, std::uint8_t z, std::uint32_t x, std::uint32_t y) {
    const auto id = km::pmtiles_tile_id(z, x, y);
    for (std::uint64_t seed : {1, 2, 3, 9}) {
      pw::SyntheticOptions options = region(seed, {});
      const pw::SyntheticTile expected = pw::synthetic_tile(options, id);
      if (expected.held && expected.bytes == response.body) return true;
    }
    return false;
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      while (!stop.load(std::memory_order_relaxed)) {
        const auto z = static_cast<std::uint8_t>(rng() % 8);
        const std::uint32_t n = 1u << z;
        const auto x = static_cast<std::uint32_t>(rng() % n), y = static_cast<std::uint32_t>(rng() % n);
        const char* source = rng() % 4 == 0 ? "overview" : "detail";
        const std::string path = "/" + std::string(source) + "/" + std::to_string(z) + "/" + std::to_string(x) +
                                 "/" + std::to_string(y);
        const km::TileResponse response = km::handle_tile_request(*maps, path);
        if (response.status == 500) {
          ++errors;
        } else if (response.status != 200) {
          ++wrong;
        } else if (response.headers.size() == 1 && response.body.empty()) {
          ++empty;
        } else if (response.headers.size() == 2 && check_body(response, z, x, y)) {
          ++tiles;
        } else {
          ++wrong;
        }
      }
    });
  }
  threads.emplace_back([&] {
    std::mt19937_64 rng(99);
    while (!stop.load(std::memory_order_relaxed)) {
      switch (rng() % 4) {
        case 0: km::map_store_rescan(maps->store); break;
        case 1: km::map_store_close(maps->store, "r" + std::to_string(rng() % 3)); break;
        case 2: {
          // Replace r1 under the readers' feet, as a finished download does.
          const auto next = maps_dir / "r1.part";
          std::filesystem::copy_file(spare, next, std::filesystem::copy_options::overwrite_existing);
          km::map_store_close(maps->store, "r1");
          std::filesystem::rename(next, maps_dir / "r1.pmtiles");
          km::map_store_rescan(maps->store);
          break;
        }
        default: (void)km::build_maps_state(*maps); break;
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop = true;
  for (auto& thread : threads) thread.join();
  maps.reset();
  std::filesystem::remove_all(root);

  std::printf("tiles %llu, no tile %llu, errors %llu, wrong answers %llu\n",
              static_cast<unsigned long long>(tiles.load()), static_cast<unsigned long long>(empty.load()),
              static_cast<unsigned long long>(errors.load()), static_cast<unsigned long long>(wrong.load()));
  // Archives are replaced by rename and stay open for the lookups that hold them: no read may fail.
  return wrong == 0 && errors == 0 && tiles > 0 && empty > 0 ? 0 : 1;
}
