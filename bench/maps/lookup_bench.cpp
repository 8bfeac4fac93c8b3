// The cost of one tile lookup once the directories it needs are cached: the tile id, the walk
// through the root and a cached leaf, the positional read and (for gzip) the decompression.
#include <kestrivon/maps/tile_scheme.hpp>
#include <kestrivon/pmtiles_writer/synthetic.hpp>

#include <benchmark/benchmark.h>

#include <random>

namespace {

namespace km = kestrivon::maps;
namespace pw = kestrivon::pmtiles_writer;

struct Request {
  std::uint8_t z;
  std::uint32_t x, y;
};

// An archive with one leaf level, and requests that stay within fewer leaves than the cache holds.
struct Fixture {
  std::filesystem::path dir;
  km::SharedArchive archive;
  std::unique_ptr<km::Maps> maps;
  std::vector<Request> requests;
  std::vector<std::string> paths;

  explicit Fixture(pw::Compression compression) {
    std::random_device random;
    dir = std::filesystem::temp_directory_path() / ("kestrivon-lookup-bench-" + std::to_string(random()));
    std::filesystem::create_directories(dir / "maps");
    pw::SyntheticOptions options;
    options.archive.tile_compression = compression;
    options.archive.max_zoom = 12;
    options.archive.bounds = {36.0, 54.0, 39.5, 56.5};
    options.archive.root_entries = 256;
    options.archive.leaf_size = 2048;
    options.mean_tile_bytes = 600;
    pw::write_synthetic_archive(dir / "maps" / "r.pmtiles", options);
    archive = *km::pmtiles_open(dir / "maps" / "r.pmtiles");
    maps = km::init_maps(std::nullopt, dir);
    // Zoom 12 tiles of the box: a few leaves, all cached after the first pass.
    const pw::TileRange r = pw::tile_range(options.archive.bounds, 12);
    std::mt19937 rng(1);
    for (int i = 0; i < 4096; ++i) {
      const Request q{12, r.x0 + static_cast<std::uint32_t>(rng() % (r.x1 - r.x0 + 1)),
                      r.y0 + static_cast<std::uint32_t>(rng() % (r.y1 - r.y0 + 1))};
      requests.push_back(q);
      paths.push_back("/detail/12/" + std::to_string(q.x) + "/" + std::to_string(q.y));
    }
    for (const Request& q : requests) (void)km::pmtiles_get_tile(*archive, q.z, q.x, q.y);
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& fixture(pw::Compression compression) {
  static Fixture gzip(pw::Compression::Gzip);
  static Fixture none(pw::Compression::None);
  return compression == pw::Compression::Gzip ? gzip : none;
}

void BM_TileId(benchmark::State& state) {
  std::uint32_t x = 0;
  for (auto _ : state) benchmark::DoNotOptimize(km::pmtiles_tile_id(14, x++ & 16383, 5432));
}
BENCHMARK(BM_TileId);

void BM_CachedLookup(benchmark::State& state, pw::Compression compression) {
  Fixture& f = fixture(compression);
  std::size_t i = 0;
  for (auto _ : state) {
    const Request& q = f.requests[i++ & 4095];
    benchmark::DoNotOptimize(km::pmtiles_get_tile(*f.archive, q.z, q.x, q.y));
  }
  state.counters["cached_leaves"] = static_cast<double>(f.archive->cached_leaf_count());
}
BENCHMARK_CAPTURE(BM_CachedLookup, gzip_tiles, pw::Compression::Gzip);
BENCHMARK_CAPTURE(BM_CachedLookup, uncompressed_tiles, pw::Compression::None);

void BM_CachedTileRequest(benchmark::State& state) {
  Fixture& f = fixture(pw::Compression::Gzip);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(km::handle_tile_request(*f.maps, f.paths[i++ & 4095]));
}
BENCHMARK(BM_CachedTileRequest);

}  // namespace

BENCHMARK_MAIN();
