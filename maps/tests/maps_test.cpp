/*
 * Tests the maps module: parsing of the built-in and downloaded region catalogues, how
 * load_catalog chooses between them, how init_maps and choose_maps_dir pick and secure the maps
 * folder, and what build_maps_state reports. Each test makes its own TempDir folders, so tests
 * share no files. TemporaryFolder changes the process-wide TMPDIR for one test and restores it in
 * its destructor.
 */
#include "fixture.hpp"

#include <kestrivon/parsers/test_support/temp_files.hpp>

#include <kestrivon/maps/maps.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

#include <sys/stat.h>

namespace kestrivon::maps {
namespace {

using testing::TempDir;
namespace pw = kestrivon::pmtiles_writer;

// The built-in catalogue must hold 86 regions in district order, and within each district in the
// order of the table below. The loop walks all regions with one running index, so inserting or
// moving a region shifts every later check.
TEST(BuiltinCatalog, HoldsTheEightySixRegionsByDistrict) {
  auto catalog = parse_catalog(builtin_catalog_text());
  ASSERT_TRUE(catalog) << catalog.error();
  EXPECT_EQ(catalog->built, "2026-09-24");
  ASSERT_EQ(catalog->regions.size(), 86u);

  const std::vector<std::pair<std::string, std::vector<std::string>>> districts = {
      {"Центральный", {"belgorod", "bryansk", "vladimir", "voronezh", "ivanovo", "kaluga", "kostroma", "kursk",
                       "lipetsk", "moscow", "orel", "ryazan", "smolensk", "tambov", "tver", "tula", "yaroslavl"}},
      {"Северо-Западный", {"karelia", "komi", "arkhangelsk", "nenets", "vologda", "kaliningrad", "spb", "murmansk",
                           "novgorod", "pskov"}},
      {"Южный", {"adygea", "kalmykia", "krasnodar", "astrakhan", "volgograd", "rostov", "crimea", "dpr", "lpr",
                 "zaporozhye", "kherson"}},
      {"Северо-Кавказский", {"dagestan", "ingushetia", "kbr", "kchr", "north-ossetia", "chechnya", "stavropol"}},
      {"Приволжский", {"bashkortostan", "mari-el", "mordovia", "tatarstan", "udmurtia", "chuvashia", "perm", "kirov",
                       "nizhny-novgorod", "orenburg", "penza", "samara", "saratov", "ulyanovsk"}},
      {"Уральский", {"kurgan", "sverdlovsk", "tyumen", "khmao", "yanao", "chelyabinsk"}},
      {"Сибирский", {"altai-republic", "tuva", "khakassia", "altai-krai", "krasnoyarsk", "irkutsk", "kemerovo",
                     "novosibirsk", "omsk", "tomsk"}},
      {"Дальневосточный", {"buryatia", "yakutia", "zabaykalsky", "kamchatka", "primorsky", "khabarovsk", "amur",
                           "magadan", "sakhalin", "jewish", "chukotka"}},
  };
  std::size_t i = 0;
  for (const auto& [district, ids] : districts) {
    for (const std::string& id : ids) {
      const CatalogRegion& r = catalog->regions[i++];
      EXPECT_EQ(r.id, id);
      EXPECT_EQ(r.district, district) << id;
      EXPECT_EQ(r.file, id + ".pmtiles");
      EXPECT_FALSE(r.name.empty()) << id;
      // sha256 may be empty, meaning no digest, or else must be a full 64-character hex digest.
      EXPECT_TRUE(r.sha256.empty() || r.sha256.size() == 64) << id;
      // The checks below show that indices 1 and 3 are latitudes. Each pair must be strictly
      // increasing.
      EXPECT_LT(r.bounds[0], r.bounds[2]) << id;
      EXPECT_LT(r.bounds[1], r.bounds[3]) << id;
      // Every region lies in Russia's latitudes.
      EXPECT_GE(r.bounds[1], 41.0) << id;
      EXPECT_LE(r.bounds[3], 82.0) << id;
    }
  }
  const CatalogRegion& belgorod = catalog->regions.front();
  EXPECT_EQ(belgorod.name, "Белгородская область");
  EXPECT_EQ(belgorod.size, 56862645u);
  EXPECT_EQ(belgorod.bounds, (std::array<double, 4>{35.2338, 49.7536, 39.3199, 51.4699}));
  const CatalogRegion& chukotka = catalog->regions.back();
  EXPECT_EQ(chukotka.name, "Чукотский автономный округ");
  // Chukotka spans both sides of ±180°, so its bounds cover the whole longitude range instead of
  // wrapping. This keeps bounds[0] < bounds[2] true.
  EXPECT_EQ(chukotka.bounds, (std::array<double, 4>{-180.05, 61.7646, 180.05, 71.65}));
  // Index 39 skips the 17 Central, 10 North-Western and 11 Southern regions (38 in all). It then
  // steps one past dagestan to reach ingushetia.
  EXPECT_EQ(catalog->regions[1 + 17 + 10 + 11].id, "ingushetia");
  EXPECT_EQ(catalog->regions[1 + 17 + 10 + 11].size, 7851181u);
  // The seven districts before the Far East add up to 75, which is buryatia. Index 76 is the
  // second Far Eastern region, yakutia.
  EXPECT_EQ(catalog->regions[17 + 10 + 11 + 7 + 14 + 6 + 10 + 1].name, "Республика Саха (Якутия)");
  EXPECT_EQ(catalog->regions[17 + 10 + 11 + 7 + 14 + 6 + 10 + 1].size, 471630969u);
}

// `extra` is spliced in between size and bounds. Passing "" drops sha256, and passing extra or
// repeated keys tests how they are handled. The default gives sha256 "ab".
std::string region_json(const std::string& extra = R"("sha256": "ab", )") {
  return R"({"id": "r", "name": "Регион", "district": "Южный", "file": "r.pmtiles", "size": 5, )" + extra +
         R"("bounds": [1, 2, 3.5, 4]})";
}

// Each case checks only whether parsing succeeds. The reader takes either an object with named
// keys or positional arrays of the form [built, [[id, name, district, file, size, sha256,
// bounds]]]. Unknown keys are ignored. A missing or repeated required key is refused, as are a
// negative or fractional size and bounds that are not exactly four numbers.
TEST(CatalogReader, ReadsObjectsAndArraysAndRefusesWhatTheFormDoesNotAllow) {
  struct Case {
    std::string name;
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"object", R"({"built": "2026-01-01", "regions": [)" + region_json() + "]}", true},
      {"other keys ignored",
       R"({"version": 1, "built": "x", "source": "s", "regions": [)" + region_json(R"("sha256": "", "maxzoom": 14, )") +
           "]}",
       true},
      {"arrays", R"(["2026-01-01", [["r", "n", "d", "r.pmtiles", 5, "", [1, 2, 3, 4]]]])", true},
      {"no regions", R"({"built": "x", "regions": []})", true},
      {"missing built", R"({"regions": []})", false},
      {"built twice", R"({"built": "x", "built": "y", "regions": []})", false},
      {"region without sha256", R"({"built": "x", "regions": [)" + region_json("") + "]}", false},
      {"region with sha256 twice", R"({"built": "x", "regions": [)" + region_json(R"("sha256": "", "sha256": "", )") +
                                       "]}",
       false},
      {"negative size", R"(["x", [["r", "n", "d", "f", -5, "", [1, 2, 3, 4]]]])", false},
      {"fractional size", R"(["x", [["r", "n", "d", "f", 5.5, "", [1, 2, 3, 4]]]])", false},
      {"three bounds", R"(["x", [["r", "n", "d", "f", 5, "", [1, 2, 3]]]])", false},
      {"text in bounds", R"(["x", [["r", "n", "d", "f", 5, "", [1, 2, 3, "4"]]]])", false},
      {"short region array", R"(["x", [["r", "n", "d", "f", 5, ""]]])", false},
      {"not JSON", R"({"built": )", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_catalog(c.text).has_value(), c.valid) << c.name;

  auto read = parse_catalog(R"({"built": "2026-01-01", "regions": [)" + region_json() + "]}");
  ASSERT_TRUE(read);
  const CatalogRegion& r = read->regions.at(0);
  EXPECT_EQ(r.id, "r");
  EXPECT_EQ(r.name, "Регион");
  EXPECT_EQ(r.district, "Южный");
  EXPECT_EQ(r.file, "r.pmtiles");
  EXPECT_EQ(r.size, 5u);
  EXPECT_EQ(r.sha256, "ab");
  EXPECT_EQ(r.bounds, (std::array<double, 4>{1, 2, 3.5, 4}));
}

// catalog.json in the maps folder replaces the built-in catalogue only if it parses and its built
// date is not older than "2026-09-24". Otherwise the 86 built-in regions are kept. Deep nesting
// and a file over 16 MiB are refused even when the date is newer.
TEST(LoadCatalog, TheDownloadedCatalogueWinsWhenNotOlder) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // catalog.json, when present
    bool downloaded_shown;
  };
  auto with_built = [](const std::string& built) {
    return R"({"built": ")" + built + R"(", "regions": [)" + region_json() + "]}";
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, false},
      {"older", with_built("2026-09-23"), false},
      {"same day", with_built("2026-09-24"), true},
      {"newer", with_built("2026-10-01"), true},
      {"empty built", with_built(""), false},
      {"prefix of the built-in date", with_built("2026-09"), false},
      {"without built", R"({"regions": []})", false},
      {"region lacking sha256", R"({"built": "2027-01-01", "regions": [)" + region_json("") + "]}", false},
      {"not JSON", "{", false},
      {"250,000 nested arrays", std::string(250'000, '[') + std::string(250'000, ']'), false},
      {"newer, padded past 16 MiB", with_built("2026-10-01") + std::string(17 << 20, ' '), false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The "no file" case writes nothing, so load_catalog sees an empty folder.
    if (c.file) pw::write_file(dir / "catalog.json", testing::bytes_of(*c.file));
    const Catalog catalog = load_catalog(dir.path());
    // Every downloaded catalogue here holds one region, which tells it apart from the 86 built-in
    // ones.
    EXPECT_EQ(catalog.regions.size(), c.downloaded_shown ? 1u : 86u) << c.name;
    // "same day" shows the downloaded catalogue, but its built date equals the built-in one. It is
    // the only shown case where the date still matches.
    EXPECT_EQ(catalog.built == "2026-09-24", !c.downloaded_shown || c.name == "same day") << c.name;
  }
}

// A catalog.json that is no regular file is no catalogue, and is never waited for or read forever.
TEST(LoadCatalog, ACatalogueThatIsNoRegularFileIsIgnoredAtOnce) {
  TempDir dir;
  // Opening a FIFO for reading blocks until a writer appears. returns_without_waiting confirms
  // that load_catalog returns anyway and falls back to the 86 built-in regions.
  ASSERT_EQ(::mkfifo((dir / "catalog.json").c_str(), 0600), 0);
  EXPECT_EQ(parsers::test_support::returns_without_waiting([&] { return load_catalog(dir.path()); },
                                                           {dir / "catalog.json"})
                .regions.size(),
            86u);
  std::filesystem::remove(dir / "catalog.json");
  // A link to /dev/zero is an endless stream of bytes. It is ignored in the same way.
  std::filesystem::create_symlink("/dev/zero", dir / "catalog.json");
  EXPECT_EQ(load_catalog(dir.path()).regions.size(), 86u);
}

// The overview is looked for at resources/maps/overview.pmtiles. The maps folder is data/maps,
// created together with any missing parents. Without a resources folder there is no overview.
TEST(InitMaps, FindsTheOverviewAndTheMapsFolder) {
  TempDir resources, data;
  std::filesystem::create_directories(resources / "maps");
  pw::write_file(resources / "maps" / "overview.pmtiles",
                 testing::single_tile_archive(0, testing::bytes_of("o"), pw::Compression::None, 0, 7));
  auto maps = init_maps(resources.path(), data.path());
  EXPECT_TRUE(maps->store.has_overview());
  EXPECT_EQ(maps->store.maps_dir(), data / "maps");
  EXPECT_TRUE(std::filesystem::is_directory(data / "maps"));  // created with its parents

  auto without = init_maps(std::nullopt, data / "deeper" / "still");
  EXPECT_FALSE(without->store.has_overview());
  EXPECT_TRUE(std::filesystem::is_directory(data / "deeper" / "still" / "maps"));
}

// Points the temporary folder at `folder` for one test.
class TemporaryFolder {
 public:
  // The previous TMPDIR is saved, if one was set. The destructor can then restore it exactly, or
  // unset it when there was none.
  explicit TemporaryFolder(const std::filesystem::path& folder) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", folder.c_str(), 1);
  }
  ~TemporaryFolder() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> old_;
};

// With no data folder, maps go to TMPDIR/kestrivon-ppk/maps. lstat checks the permission bits of
// kestrivon-ppk itself, not of any link target.
TEST(InitMaps, WithoutAnApplicationDataFolderUsesAnOwnerOnlyFolderInTheTemporaryFolder) {
  TempDir temp;
  TemporaryFolder use(temp.path());
  auto maps = init_maps(std::nullopt, std::nullopt);
  EXPECT_EQ(maps->store.maps_dir(), temp / "kestrivon-ppk" / "maps");
  EXPECT_TRUE(std::filesystem::is_directory(temp / "kestrivon-ppk" / "maps"));
  struct stat st {};
  ASSERT_EQ(::lstat((temp / "kestrivon-ppk").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An existing folder of ours with wider access is narrowed and used.
  ::chmod((temp / "kestrivon-ppk").c_str(), 0755);
  // After chmod to 0755, choose_maps_dir still returns the same path and narrows the folder back
  // to 0700.
  EXPECT_EQ(choose_maps_dir(std::nullopt), temp / "kestrivon-ppk" / "maps");
  ASSERT_EQ(::lstat((temp / "kestrivon-ppk").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A symlink named kestrivon-ppk is not followed. A new 0700 folder whose name starts with
// "kestrivon-ppk-" is made directly in TMPDIR instead. The link's target must stay empty.
TEST(InitMaps, NeverUsesALinkInTheTemporaryFolder) {
  TempDir temp, elsewhere;
  TemporaryFolder use(temp.path());
  std::filesystem::create_directory_symlink(elsewhere.path(), temp / "kestrivon-ppk");
  const std::filesystem::path chosen = choose_maps_dir(std::nullopt);
  EXPECT_EQ(chosen.filename(), "maps");
  EXPECT_EQ(chosen.parent_path().parent_path(), temp.path());
  EXPECT_TRUE(chosen.parent_path().filename().string().starts_with("kestrivon-ppk-"));
  struct stat st {};
  ASSERT_EQ(::lstat(chosen.parent_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

// A map file written after init_maps appears only after map_store_rescan. Downloads are keyed by
// region id and set under downloads_mutex.
TEST(MapsState, ReportsCatalogueInstalledDownloadsOverviewAndFolder) {
  TempDir data;
  auto maps = init_maps(std::nullopt, data.path());
  pw::write_file(data / "maps" / "kursk.pmtiles",
                 testing::single_tile_archive(0, testing::bytes_of("k"), pw::Compression::None, 0, 12));
  map_store_rescan(maps->store);
  {
    std::lock_guard lock(maps->downloads_mutex);
    maps->downloads.emplace("tver", std::make_shared<std::atomic<bool>>(false));
    maps->downloads.emplace("tula", std::make_shared<std::atomic<bool>>(false));
  }
  MapsState state = build_maps_state(*maps);
  EXPECT_EQ(state.catalog.regions.size(), 86u);
  ASSERT_EQ(state.installed.size(), 1u);
  EXPECT_EQ(state.installed[0].id, "kursk");
  // 12 is the max zoom passed when the kursk archive was written.
  EXPECT_EQ(state.installed[0].max_zoom, 12);
  // The order of downloading ids is not fixed, so they are sorted before comparing.
  std::sort(state.downloading.begin(), state.downloading.end());
  EXPECT_EQ(state.downloading, (std::vector<std::string>{"tula", "tver"}));
  // init_maps was given no resources folder, so there is no overview.
  EXPECT_FALSE(state.has_overview);
  EXPECT_EQ(state.folder, (data / "maps").string());
}

}  // namespace
}  // namespace kestrivon::maps
