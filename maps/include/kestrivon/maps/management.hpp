#pragma once
// The rest of the offline-map management beside the download: the catalogue fetched from the map
// server, archives installed from files on disk, a region removed, a running download stopped.
#include <kestrivon/maps/maps.hpp>
#include <kestrivon/maps/network.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrivon::maps {

// Fetches "regions.json" from the first server that accepts the request and keeps it as
// "catalog.json" in the maps folder, byte for byte; the old file stays unless the new one is whole.
std::expected<void, std::string> maps_refresh_catalog(Maps& maps, const MapServerSettings& settings);

// The file work of importing one archive: success or the error text for that file.
using ImportJobResult = std::expected<void, std::string>;
// Runs one job on the pool for blocking work and waits for it; fails with a text describing how
// the job ended when it gave no result.
using BlockingJobRunner =
    std::function<std::expected<ImportJobResult, std::string>(std::function<ImportJobResult()> job)>;

// Installs each archive file in turn (verified against a "regions.json" beside it when that lists
// it); fails with "Не все карты удалось поставить:" and one line per failed file.
std::expected<void, std::string> maps_import(Maps& maps, const std::vector<std::string>& paths,
                                             const BlockingJobRunner& run_blocking);

// Copies `source` to `partial`, checks the digest when one is expected, moves it onto `target`.
ImportJobResult import_map_file(const std::filesystem::path& partial, const std::filesystem::path& source,
                                const std::filesystem::path& target, const std::optional<std::string>& expected_digest);

// Deletes the region's archive and its partial file.
std::expected<void, std::string> maps_remove(Maps& maps, std::string_view id);

// Asks the running download of `id` to stop; any other id changes nothing.
void maps_cancel(Maps& maps, std::string_view id);

}  // namespace kestrivon::maps
