// maps_leaf_bounds write KIND OUT
//   Writes an archive made to harm the leaf check or the leaf cache:
//   pointers     4,000,000 root pointers to one leaf (16 MB)
//   tiny-leaves  4,000,000 root pointers to as many distinct leaves (20 MB)
//   (each of these leaves is a single byte: a directory of no entries)
//   deep         a root and three nested leaves of 4,000,000 entries each, one pointer down per level (64 MB)
//   wide-leaves  16 gzip leaves of 4,000,000 entries, padded (sparse) so that their bytes fit in the file's size
//   KIND-bound   each of the above with 2^18 in place of 4,000,000 (the most entries a directory may
//                hold) and no padding
//   bounded-leaves  800 gzip leaves of 2^18 entries in a sparse 1 GiB file: the most a check of such
//                a file may read; for the stop asked during the check
// maps_leaf_bounds import ARCHIVE
//   Imports ARCHIVE into a fresh maps folder as the import command does (run under /usr/bin/time -v
//   for its peak memory); prints the answer and the time it took.
// maps_leaf_bounds check ARCHIVE
//   Only the check that an import or a download makes of the archive's leaves; prints its time.
// maps_leaf_bounds show ARCHIVE THREADS
//   Installs ARCHIVE unchecked, then asks for one tile in each of its first leaves (16 at most, one
//   thread each, all at once) through the tile scheme, twice; prints the resident memory before and after.
// maps_leaf_bounds stop ARCHIVE
//   Runs the download's verification and install of ARCHIVE as a complete partial file and asks the
//   download to stop as soon as the digest is done (the archive reader then opens the file); prints
//   the answer and how long after the stop it came.
#include <kestrivon/maps/download.hpp>
#include <kestrivon/maps/management.hpp>
#include <kestrivon/maps/tile_scheme.hpp>
#include <kestrivon/pmtiles_writer/synthetic.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/inotify.h>
#include <unistd.h>

namespace {

namespace km = kestrivon::maps;
namespace pw = kestrivon::pmtiles_writer;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t show_zoom = 14;
const std::uint64_t first_of_show_zoom = ((std::uint64_t{1} << (2 * show_zoom)) - 1) / 3;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

long resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

pw::Bytes tile_entries(std::uint64_t first_id, std::uint64_t count) {
  return pw::encode_directory(pw::varied_runs(first_id, count));
}

pw::RawArchive world_archive(pw::Compression internal) {
  pw::RawArchive raw;
  raw.header.internal_compression = internal;
  raw.header.tile_compression = pw::Compression::None;
  raw.header.max_zoom = 20;
  raw.tiles = {'t'};
  return raw;
}

void write_padded(const fs::path& out, pw::RawArchive raw, std::uint64_t size) {
  pw::write_file(out, pw::assemble(std::move(raw)));
  if (fs::file_size(out) < size) fs::resize_file(out, size);
}

// `count` gzip leaves of `entries` tile entries each, one root pointer to each, in a file of `size` bytes.
void write_gzip_leaves(const fs::path& out, std::uint64_t count, std::uint64_t entries, std::uint64_t size) {
  pw::RawArchive raw = world_archive(pw::Compression::Gzip);
  std::vector<pw::Entry> pointers;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t first = first_of_show_zoom + i * entries * 16;
    const pw::Bytes leaf = pw::gzip(tile_entries(first, entries), 9);
    pointers.push_back(pw::Entry{first, raw.leaves.size(), static_cast<std::uint32_t>(leaf.size()), 0});
    raw.leaves.insert(raw.leaves.end(), leaf.begin(), leaf.end());
  }
  raw.root = pw::gzip(pw::encode_directory(pointers));
  write_padded(out, std::move(raw), size);
}

int write_archive(std::string kind, const fs::path& out) {
  // "-bound" kinds: the same with directories of the most entries the reader takes (2^18).
  const bool at_bound = kind.ends_with("-bound");
  if (at_bound) kind.resize(kind.size() - 6);
  const std::uint64_t four_million = at_bound ? std::uint64_t{1} << 18 : 4'000'000;
  if (kind == "pointers" || kind == "tiny-leaves") {
    // Uncompressed directories; leaf i of "tiny-leaves" is the byte at i.
    pw::RawArchive raw = world_archive(pw::Compression::None);
    const bool tiny = kind == "tiny-leaves";
    raw.leaves.assign(tiny ? four_million : 1, 0);
    std::vector<pw::Entry> pointers(four_million);
    for (std::uint64_t i = 0; i < four_million; ++i) {
      pointers[i] = pw::Entry{first_of_show_zoom + i, tiny ? i : 0, tiny ? 1 : static_cast<std::uint32_t>(raw.leaves.size()), 0};
    }
    raw.root = pw::encode_directory(pointers);
    pw::write_file(out, pw::assemble(std::move(raw)));
    return 0;
  }
  if (kind == "deep") {
    // Each level: a pointer to the next level first, then tile entries; the last level only tiles.
    pw::RawArchive raw = world_archive(pw::Compression::None);
    std::vector<pw::Entry> level(four_million);
    pw::Bytes below;
    for (int depth = 3; depth >= 0; --depth) {
      for (std::uint64_t i = 0; i < four_million; ++i) level[i] = pw::Entry{first_of_show_zoom + i, 0, 1, 1};
      if (depth < 3) level[0] = pw::Entry{first_of_show_zoom, raw.leaves.size() - below.size(), static_cast<std::uint32_t>(below.size()), 0};
      below = pw::encode_directory(level);
      if (depth > 0) raw.leaves.insert(raw.leaves.end(), below.begin(), below.end());
    }
    raw.root = std::move(below);
    pw::write_file(out, pw::assemble(std::move(raw)));
    return 0;
  }
  if (kind == "wide-leaves") {
    write_gzip_leaves(out, 16, four_million, at_bound ? 0 : std::uint64_t{320} << 20);
    return 0;
  }
  if (kind == "bounded-leaves") {
    write_gzip_leaves(out, 800, std::uint64_t{1} << 18, std::uint64_t{1} << 30);
    return 0;
  }
  std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
  return 2;
}

struct MapsFolder {
  fs::path dir;
  MapsFolder() {
    char name[] = "/tmp/kestrivon-leaf-bounds-XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    dir = name;
  }
  ~MapsFolder() { fs::remove_all(dir); }
};

int import_archive(const fs::path& archive) {
  MapsFolder folder;
  km::Maps maps(std::nullopt, folder.dir / "maps");
  const auto start = Clock::now();
  const auto answer = km::maps_import(maps, {fs::absolute(archive).string()},
                                      [](std::function<km::ImportJobResult()> job) { return job(); });
  std::printf("import: %.2f s, %s\n", seconds_since(start), answer ? "installed" : answer.error().c_str());
  return 0;
}

int check_archive(const fs::path& archive) {
  const auto start = Clock::now();
  const auto checked = km::pmtiles_open_checked(archive);
  std::printf("check: %.2f s, %s\n", seconds_since(start), checked ? "passed" : km::fmt_pmtiles_error(checked.error()).c_str());
  return 0;
}

int show_tiles(const fs::path& archive, unsigned threads) {
  MapsFolder folder;
  fs::create_directories(folder.dir / "maps");
  fs::create_symlink(fs::absolute(archive), folder.dir / "maps" / "region.pmtiles");
  km::Maps maps(std::nullopt, folder.dir / "maps");
  auto opened = km::pmtiles_open(archive);
  if (!opened) {
    std::fprintf(stderr, "%s\n", km::fmt_pmtiles_error(opened.error()).c_str());
    return 1;
  }
  const auto root = (*opened)->root_directory();
  std::vector<std::string> paths;
  for (const km::PmtilesEntry& e : *root) {
    if (e.run_length != 0 || e.tile_id < first_of_show_zoom || paths.size() == threads) continue;
    std::uint8_t z = show_zoom;
    while (e.tile_id >= ((std::uint64_t{1} << (2 * (z + 1))) - 1) / 3) ++z;
    const pw::TilePosition at = pw::tile_position(z, e.tile_id);
    paths.push_back("detail/" + std::to_string(z) + "/" + std::to_string(at.x) + "/" + std::to_string(at.y));
  }
  opened->reset();
  std::printf("before: %ld MiB resident\n", resident_mib());
  for (int round = 0; round < 2; ++round) {
    const auto start = Clock::now();
    std::atomic<unsigned> tiles{0};
    std::vector<std::thread> workers;
    for (const std::string& path : paths) {
      workers.emplace_back([&maps, &tiles, path] {
        if (km::handle_tile_request(maps, path).body.size() == 1) ++tiles;
      });
    }
    for (auto& w : workers) w.join();
    std::printf("round %d: %u of %zu tiles in %.2f s, %ld MiB resident\n", round + 1, tiles.load(), paths.size(),
                seconds_since(start), resident_mib());
  }
  return 0;
}

int stop_during_check(const fs::path& archive) {
  MapsFolder folder;
  const fs::path maps_dir = folder.dir / "maps";
  fs::create_directories(maps_dir);
  const fs::path partial = maps_dir / "region.part";
  fs::copy_file(archive, partial);
  km::Maps maps(std::nullopt, maps_dir);
  km::CatalogRegion region;
  region.id = "region";
  region.file = "region.pmtiles";
  region.size = fs::file_size(partial);
  region.sha256 = *km::sha256_file_hex(partial);

  // The digest reads the file through and closes it; the stop is asked at that close.
  const int watch = inotify_init1(IN_CLOEXEC);
  inotify_add_watch(watch, partial.c_str(), IN_CLOSE_NOWRITE);
  const km::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  Clock::time_point asked;
  std::thread stopper([&] {
    alignas(inotify_event) char buffer[4096];
    if (::read(watch, buffer, sizeof buffer) > 0) {
      asked = Clock::now();
      cancel->store(true);
    }
  });
  const auto start = Clock::now();
  const auto answer = km::finish_download(maps, region, partial, cancel);
  const auto ended = Clock::now();
  stopper.join();
  ::close(watch);
  std::printf("verification %.2f s in all; answered %.3f s after the stop: %s\n",
              std::chrono::duration<double>(ended - start).count(), std::chrono::duration<double>(ended - asked).count(),
              answer ? "installed" : answer.error().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "write" && argc == 4) return write_archive(argv[2], argv[3]);
  if (command == "import" && argc == 3) return import_archive(argv[2]);
  if (command == "check" && argc == 3) return check_archive(argv[2]);
  if (command == "show" && argc == 4) return show_tiles(argv[2], static_cast<unsigned>(std::stoul(argv[3])));
  if (command == "stop" && argc == 3) return stop_during_check(argv[2]);
  std::fprintf(stderr, "usage: maps_leaf_bounds write KIND OUT | import ARCHIVE | check ARCHIVE | show ARCHIVE THREADS | stop ARCHIVE\n");
  return 2;
}
