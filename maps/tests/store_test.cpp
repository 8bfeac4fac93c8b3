/*
 * Tests the map store against archives written into temporary folders: which files of a maps
 * folder it lists and in what order, which archives a tile lookup asks and in what order, and what
 * close and rescan change. The helpers build archives with the pmtiles writer: `holding` stores
 * one zoom-1 tile, and `asked_means_error` makes every read fail, so an "error" answer proves the
 * archive was consulted and "none" proves it was passed over. `answer` folds a lookup into
 * "error", "none" or the tile's text, so each table row compares one string. Table-driven tests
 * make a fresh TempDir for each row, so rows never see each other's files.
 */
#include "fixture.hpp"

#include <kestrivon/pmtiles_writer/bombs.hpp>

#include <kestrivon/maps/store.hpp>
#include <kestrivon/parsers/test_support/temp_files.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace kestrivon::maps {
namespace {

using testing::TempDir;
namespace pw = kestrivon::pmtiles_writer;

std::int32_t e7(double degrees) { return static_cast<std::int32_t>(std::lround(degrees * 10'000'000.0)); }

// Every tile of zooms up to 15 "exists" and fails to read: asking this archive is an error, so a
// lookup that answers "no tile" proves the archive was not asked.
pw::Bytes asked_means_error(std::uint8_t min_zoom, std::uint8_t max_zoom, std::array<double, 4> bounds) {
  pw::RawArchive raw;
  // No internal compression, so the encoded root directory goes into the archive as raw bytes.
  raw.header.internal_compression = pw::Compression::None;
  raw.header.tile_compression = pw::Compression::None;
  raw.header.min_zoom = min_zoom;
  raw.header.max_zoom = max_zoom;
  raw.header.min_lon_e7 = e7(bounds[0]);
  raw.header.min_lat_e7 = e7(bounds[1]);
  raw.header.max_lon_e7 = e7(bounds[2]);
  raw.header.max_lat_e7 = e7(bounds[3]);
  // One directory entry claims a long run of tile ids from 0, with data at an offset far past the
  // end of this small archive, so every claimed tile fails to read.
  const pw::Entry everything{0, 1'000'000, 10, UINT32_MAX};
  raw.root = pw::encode_directory(std::span(&everything, 1));
  return pw::assemble(raw);
}

// One stored tile `text` for the zoom-1 tile x/y, over the whole world.
pw::Bytes holding(std::uint32_t x, std::uint32_t y, const std::string& text) {
  // The last two arguments are the zoom range 0 to 1, so the tile is found only at zoom 1, and
  // only at x/y.
  return testing::single_tile_archive(pmtiles_tile_id(1, x, y), testing::bytes_of(text), pw::Compression::None, 0, 1);
}

// A failed lookup gives "error" and an empty result gives "none"; only a found tile gives its
// bytes as text.
std::string answer(const TileLookup& lookup) {
  if (!lookup) return "error";
  if (!lookup->has_value()) return "none";
  return std::string((*lookup)->begin(), (*lookup)->end());
}

std::vector<std::string> ids(const MapStore& store) {
  std::vector<std::string> out;
  for (const InstalledMap& map : map_store_list(store)) out.push_back(map.id);
  return out;
}

TEST(MapStore, ListsOpenableLowerCaseExtensionArchivesInByteOrder) {
  TempDir dir;
  const pw::Bytes archive = holding(0, 0, "x");
  // The extension must be ".pmtiles" in lower case, and an id must not be empty: "c.PMTILES",
  // "d.part" and ".pmtiles" are left out, and "f.b.pmtiles" loses only its last extension.
  for (const char* name : {"a.pmtiles", "B.pmtiles", "c.PMTILES", "d.part", "f.b.pmtiles", ".pmtiles"}) {
    pw::write_file(dir / name, archive);
  }
  pw::write_file(dir / "e.pmtiles", testing::bytes_of("not an archive"));
  std::filesystem::create_directory(dir / "g.pmtiles");
  const MapStore store = map_store_new(std::nullopt, dir.path());
  // "e" does not open as an archive and "g" is a folder, so neither is listed; "B" comes before
  // "a" because ids sort by byte value, not by letter.
  EXPECT_EQ(ids(store), (std::vector<std::string>{"B", "a", "f.b"}));
  EXPECT_FALSE(store.has_overview());
  EXPECT_EQ(store.maps_dir(), dir.path());
}

// Entries that are no regular files (they once held the scan, and start-up, forever) are skipped
// without waiting, and the archives after them are still listed.
TEST(MapStore, SkipsEntriesThatAreNoRegularFilesWithoutWaiting) {
  TempDir dir;
  const pw::Bytes archive = holding(0, 0, "x");
  pw::write_file(dir / "a.pmtiles", archive);
  pw::write_file(dir / "z.pmtiles", archive);
  // A fifo, a link to a device, a link to the fifo, a dangling link and a folder are all named
  // like archives; opening the fifo or reading the device could block or never end.
  ASSERT_EQ(::mkfifo((dir / "fifo.pmtiles").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero.pmtiles");
  std::filesystem::create_symlink(dir / "fifo.pmtiles", dir / "link-to-fifo.pmtiles");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling.pmtiles");
  std::filesystem::create_directory(dir / "folder.pmtiles");
  const auto listed = parsers::test_support::returns_without_waiting(
      [&] {
        // The fifo is passed as the overview path too, so opening the overview must not wait on it
        // either, and it yields no overview.
        const MapStore store = map_store_new(dir / "fifo.pmtiles", dir.path());
        return std::pair{ids(store), store.has_overview()};
      },
      {dir / "fifo.pmtiles"});
  EXPECT_EQ(listed.first, (std::vector<std::string>{"a", "z"}));
  EXPECT_FALSE(listed.second);
}

TEST(MapStore, InstalledMapCarriesSizeBoundsAndMaxZoom) {
  TempDir dir;
  const pw::Bytes archive =
      testing::single_tile_archive(0, testing::bytes_of("t"), pw::Compression::None, 2, 9,
                                   {e7(35.2338), e7(49.7536), e7(39.3199), e7(51.4699)});
  pw::write_file(dir / "belgorod.pmtiles", archive);
  const MapStore store = map_store_new(std::nullopt, dir.path());
  const auto list = map_store_list(store);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "belgorod");
  EXPECT_EQ(list[0].size, archive.size());
  // The bounds come back as the same doubles that went in through e7, so the conversion back
  // divides by 1e7 without further rounding loss at these values.
  EXPECT_EQ(list[0].bounds, (std::array<double, 4>{35.2338, 49.7536, 39.3199, 51.4699}));
  EXPECT_EQ(list[0].max_zoom, 9);
}

TEST(MapStore, AsksOnlyArchivesWhoseZoomsAndBoundsFitTheTile) {
  TempDir dir;
  // Zoom-2 tile 2/1 spans longitudes 0…90 and latitudes 0…66.51.
  struct Case {
    std::string name;
    std::uint8_t min_zoom, max_zoom;
    std::array<double, 4> bounds;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"inside", 0, 5, {10, 10, 20, 20}, "error"},
      {"zoom below the minimum", 3, 5, {10, 10, 20, 20}, "none"},
      {"zoom above the maximum", 0, 1, {10, 10, 20, 20}, "none"},
      {"west edge on the archive's east bound", 0, 5, {-30, 10, 0, 20}, "none"},
      {"east edge on the archive's west bound", 0, 5, {90, 10, 100, 20}, "none"},
      {"south edge on the archive's north bound", 0, 5, {10, -20, 20, 0}, "none"},
      {"slightly across the west edge", 0, 5, {-30, 10, 0.0001, 20}, "error"},
      {"covering the world", 0, 5, {-180, -85, 180, 85}, "error"},
  };
  for (const Case& c : cases) {
    TempDir maps;
    pw::write_file(maps / "r.pmtiles", asked_means_error(c.min_zoom, c.max_zoom, c.bounds));
    const MapStore store = map_store_new(std::nullopt, maps.path());
    // Zoom 2, x 2, y 1: "error" means the archive was asked, "none" means the store skipped it by
    // zoom range or bounds.
    EXPECT_EQ(answer(map_store_tile(store, TileSource::Detail, 2, 2, 1)), c.expected) << c.name;
  }
}

TEST(MapStore, DetailAsksArchivesInIdOrderAndStopsAtATileOrAnError) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, pw::Bytes>> files;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"first holds it", {{"a", holding(1, 0, "from a")}, {"b", holding(1, 0, "from b")}}, "from a"},
      {"first has none there", {{"a", holding(0, 0, "from a")}, {"b", holding(1, 0, "from b")}}, "from b"},
      {"byte order decides", {{"b", holding(1, 0, "from b")}, {"B", holding(1, 0, "from B")}}, "from B"},
      {"damaged first", {{"a", asked_means_error(0, 5, {-180, -85, 180, 85})}, {"b", holding(1, 0, "from b")}},
       "error"},
      {"damaged after the tile", {{"a", holding(1, 0, "from a")}, {"b", asked_means_error(0, 5, {-180, -85, 180, 85})}},
       "from a"},
      {"none anywhere", {{"a", holding(0, 0, "from a")}}, "none"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const auto& [id, bytes] : c.files) pw::write_file(dir / (id + ".pmtiles"), bytes);
    const MapStore store = map_store_new(std::nullopt, dir.path());
    EXPECT_EQ(answer(map_store_tile(store, TileSource::Detail, 1, 1, 0)), c.expected) << c.name;
  }
}

TEST(MapStore, OverviewAndDetailNeverStandInForEachOther) {
  TempDir resources, maps;
  pw::write_file(resources / "overview.pmtiles", holding(1, 0, "overview"));
  pw::write_file(maps / "r.pmtiles", holding(0, 0, "detail"));
  // The overview comes from its own file, given apart from the maps folder, and answers only
  // Overview lookups; Detail lookups see only the maps folder.
  const MapStore with = map_store_new(resources / "overview.pmtiles", maps.path());
  EXPECT_TRUE(with.has_overview());
  EXPECT_EQ(answer(map_store_tile(with, TileSource::Overview, 1, 1, 0)), "overview");
  EXPECT_EQ(answer(map_store_tile(with, TileSource::Overview, 1, 0, 0)), "none");
  EXPECT_EQ(answer(map_store_tile(with, TileSource::Detail, 1, 1, 0)), "none");
  EXPECT_EQ(answer(map_store_tile(with, TileSource::Detail, 1, 0, 0)), "detail");

  // No path and a path to a missing file both give a store without an overview, whose overview
  // lookups answer "none".
  for (const auto& overview : {std::optional<std::filesystem::path>{}, std::optional{resources / "missing.pmtiles"}}) {
    const MapStore without = map_store_new(overview, maps.path());
    EXPECT_FALSE(without.has_overview());
    EXPECT_EQ(answer(map_store_tile(without, TileSource::Overview, 1, 1, 0)), "none");
  }
}

TEST(MapStore, CloseAndRescanChangeTheListOnly) {
  TempDir dir;
  pw::write_file(dir / "a.pmtiles", holding(1, 0, "a"));
  pw::write_file(dir / "b.pmtiles", holding(1, 0, "b"));
  MapStore store = map_store_new(std::nullopt, dir.path());
  // Closing matches ids exactly: an unknown id and "A" for "a" change nothing.
  map_store_close(store, "nope");
  map_store_close(store, "A");
  EXPECT_EQ(ids(store), (std::vector<std::string>{"a", "b"}));
  map_store_close(store, "a");
  EXPECT_EQ(ids(store), (std::vector<std::string>{"b"}));
  // With "a" closed, the lookup reaches "b", though a.pmtiles is still on disk.
  EXPECT_EQ(answer(map_store_tile(store, TileSource::Detail, 1, 1, 0)), "b");
  pw::write_file(dir / "c.pmtiles", holding(1, 0, "c"));
  map_store_rescan(store);
  // Rescanning reads the folder again, so the closed "a" returns along with the new "c".
  EXPECT_EQ(ids(store), (std::vector<std::string>{"a", "b", "c"}));
  std::filesystem::remove_all(dir.path());
  map_store_rescan(store);  // an unreadable folder gives an empty list
  EXPECT_TRUE(ids(store).empty());
}

// Every archive made to harm the reader in the maps folder beside a good one: those whose root is the
// harm are left out, the others are listed and answer their tile with an error; the good one serves.
TEST(MapStore, ArchivesThatClaimTooMuchAreSkippedOrAnswerErrors) {
  TempDir dir;
  std::vector<std::string> listed;
  for (const pw::Bomb& bomb : pw::directory_bombs()) {
    pw::write_file(dir / (std::string(bomb.name) + ".pmtiles"), bomb.archive);
    // Bombs whose harm lies in the root directory fail to open and stay off the list; the others
    // open and are expected by name.
    if (bomb.where != pw::Bomb::Where::Root) listed.emplace_back(bomb.name);
  }
  pw::write_file(dir / "zz-good.pmtiles", holding(1, 1, "good"));
  listed.push_back("zz-good");
  // The store lists ids in byte order, so the expected names are sorted the same way.
  std::sort(listed.begin(), listed.end());
  MapStore store = map_store_new(std::nullopt, dir.path());
  EXPECT_EQ(ids(store), listed);
  // The bombs sort first and cover the world at zoom 0: the lookup ends at the first one's error.
  EXPECT_EQ(answer(map_store_tile(store, TileSource::Detail, 0, 0, 0)), "error");
  for (const std::string& id : listed) {
    // Closing every listed bomb leaves only the good archive for the next lookup.
    if (id != "zz-good") map_store_close(store, id);
  }
  EXPECT_EQ(answer(map_store_tile(store, TileSource::Detail, 1, 1, 1)), "good");
}

}  // namespace
}  // namespace kestrivon::maps
