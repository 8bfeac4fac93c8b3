// pmtiles-writer: writes a synthetic PMTiles version 3 archive (see synthetic.hpp).
//
//   pmtiles-writer --out FILE [--min-zoom 0] [--max-zoom 6] [--bounds W,S,E,N] [--tile-bytes 600]
//                  [--compression gzip|none] [--leaf-size 4096] [--root-entries 1024] [--seed 1]
//                  [--missing-percent 10] [--sea-percent 20] [--gzip-level 6]
//   pmtiles-writer --bombs FOLDER
//                  writes the archives made to harm a reader (bombs.hpp) as FOLDER/<name>.pmtiles
#include <kestrivon/pmtiles_writer/bombs.hpp>
#include <kestrivon/pmtiles_writer/synthetic.hpp>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

// Reads the command line into SyntheticOptions and writes one synthetic archive, or, given exactly
// --bombs FOLDER, writes each archive from directory_bombs into that folder. Options come as name
// and value pairs. A missing value, an unknown name, an unreadable number, bad bounds or a missing
// --out stops the run with status 1 and a message on standard error.
int main(int argc, char** argv) {
  using namespace kestrivon::pmtiles_writer;
  SyntheticOptions options;
  // Raised from the writer's default of 0 to the 6 the usage text gives.
  options.archive.max_zoom = 6;
  std::string out;
  try {
    // --bombs is recognized only as the sole option. With more arguments it reaches the pair loop
    // and is rejected as unknown.
    if (argc == 3 && std::string(argv[1]) == "--bombs") {
      // Uses the default inflated size of 64 MiB of zeros.
      for (const Bomb& bomb : directory_bombs()) {
        const auto path = std::filesystem::path(argv[2]) / (std::string(bomb.name) + ".pmtiles");
        write_file(path, bomb.archive);
        std::cout << path.native() << ": " << bomb.archive.size() << " bytes\n";
      }
      return 0;
    }
    for (int i = 1; i < argc; ++i) {
      const std::string name = argv[i];
      if (i + 1 >= argc) throw std::invalid_argument("missing value after " + name);
      // Advancing i here consumes the value, so the loop moves by pairs.
      const std::string value = argv[++i];
      // std::stoul and std::stoi throw std::invalid_argument or std::out_of_range on bad text,
      // which the handler below reports. Zoom values are narrowed to 8 bits by a plain cast.
      if (name == "--out") out = value;
      else if (name == "--min-zoom") options.archive.min_zoom = static_cast<std::uint8_t>(std::stoul(value));
      else if (name == "--max-zoom") options.archive.max_zoom = static_cast<std::uint8_t>(std::stoul(value));
      else if (name == "--tile-bytes") options.mean_tile_bytes = std::stoul(value);
      else if (name == "--leaf-size") options.archive.leaf_size = std::stoul(value);
      else if (name == "--root-entries") options.archive.root_entries = std::stoul(value);
      else if (name == "--seed") options.seed = std::stoull(value);
      else if (name == "--missing-percent") options.missing_percent = static_cast<unsigned>(std::stoul(value));
      else if (name == "--sea-percent") options.sea_percent = static_cast<unsigned>(std::stoul(value));
      else if (name == "--gzip-level") options.archive.gzip_level = std::stoi(value);
      else if (name == "--compression") {
        // Only tile compression changes; directories keep the default internal compression.
        if (value == "gzip") options.archive.tile_compression = Compression::Gzip;
        else if (value == "none") options.archive.tile_compression = Compression::None;
        else throw std::invalid_argument("compression is gzip or none");
      } else if (name == "--bounds") {
        // All four comma-separated numbers must convert, for example "30,50,40,60" gives west 30,
        // south 50, east 40 and north 60; text after the fourth is not checked.
        if (std::sscanf(value.c_str(), "%lf,%lf,%lf,%lf", &options.archive.bounds[0], &options.archive.bounds[1],
                        &options.archive.bounds[2], &options.archive.bounds[3]) != 4) {
          throw std::invalid_argument("bounds are W,S,E,N");
        }
      } else {
        throw std::invalid_argument("unknown option " + name);
      }
    }
    if (out.empty()) throw std::invalid_argument("--out is required");
    // leaf_levels counts the directory levels below the root.
    const SyntheticSummary summary = write_synthetic_archive(out, options);
    std::cout << out << ": " << summary.tiles << " tiles, " << summary.file_bytes << " bytes, "
              << summary.leaf_levels << " leaf level(s)\n";
  } catch (const std::exception& e) {
    std::cerr << "pmtiles-writer: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
