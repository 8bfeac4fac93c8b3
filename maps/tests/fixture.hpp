#pragma once
// Small archives and folders made by the tests themselves.
#include <kestrivon/maps/pmtiles.hpp>
#include <kestrivon/pmtiles_writer/synthetic.hpp>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace kestrivon::maps::testing {

namespace pw = kestrivon::pmtiles_writer;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() / ("kestrivon-maps-test-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline pw::Bytes bytes_of(const std::string& text) { return pw::Bytes(text.begin(), text.end()); }

// An uncompressed archive whose root directory holds `entries` over the tile data `tiles`.
inline pw::Bytes flat_archive(const std::vector<pw::Entry>& entries, const pw::Bytes& tiles,
                              pw::Compression tile_compression = pw::Compression::None) {
  pw::RawArchive raw;
  raw.header.internal_compression = pw::Compression::None;
  raw.header.tile_compression = tile_compression;
  raw.header.max_zoom = 31;
  raw.root = pw::encode_directory(entries);
  raw.tiles = tiles;
  return pw::assemble(std::move(raw));
}

// One-tile archive: `tile` stored as given (already compressed when `compression` says so) for
// every zoom level 0…max_zoom and the whole world, or for `bounds` when given.
inline pw::Bytes single_tile_archive(std::uint64_t tile_id, const pw::Bytes& stored, pw::Compression compression,
                                     std::uint8_t min_zoom, std::uint8_t max_zoom,
                                     std::array<std::int32_t, 4> bounds_e7 = {-1800000000, -850511287, 1800000000,
                                                                              850511287}) {
  pw::RawArchive raw;
  raw.header.internal_compression = pw::Compression::Gzip;
  raw.header.tile_compression = compression;
  raw.header.min_zoom = min_zoom;
  raw.header.max_zoom = max_zoom;
  raw.header.min_lon_e7 = bounds_e7[0];
  raw.header.min_lat_e7 = bounds_e7[1];
  raw.header.max_lon_e7 = bounds_e7[2];
  raw.header.max_lat_e7 = bounds_e7[3];
  const pw::Entry entry{tile_id, 0, static_cast<std::uint32_t>(stored.size()), 1};
  raw.root = pw::gzip(pw::encode_directory(std::span(&entry, 1)));
  raw.tiles = stored;
  return pw::assemble(std::move(raw));
}

// How a synthetic archive is laid out: compressions, directory split, and the leaf levels it gives.
struct Layout {
  std::string name;
  pw::Compression compression;
  std::size_t root_entries, leaf_size;
  int leaf_levels;

  pw::SyntheticOptions options(std::array<double, 4> bounds, std::uint8_t max_zoom, std::size_t mean_tile_bytes) const {
    pw::SyntheticOptions o;
    o.archive.tile_compression = compression;
    o.archive.internal_compression = compression;
    o.archive.min_zoom = 0;
    o.archive.max_zoom = max_zoom;
    o.archive.bounds = bounds;
    o.archive.root_entries = root_entries;
    o.archive.leaf_size = leaf_size;
    o.mean_tile_bytes = mean_tile_bytes;
    return o;
  }
};

// Root → leaf → leaf → … with one tile entry at the bottom; `leaf_levels` leaves in the chain.
inline pw::Bytes nested_archive(int leaf_levels) {
  pw::RawArchive raw;
  raw.header.internal_compression = pw::Compression::None;
  raw.header.tile_compression = pw::Compression::None;
  raw.header.max_zoom = 1;
  raw.tiles = bytes_of("deep");
  pw::Entry below{1, 0, 4, 1};  // tile id 1 (z1 0/0)
  for (int level = 0; level < leaf_levels; ++level) {
    const pw::Bytes leaf = pw::encode_directory(std::span(&below, 1));
    below = pw::Entry{0, raw.leaves.size(), static_cast<std::uint32_t>(leaf.size()), 0};
    raw.leaves.insert(raw.leaves.end(), leaf.begin(), leaf.end());
  }
  raw.root = pw::encode_directory(std::span(&below, 1));
  return pw::assemble(raw);
}

inline std::string error_text(const TileLookup& lookup) {
  return lookup ? std::string("(no error)") : fmt_pmtiles_error(lookup.error());
}

}  // namespace kestrivon::maps::testing
