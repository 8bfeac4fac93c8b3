#pragma once
// The web front end, stored in the executable as brotli-compressed files.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kestrivon::config {

struct Asset {
  std::string_view path;                       // begins with "/"
  std::span<const std::uint8_t> compressed;    // brotli (RFC 7932)
};

struct AssetTable {
  std::span<const Asset> entries;
  // `'sha256-…'` sources of the two scripts the desktop layer injects into every page.
  std::span<const std::string_view> script_hash_sources;
};

// The table the build generated from frontend/dist.
const AssetTable& embedded_assets();

// The entry served for a requested path: the path itself, then path + ".html", then
// path + "/index.html", then the entry page. Null only when the table has no entry page either.
const Asset* find_asset(const AssetTable& table, std::string_view path);

// Media type from the file extension ("application/octet-stream" for unknown ones).
std::string_view media_type_for(std::string_view path);

std::expected<std::string, std::string> decompress(const Asset& asset);

}  // namespace kestrivon::config
