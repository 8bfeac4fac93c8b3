#pragma once
// A small PMTiles version 3 writer for test data and benchmarks. Two levels:
// - building blocks (header bytes, varints, directories, gzip, raw assembly) to craft any archive,
//   damaged ones included;
// - ArchiveWriter, which takes tiles in tile-id order, merges runs of equal tiles, shares equal
//   contents, and splits the directory into leaf directories (nested when asked) like a map build.
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <utility>
#include <unordered_map>
#include <vector>

namespace kestrivon::pmtiles_writer {

using Bytes = std::vector<std::uint8_t>;

enum class Compression : std::uint8_t { Unknown = 0, None = 1, Gzip = 2, Brotli = 3, Zstd = 4 };

// Every field of the 127-byte header, as the format lays it out.
struct Header {
  std::uint64_t root_offset = 0, root_length = 0;
  std::uint64_t metadata_offset = 0, metadata_length = 0;
  std::uint64_t leaf_offset = 0, leaf_length = 0;
  std::uint64_t tile_data_offset = 0, tile_data_length = 0;
  std::uint64_t addressed_tiles = 0, tile_entries = 0, tile_contents = 0;
  bool clustered = true;
  Compression internal_compression = Compression::Gzip;
  Compression tile_compression = Compression::Gzip;
  std::uint8_t tile_type = 1;  // vector tiles
  std::uint8_t min_zoom = 0, max_zoom = 0;
  std::int32_t min_lon_e7 = -1800000000, min_lat_e7 = -850511287;
  std::int32_t max_lon_e7 = 1800000000, max_lat_e7 = 850511287;
  std::uint8_t center_zoom = 0;
  std::int32_t center_lon_e7 = 0, center_lat_e7 = 0;
};

struct Entry {
  std::uint64_t tile_id = 0;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::uint32_t run_length = 1;  // 0: points to a leaf directory
};

std::array<std::uint8_t, 127> serialize_header(const Header& header);
// `count` tile entries from `first_id` on, one after the other, each a run of made-up length 1 to 16
// over the same stored tile (offset 0, length 1): a directory of them compresses about as little as
// a real one.
std::vector<Entry> varied_runs(std::uint64_t first_id, std::uint64_t count);
void append_varint(Bytes& out, std::uint64_t value);
// The varint form of a directory (uncompressed); an entry directly after the previous one is
// written with the offset value 0, as map builds do.
Bytes encode_directory(std::span<const Entry> entries);
Bytes gzip(std::span<const std::uint8_t> bytes, int level = 6);
Bytes compress(std::span<const std::uint8_t> bytes, Compression compression);

// Sections laid out after the header in this order: root, metadata, leaves, tile data. assemble()
// sets the header's offsets and lengths from them and leaves every other field as given.
struct RawArchive {
  Header header;
  Bytes root, metadata, leaves, tiles;
};
Bytes assemble(RawArchive archive);
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

class ArchiveWriter {
 public:
  struct Options {
    Compression internal_compression = Compression::Gzip;
    Compression tile_compression = Compression::Gzip;
    std::uint8_t min_zoom = 0, max_zoom = 0;
    std::array<double, 4> bounds{-180, -85.0511287, 180, 85.0511287};  // west, south, east, north
    // The root holds at most this many entries; beyond, entries go into leaves of leaf_size
    // entries, and leaves into further leaves, until the root is small enough.
    std::size_t root_entries = 1024;
    std::size_t leaf_size = 4096;
    int gzip_level = 6;
  };

  ArchiveWriter(std::filesystem::path path, Options options);
  ~ArchiveWriter();
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // Tiles in strictly increasing tile-id order, as they are to be served (not compressed yet).
  void add_tile(std::uint64_t tile_id, std::span<const std::uint8_t> tile);
  // Writes the archive; returns the number of directory levels below the root.
  int finish();

 private:
  std::filesystem::path path_;
  std::filesystem::path tile_data_path_;
  Options options_;
  std::fstream tile_data_;
  std::uint64_t tile_data_length_ = 0;
  std::vector<Entry> entries_;
  // Places of stored contents by a digest of their bytes; a hit is checked against the bytes written.
  std::unordered_map<std::uint64_t, std::vector<std::pair<std::uint64_t, std::uint32_t>>> contents_;
  std::uint64_t last_digest_ = 0;
  std::size_t unique_contents_ = 0;
  std::uint64_t addressed_tiles_ = 0;
  bool finished_ = false;
};

}  // namespace kestrivon::pmtiles_writer
