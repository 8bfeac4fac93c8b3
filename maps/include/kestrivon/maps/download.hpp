#pragma once
// Bringing one catalogue region from the map server into the maps folder: resumed from its partial
// file, reported piece by piece, stoppable, verified against the catalogue's digest and installed.
#include <kestrivon/maps/catalog.hpp>
#include <kestrivon/maps/maps.hpp>
#include <kestrivon/maps/network.hpp>
#include <kestrivon/maps/region_files.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrivon::maps {

// The payload of `maps:progress`: bytes of the region file in the partial file, of the catalogue size.
struct MapsProgress {
  std::string id;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
};

using ProgressEmitter = std::function<void(const MapsProgress&)>;

// The answer to a download of a catalogue region that has no digest: its file could never be checked.
inline constexpr std::string_view no_digest_text =
    "Эту карту нельзя проверить: в перечне карт нет её контрольной суммы. Нажмите «Обновить перечень» и "
    "скачайте карту снова.";

// Downloads and installs the region `id`; the failure is the text the user sees. The id is listed
// in `downloads` (with its cancel flag) while the call runs and is gone when it returns.
std::expected<void, std::string> maps_download(Maps& maps, const MapServerSettings& settings, std::string_view id,
                                               const ProgressEmitter& progress);

// The two halves of maps_download. The claim touches memory only, so it is taken the moment the
// download is called: from then on the id is listed as downloading and `maps_cancel` reaches it.
std::expected<RegionClaim, std::string> claim_download(Maps& maps, std::string_view id);
// Finds the claimed region in the catalogue, downloads and installs it.
std::expected<void, std::string> run_download(Maps& maps, const MapServerSettings& settings, const RegionClaim& claim,
                                              const ProgressEmitter& progress);

// Verifies the complete partial file against the region's digest and moves it onto "{id}.pmtiles";
// a file that does not match is deleted. A stop asked during the digest ends it with
// "Скачивание остановлено." and keeps the file.
std::expected<void, std::string> finish_download(Maps& maps, const CatalogRegion& region,
                                                 const std::filesystem::path& partial, const CancelFlag& cancel);

// The SHA-256 digest of the file's bytes as lowercase hexadecimal, or the I/O error's text.
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path);

// Same length, and equal when ASCII letters are compared without regard to case.
bool digest_matches(std::string_view hash, std::string_view expected);

}  // namespace kestrivon::maps
