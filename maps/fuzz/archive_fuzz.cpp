// Opens arbitrary bytes as an archive file (header, root directory) and, when that succeeds, walks
// to a few tiles (leaf directories, tile data, gzip) and checks every leaf as an import does. Every outcome must be a value, and no tile
// larger than the reader's bound is served; the seeds claim or inflate to far more than they hold.
#include <kestrivon/maps/pmtiles.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

namespace {

const std::string& archive_path() {
  static const std::string path = [] {
    const int fd = memfd_create("pmtiles-fuzz", 0);
    if (fd < 0) __builtin_trap();
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = archive_path();
  const int fd = std::stoi(path.substr(path.rfind('/') + 1));
  if (ftruncate(fd, 0) != 0 || (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))) {
    __builtin_trap();
  }
  auto archive = kestrivon::maps::pmtiles_open(path);
  if (!archive) {
    if (archive.error().path != path) __builtin_trap();
    return 0;
  }
  // A header that opened always came with the format's magic and version.
  if (size < kestrivon::maps::pmtiles_header_size || data[7] != 3) __builtin_trap();
  static constexpr std::uint32_t probes[][3] = {{0, 0, 0}, {1, 1, 0}, {2, 3, 1}, {5, 10, 12}, {14, 9876, 5432}};
  for (const auto& p : probes) {
    auto tile = kestrivon::maps::pmtiles_get_tile(**archive, static_cast<std::uint8_t>(p[0]), p[1], p[2]);
    if (!tile && tile.error().path != path) __builtin_trap();
    if (tile && tile->has_value() && (*tile)->size() > kestrivon::maps::max_tile_bytes) __builtin_trap();
  }
  using kestrivon::maps::PmtilesArchive;
  if ((*archive)->cached_leaf_count() > PmtilesArchive::leaf_cache_capacity) __builtin_trap();
  if ((*archive)->cached_leaf_bytes() > PmtilesArchive::leaf_cache_byte_capacity) __builtin_trap();
  // The check an import makes of every leaf: a value, never through the cache, after at most one
  // read per 8 KiB of the file and the budget beyond it.
  const std::size_t cached = (*archive)->cached_leaf_count();
  std::size_t reads = 0;
  auto leaves = kestrivon::maps::pmtiles_check_leaves(**archive, [&reads] { return ++reads, false; });
  if (!leaves && leaves.error().path != path) __builtin_trap();
  if (leaves && *leaves != kestrivon::maps::LeafCheck::Passed) __builtin_trap();
  if (reads > (size + (std::size_t{16} << 20)) / 8192 + 1) __builtin_trap();
  if ((*archive)->cached_leaf_count() != cached) __builtin_trap();
  // Stopped at the first leaf, it reads none and passes only an archive without leaves.
  reads = 0;
  auto stopped = kestrivon::maps::pmtiles_check_leaves(**archive, [&reads] { return ++reads, true; });
  if (reads > 1 || (stopped && (*stopped == kestrivon::maps::LeafCheck::Stopped) != (reads == 1))) __builtin_trap();
  return 0;
}
