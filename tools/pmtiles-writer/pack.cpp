// pmtiles-pack: writes a PMTiles version 3 archive from tiles made by another program.
//
//   pmtiles-pack --in TILES --out FILE [--min-zoom 0] [--max-zoom 7] [--bounds W,S,E,N]
//
// TILES is a sequence of records, each: zoom (1 byte), column and row (4 bytes each, little-endian),
// length (4 bytes, little-endian) and the tile's bytes (uncompressed; they are stored gzip-compressed).
// Records may come in any order; a tile given twice is an error.
#include <kestrivon/maps/pmtiles.hpp>
#include <kestrivon/pmtiles_writer/writer.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>

namespace {

using kestrivon::pmtiles_writer::Bytes;

std::uint32_t read_u32(std::istream& in) {
  unsigned char b[4];
  if (!in.read(reinterpret_cast<char*>(b), 4)) throw std::runtime_error("tile record cut short");
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

std::map<std::uint64_t, Bytes> read_tiles(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::map<std::uint64_t, Bytes> tiles;
  for (int z; (z = in.get()) != EOF;) {
    const std::uint32_t x = read_u32(in);
    const std::uint32_t y = read_u32(in);
    const std::uint32_t length = read_u32(in);
    if (z > 31 || x >= (std::uint64_t{1} << z) || y >= (std::uint64_t{1} << z)) throw std::runtime_error("tile outside its zoom level");
    Bytes bytes(length);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), length)) throw std::runtime_error("tile record cut short");
    const auto id = kestrivon::maps::pmtiles_tile_id(static_cast<std::uint8_t>(z), x, y);
    if (!tiles.emplace(id, std::move(bytes)).second) throw std::runtime_error("a tile is given twice");
  }
  return tiles;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrivon::pmtiles_writer;
  ArchiveWriter::Options options;
  std::string in_path, out;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string name = argv[i];
      if (i + 1 >= argc) throw std::invalid_argument("missing value after " + name);
      const std::string value = argv[++i];
      if (name == "--in") in_path = value;
      else if (name == "--out") out = value;
      else if (name == "--min-zoom") options.min_zoom = static_cast<std::uint8_t>(std::stoul(value));
      else if (name == "--max-zoom") options.max_zoom = static_cast<std::uint8_t>(std::stoul(value));
      else if (name == "--bounds") {
        if (std::sscanf(value.c_str(), "%lf,%lf,%lf,%lf", &options.bounds[0], &options.bounds[1], &options.bounds[2], &options.bounds[3]) != 4) {
          throw std::invalid_argument("bounds are W,S,E,N");
        }
      } else {
        throw std::invalid_argument("unknown option " + name);
      }
    }
    if (in_path.empty() || out.empty()) throw std::invalid_argument("--in and --out are required");
    const auto tiles = read_tiles(in_path);
    ArchiveWriter writer(out, options);
    for (const auto& [id, bytes] : tiles) writer.add_tile(id, bytes);
    const int levels = writer.finish();
    std::cout << out << ": " << tiles.size() << " tiles, " << levels << " leaf level(s)\n";
  } catch (const std::exception& e) {
    std::cerr << "pmtiles-pack: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
