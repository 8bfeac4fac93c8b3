/*
 * Generates a reproducible test archive of made-up tiles. For each zoom from the minimum to the
 * maximum, tile_range finds the Web Mercator tiles under the bounds, and their ids are sorted.
 * synthetic_tile then derives each tile's fate and bytes from the seed and the tile id alone. Held
 * tiles go to an ArchiveWriter in increasing id order, which its add_tile demands.
 */
#include <kestrivon/pmtiles_writer/synthetic.hpp>

#include <kestrivon/maps/pmtiles.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

namespace kestrivon::pmtiles_writer {

namespace {

// SplitMix64 step: advances `state` by a fixed odd constant and scrambles it, so repeated calls
// walk one sequence.
std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

double column_of(double lon, std::uint32_t n) { return (lon + 180.0) / 360.0 * n; }

double row_of(double lat, std::uint32_t n) {
  const double phi = std::clamp(lat, -85.0511287, 85.0511287) * std::numbers::pi / 180.0;
  return (1.0 - std::asinh(std::tan(phi)) / std::numbers::pi) / 2.0 * n;
}

// Tiles that overlap [from, to) on one axis; a tile that only touches `to` is left out.
std::pair<std::uint32_t, std::uint32_t> overlapping(double from, double to, std::uint32_t n) {
  // For n = 2, from 0.4 and to 1.0 give first 0 and last ceil(1.0) - 1 = 0, so the tile starting
  // at 1.0 is left out; last is clamped to at least first, so a zero-width span still yields one
  // tile.
  const double first = std::clamp(std::floor(from), 0.0, n - 1.0);
  const double last = std::clamp(std::ceil(to) - 1.0, first, n - 1.0);
  return {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last)};
}

}  // namespace

TileRange tile_range(const std::array<double, 4>& bounds, std::uint8_t z) {
  const std::uint32_t n = std::uint32_t{1} << z;
  const auto [x0, x1] = overlapping(column_of(bounds[0], n), column_of(bounds[2], n), n);
  // Rows grow southward, so the northern edge (bounds[3]) gives the first row and the southern
  // edge the last.
  const auto [y0, y1] = overlapping(row_of(bounds[3], n), row_of(bounds[1], n), n);
  return TileRange{x0, y0, x1, y1};
}

TilePosition tile_position(std::uint8_t z, std::uint64_t tile_id) {
  // Zoom z's ids start at (4^z - 1) / 3, e.g. 1 for z = 1; d is the Hilbert index within the zoom.
  // For z = 1, id 2 gives d = 1, rx = 0, ry = 1, so the tile is (0, 1).
  std::uint64_t d = tile_id - ((std::uint64_t{1} << (2 * z)) - 1) / 3;
  std::uint64_t x = 0, y = 0;
  for (std::uint64_t s = 1; s < (std::uint64_t{1} << z); s *= 2) {
    const std::uint64_t rx = 1 & (d / 2);
    const std::uint64_t ry = 1 & (d ^ rx);
    if (ry == 0) {
      if (rx == 1) {
        x = s - 1 - x;
        y = s - 1 - y;
      }
      std::swap(x, y);
    }
    x += s * rx;
    y += s * ry;
    d /= 4;
  }
  return {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
}

SyntheticTile synthetic_tile(const SyntheticOptions& options, std::uint64_t tile_id) {
  std::uint64_t state = options.seed * 0x2545F4914F6CDD1DULL ^ tile_id;
  const unsigned kind = static_cast<unsigned>(splitmix64(state) % 100);
  // kind is spread over 0..99, so missing_percent of tiles are left out and the next sea_percent
  // become identical filler tiles.
  if (kind < options.missing_percent) return {};
  if (kind < options.missing_percent + options.sea_percent) {
    return {true, Bytes(options.mean_tile_bytes / 4, 0x1A)};  // one shared tile
  }
  // With a mean of 1000 this is 500 to 1500 bytes after the label.
  const std::size_t length = options.mean_tile_bytes / 2 + splitmix64(state) % (options.mean_tile_bytes + 1);
  const std::string label = "tile " + std::to_string(tile_id) + ";";
  Bytes bytes(label.begin(), label.end());
  bytes.reserve(length + label.size());
  // Short runs over a small alphabet: compresses to roughly half, like vector tiles.
  std::uint64_t r = 0;
  while (bytes.size() < length + label.size()) {
    // A fresh draw whenever the size reaches a multiple of eight; each run spends six bits, four
    // for one of 16 letters from 'a' and two for a run of 1 to 4.
    if ((bytes.size() & 7) == 0) r = splitmix64(state);
    const auto symbol = static_cast<std::uint8_t>('a' + (r & 15));
    const std::size_t run = 1 + ((r >> 4) & 3);
    for (std::size_t i = 0; i < run; ++i) bytes.push_back(symbol);
    r >>= 6;
  }
  return {true, std::move(bytes)};
}

SyntheticSummary write_synthetic_archive(const std::filesystem::path& path, const SyntheticOptions& options) {
  ArchiveWriter writer(path, options.archive);
  SyntheticSummary summary;
  for (unsigned z = options.archive.min_zoom; z <= options.archive.max_zoom; ++z) {
    const TileRange range = tile_range(options.archive.bounds, static_cast<std::uint8_t>(z));
    std::vector<std::uint64_t> ids;
    ids.reserve(std::uint64_t{range.x1 - range.x0 + 1} * (range.y1 - range.y0 + 1));
    for (std::uint32_t x = range.x0; x <= range.x1; ++x) {
      for (std::uint32_t y = range.y0; y <= range.y1; ++y) {
        ids.push_back(maps::pmtiles_tile_id(static_cast<std::uint8_t>(z), x, y));
      }
    }
    // Tile ids follow a Hilbert curve rather than columns and rows, so sorting is needed for
    // add_tile's order rule.
    std::sort(ids.begin(), ids.end());
    for (std::uint64_t id : ids) {
      SyntheticTile tile = synthetic_tile(options, id);
      if (!tile.held) continue;
      writer.add_tile(id, tile.bytes);
      ++summary.tiles;
    }
  }
  summary.leaf_levels = writer.finish();
  summary.file_bytes = std::filesystem::file_size(path);
  return summary;
}

}  // namespace kestrivon::pmtiles_writer
