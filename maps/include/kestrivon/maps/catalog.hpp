#pragma once
// The catalogue of downloadable map regions: the one built into the program, the one last fetched
// from the map server ("catalog.json" in the maps folder), and the choice between them.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrivon::maps {

struct CatalogRegion {
  std::string id;
  std::string name;
  std::string district;
  std::string file;
  std::uint64_t size = 0;
  std::string sha256;
  std::array<double, 4> bounds{};  // west, south, east, north
};

struct Catalog {
  std::string built;  // year-month-day, compared as text
  std::vector<CatalogRegion> regions;
};

// Reads a catalogue given as an object or as an array of its fields in order. Keys this program
// does not use are skipped; a key given twice, a missing key or a wrong type fails the whole text.
std::expected<Catalog, std::string> parse_catalog(std::string_view text);

// The catalogue text built into the program.
std::string_view builtin_catalog_text();

// The downloaded catalogue when it reads and is not older than the built-in one; else the built-in one.
Catalog load_catalog(const std::filesystem::path& maps_dir);

// The same choice, but a "catalog.json" that exists and cannot be read (too many open files, an I/O
// error) fails with the system's text instead of passing for the built-in catalogue.
std::expected<Catalog, std::string> read_catalog(const std::filesystem::path& maps_dir);

}  // namespace kestrivon::maps
