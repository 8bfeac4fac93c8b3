/*
 * Tests the JSON answers of the maps commands. maps_state runs over a temporary data folder that
 * holds one assembled PMTiles archive and one registered download. Its answer is checked for key
 * order, the bundled catalog, the installed archive summary, downloads in flight and the maps
 * folder. maps_progress_json is checked for field order and for the full 64-bit range of its
 * counters.
 */
#include "commands/maps.hpp"

#include <kestrivon/pmtiles_writer/writer.hpp>

#include <gtest/gtest.h>

#include <random>

namespace kestrivon::commands {
namespace {

namespace pw = kestrivon::pmtiles_writer;

TEST(MapsStateCommand, AnswersTheStateWithKeysInDeclaredOrder) {
  std::random_device random;
  // A random suffix keeps repeated or parallel runs from sharing one data folder; it is removed at
  // the end of the test.
  const auto data = std::filesystem::temp_directory_path() / ("kestrivon-maps-command-" + std::to_string(random()));
  auto maps = maps::init_maps(std::nullopt, data);
  pw::RawArchive raw;
  // The bounds are stored in units of 1e-7 degrees: 352338000 / 1e7 = 35.2338, the first bound
  // expected in the installed entry.
  raw.header.max_zoom = 12;
  raw.header.min_lon_e7 = 352338000;
  raw.header.min_lat_e7 = 497536000;
  raw.header.max_lon_e7 = 393199000;
  raw.header.max_lat_e7 = 514699000;
  raw.header.internal_compression = pw::Compression::None;
  raw.root = {0};
  const pw::Bytes archive = pw::assemble(raw);
  // Named after the catalog's first region id, so the installed entry reports the id "belgorod".
  pw::write_file(data / "maps" / "belgorod.pmtiles", archive);
  // The store was initialised before the archive existed, so it has to be rescanned to list it.
  maps::map_store_rescan(maps->store);
  maps->downloads.emplace("tver", std::make_shared<std::atomic<bool>>(false));

  auto answer = maps_state(*maps);
  ASSERT_TRUE(answer);
  const nlohmann::ordered_json& state = *answer;
  std::vector<std::string> keys;
  // ordered_json keeps insertion order, so this vector shows the order in which maps_state added
  // the keys.
  for (const auto& item : state.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"catalog", "installed", "downloading", "has_overview", "folder"}));

  const auto& first = state["catalog"]["regions"][0];
  EXPECT_EQ(state["catalog"]["built"], "2026-09-24");
  EXPECT_EQ(state["catalog"]["regions"].size(), 86u);
  // Keys that the reader skipped ("maxzoom") are not written.
  EXPECT_EQ(first.dump(),
            R"({"id":"belgorod","name":"Белгородская область","district":"Центральный","file":"belgorod.pmtiles",)"
            R"("size":56862645,"sha256":"","bounds":[35.2338,49.7536,39.3199,51.4699]})");
  // The installed size is the assembled archive's byte count, taken from the bytes rather than
  // written as a fixed number.
  EXPECT_EQ(state["installed"].dump(),
            R"([{"id":"belgorod","size":)" + std::to_string(archive.size()) +
                R"(,"bounds":[35.2338,49.7536,39.3199,51.4699],"max_zoom":12}])");
  EXPECT_EQ(state["downloading"].dump(), R"(["tver"])");
  EXPECT_EQ(state["has_overview"], false);
  EXPECT_EQ(state["folder"], (data / "maps").string());
  std::filesystem::remove_all(data);
}

TEST(MapsProgressEvent, CarriesIdReceivedAndTotalInThatOrder) {
  EXPECT_EQ(maps_progress_json({"yakutia", 1000, 471630969}).dump(), R"({"id":"yakutia","received":1000,"total":471630969})");
  // 18446744073709551615 is the largest std::uint64_t; the dump must print it exactly, not as a
  // rounded double.
  EXPECT_EQ(maps_progress_json({"x", 18446744073709551615ull, 0}).dump(),
            R"({"id":"x","received":18446744073709551615,"total":0})");
}

}  // namespace
}  // namespace kestrivon::commands
