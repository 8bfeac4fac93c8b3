/*
 * Parses the region catalogue from JSON and chooses between the catalogue downloaded into the maps
 * folder and the built-in one. parse_catalog reads a record of "built" and "regions" and turns
 * each region through read_region and read_bounds, failing on the first bad value. read_catalog
 * reads "catalog.json" through read_catalog_file and keeps it only if it parses and its `built`
 * text is not below the built-in one's; otherwise it returns the built-in catalogue. load_catalog
 * also turns a read error into the built-in catalogue.
 */
#include <kestrivon/maps/catalog.hpp>
#include <kestrivon/parsers/text.hpp>

#include <kestrivon/json/read.hpp>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>

namespace kestrivon::maps {

namespace {

template <class T>
using Read = json::Read<T>;

// The array must be exactly four numbers; the first element that is not one fails the whole value,
// and the order is kept as given.
Read<std::array<double, 4>> read_bounds(const json::Value& value) {
  const json::Array* array = value.as_array();
  if (array == nullptr) return std::unexpected(json::invalid_type(value, "an array of length 4"));
  if (array->size() != 4) return std::unexpected(json::invalid_length(array->size(), "an array of length 4"));
  std::array<double, 4> bounds{};
  for (std::size_t i = 0; i < 4; ++i) {
    auto v = json::read_f64((*array)[i]);
    if (!v) return std::unexpected(std::move(v.error()));
    bounds[i] = *v;
  }
  return bounds;
}

Read<CatalogRegion> read_region(const json::Value& value) {
  // Indices into `f` follow this list: the loop below reads the five text fields, and f[4] (size)
  // and f[6] (bounds) are read apart.
  static constexpr std::string_view fields[] = {"id", "name", "district", "file", "size", "sha256", "bounds"};
  auto found = json::read_record(value, "CatalogRegion", fields, fields);
  if (!found) return std::unexpected(std::move(found.error()));
  const auto& f = *found;
  CatalogRegion region;
  // Each pair is a target field and its index in `fields`; indices 4 and 6 are left out here
  // because they are not strings.
  for (auto [target, index] : {std::pair{&region.id, 0}, {&region.name, 1}, {&region.district, 2},
                               {&region.file, 3}, {&region.sha256, 5}}) {
    auto text = json::read_string(*f[index]);
    if (!text) return std::unexpected(std::move(text.error()));
    *target = std::move(*text);
  }
  auto size = json::read_u64(*f[4]);
  if (!size) return std::unexpected(std::move(size.error()));
  region.size = *size;
  auto bounds = read_bounds(*f[6]);
  if (!bounds) return std::unexpected(std::move(bounds.error()));
  region.bounds = *bounds;
  return region;
}

// The built-in catalogue is some 30 KB; a downloaded one above this is not read.
constexpr std::uint64_t kMaxCatalogBytes = 16 * 1024 * 1024;

// A regular file of at most kMaxCatalogBytes: a FIFO, a device or a huge file is no catalogue, and
// neither is a missing one (nor one in a maps folder that is missing or no folder). A folder at its
// name, and any other failure to read it, is the system's text: it says nothing about which catalogue
// holds, and must not pass for "no downloaded catalogue".
std::expected<std::optional<std::string>, std::string> read_catalog_file(const std::filesystem::path& path) {
  auto text = parsers::read_file_bytes(path, kMaxCatalogBytes);
  if (text) return std::optional<std::string>(std::move(*text));
  const parsers::TextReadError& error = text.error();
  // A missing file (ENOENT) or a path through something that is no folder (ENOTDIR) counts as
  // absent, matched by the error's text whatever its kind.
  const bool absent = error.message == parsers::os_error_text(ENOENT) || error.message == parsers::os_error_text(ENOTDIR);
  const bool unreadable = error.kind == parsers::TextReadError::Kind::System ||
                          (error.kind == parsers::TextReadError::Kind::NotRegular && error.file_kind == parsers::FileKind::Folder);
  // Only a system error or a folder in the file's place, and neither of them absence, is passed
  // up; a file over the limit, a FIFO or a device gives nullopt.
  if (unreadable && !absent) return std::unexpected(error.message);
  return std::nullopt;
}

}  // namespace

std::expected<Catalog, std::string> parse_catalog(std::string_view text) {
  auto document = json::parse(text);
  if (!document) return std::unexpected(std::move(document.error()));
  static constexpr std::string_view fields[] = {"built", "regions"};
  auto found = json::read_record(*document, "Catalog", fields, fields);
  if (!found) return std::unexpected(std::move(found.error()));
  Catalog catalog;
  auto built = json::read_string(*(*found)[0]);
  if (!built) return std::unexpected(std::move(built.error()));
  catalog.built = std::move(*built);
  const json::Value& regions = *(*found)[1];
  const json::Array* list = regions.as_array();
  if (list == nullptr) return std::unexpected(json::invalid_type(regions, "a sequence"));
  catalog.regions.reserve(list->size());
  for (const json::Value& element : *list) {
    auto region = read_region(element);
    if (!region) return std::unexpected(std::move(region.error()));
    catalog.regions.push_back(std::move(*region));
  }
  return catalog;
}

namespace {

Catalog builtin_catalog() {
  auto builtin = parse_catalog(builtin_catalog_text());
  // A built-in text that fails to parse yields a default Catalog with no regions rather than an
  // error.
  return builtin ? std::move(*builtin) : Catalog{};
}

}  // namespace

std::expected<Catalog, std::string> read_catalog(const std::filesystem::path& maps_dir) {
  auto text = read_catalog_file(maps_dir / "catalog.json");
  if (!text) return std::unexpected(std::move(text.error()));
  std::optional<Catalog> downloaded;
  if (*text) {
    // A downloaded catalogue that does not parse is dropped without an error, unlike one that
    // cannot be read.
    if (auto parsed = parse_catalog(**text)) downloaded = std::move(*parsed);
  }
  Catalog fallback = builtin_catalog();
  // `built` is compared as text, byte by byte, and a tie keeps the downloaded catalogue: "12"
  // sorts below "9".
  if (downloaded && downloaded->built >= fallback.built) return std::move(*downloaded);
  return fallback;
}

Catalog load_catalog(const std::filesystem::path& maps_dir) {
  auto catalog = read_catalog(maps_dir);
  // Every error from read_catalog ends here in the built-in catalogue, so the caller always gets
  // one.
  return catalog ? std::move(*catalog) : builtin_catalog();
}

}  // namespace kestrivon::maps
