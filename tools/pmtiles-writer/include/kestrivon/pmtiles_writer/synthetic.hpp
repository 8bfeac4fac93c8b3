#pragma once
// Synthetic map archives: every tile of a zoom range inside a box, with made-up contents that depend
// only on the seed and the tile id. Some tiles are left out, some are one shared "sea" tile (which
// makes runs of equal tiles), the rest are distinct and compress about as well as vector tiles.
#include <kestrivon/pmtiles_writer/writer.hpp>

#include <cstdint>
#include <filesystem>

namespace kestrivon::pmtiles_writer {

struct SyntheticOptions {
  ArchiveWriter::Options archive;
  std::uint64_t seed = 1;
  std::size_t mean_tile_bytes = 600;
  unsigned missing_percent = 10;  // tiles left out
  unsigned sea_percent = 20;      // tiles that are the shared sea tile
};

// The tile that the synthetic archive holds under this id, or empty when it leaves the id out
// (a missing tile is told apart from a held empty tile by `held`).
struct SyntheticTile {
  bool held = false;
  Bytes bytes;
};
SyntheticTile synthetic_tile(const SyntheticOptions& options, std::uint64_t tile_id);

struct SyntheticSummary {
  std::uint64_t tiles = 0;
  std::uint64_t file_bytes = 0;
  int leaf_levels = 0;
};
SyntheticSummary write_synthetic_archive(const std::filesystem::path& path, const SyntheticOptions& options);

// Tile columns and rows that overlap the box at zoom z, [x0, x1] × [y0, y1]; tiles that only
// touch its east or south edge are left out, as a map store would not ask for them.
struct TileRange {
  std::uint32_t x0, y0, x1, y1;
};
TileRange tile_range(const std::array<double, 4>& bounds, std::uint8_t z);

// The column and row of the zoom-z tile with this id (the inverse of the reader's tile id).
struct TilePosition {
  std::uint32_t x, y;
};
TilePosition tile_position(std::uint8_t z, std::uint64_t tile_id);

}  // namespace kestrivon::pmtiles_writer
