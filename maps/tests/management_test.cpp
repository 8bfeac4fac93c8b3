// Catalogue refresh, import, removal and cancel: answers and the files they leave.
#include "network_fixture.hpp"

#include <kestrivon/pmtiles_writer/bombs.hpp>

#include <future>

#include <sys/stat.h>

namespace kestrivon::maps::testing {
namespace {

using Files = std::map<std::string, std::uintmax_t>;

// Runs each job at once on the calling thread, as the blocking pool would, and counts them.
struct InlineRunner {
  int jobs = 0;
  std::expected<ImportJobResult, std::string> operator()(std::function<ImportJobResult()> job) {
    ++jobs;
    return job();
  }
};

class MapImport : public MapNetwork {
 protected:
  fs::path source = dir / "usb";
  InlineRunner runner;
  void SetUp() override { fs::create_directories(source); }
  std::expected<void, std::string> import(const std::vector<std::string>& paths) {
    return maps_import(*maps, paths, std::ref(runner));
  }
  std::string put(const std::string& name, const std::string& bytes) {
    write_file(source / name, bytes);
    return (source / name).string();
  }
};

TEST_F(MapNetwork, RefreshStoresTheCatalogueByteForByteAndTheNewerOneWins) {
  const std::string text = "{\"version\": 7, \"built\":\"2026-12-01\",\n \"regions\": [], \"extra\": {\"a\": [1, 2]}}\r\n";
  server.serve("/maps/regions.json", text);
  ASSERT_TRUE(maps_refresh_catalog(*maps, settings()));
  EXPECT_EQ(read_file(maps_dir / "catalog.json"), text);
  EXPECT_EQ(load_catalog(maps_dir).built, "2026-12-01");
  EXPECT_EQ(server.requests().back().range, "");

  const std::string older = R"({"built": "2026-01-01", "regions": []})";
  server.serve("/maps/regions.json", older);
  ASSERT_TRUE(maps_refresh_catalog(*maps, settings()));
  EXPECT_EQ(read_file(maps_dir / "catalog.json"), older);
  EXPECT_EQ(load_catalog(maps_dir).built, "2026-09-24");  // the built-in one is newer
  EXPECT_EQ(files(), Files{});
}

TEST_F(MapNetwork, ARefreshThatFailsKeepsTheOldCatalogue) {
  const std::string old_text = R"({"built": "2026-10-01", "regions": []})";
  write_file(maps_dir / "catalog.json", old_text);
  struct Case {
    std::string name;
    std::optional<std::string> body;
    int status;
    std::uint64_t close_after;
    std::vector<std::string> bases;
    std::string text;  // the whole answer, or its start when it ends with "…"
  };
  const std::uint64_t never = std::numeric_limits<std::uint64_t>::max();
  const std::string big(20u << 20, ' ');
  const std::vector<Case> cases = {
      {"not json", "{\"built\":", 0, never, {}, "Сервер вернул неожиданный перечень карт."},
      {"no regions", R"({"built": "2027-01-01"})", 0, never, {}, "Сервер вернул неожиданный перечень карт."},
      {"huge", big, 0, never, {}, "Сервер вернул неожиданный перечень карт."},
      {"404", std::nullopt, 404, never, {}, "Сервер ответил 404 Not Found на запрос перечня карт."},
      {"refused, then 503", std::nullopt, 503, never, {TestMapServer::refused_base(), server.base()},
       "Сервер ответил 503 Service Unavailable на запрос перечня карт."},
      {"503, then refused", std::nullopt, 503, never, {server.base(), TestMapServer::refused_base()},
       "Не удалось связаться с сервером. Проверьте подключение к интернету."},
      // The words of a download's failure, not the client's alone.
      {"dropped body", R"({"built": "2027-01-01", "regions": []})", 0, 10, {},
       "Ошибка связи с сервером: transfer closed with 28 bytes remaining to read"},
  };
  for (const Case& c : cases) {
    ServedAnswer answer;
    answer.status = c.status;
    answer.body = c.body;
    answer.close_after = c.close_after;
    server.plan("/maps/regions.json", {answer});
    const auto result = maps_refresh_catalog(*maps, settings(c.bases));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.text) << c.name;
    EXPECT_EQ(read_file(maps_dir / "catalog.json"), old_text) << c.name;
  }
  // A body that stops coming, or comes too slowly, is a server that does not answer.
  ServedAnswer stalled;
  stalled.stall_after = 10;
  stalled.stall = 10s;
  ServedAnswer trickle;
  trickle.piece_bytes = 1;
  trickle.piece_delay = 100ms;
  for (const ServedAnswer& answer : {stalled, trickle}) {
    server.plan("/maps/regions.json", {answer});
    server.serve("/maps/regions.json", R"({"built": "2027-01-01", "regions": []})");
    EXPECT_EQ(maps_refresh_catalog(*maps, settings()).error(), "Сервер не отвечает. Проверьте подключение к интернету.");
    EXPECT_EQ(read_file(maps_dir / "catalog.json"), old_text);
    server.release_stalls();
  }
  server.plan("/maps/regions.json", {ServedAnswer{}});
  auto empty = settings();
  empty.server_bases.clear();
  EXPECT_EQ(maps_refresh_catalog(*maps, empty).error(), "Список адресов сервера пуст.");
  auto no_ca = settings();
  no_ca.ca_file = dir / "missing.pem";
  EXPECT_EQ(maps_refresh_catalog(*maps, no_ca).error(), "Не удалось подготовить сетевой запрос: " +
                                                            (dir / "missing.pem").string() +
                                                            ": No such file or directory (os error 2)");
  EXPECT_EQ(read_file(maps_dir / "catalog.json"), old_text);
  EXPECT_EQ(files(), Files{});
}

TEST_F(MapNetwork, ACatalogueThatCannotBeSavedSaysWhy) {
  server.serve("/maps/regions.json", R"({"built": "2027-01-01", "regions": []})");
  Maps missing(std::nullopt, dir / "no-such-folder" / "maps");
  EXPECT_EQ(maps_refresh_catalog(missing, settings()).error(),
            "Не удалось сохранить перечень карт: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir / "no-such-folder"));
  fs::create_directory(maps_dir / "catalog.json");
  EXPECT_EQ(maps_refresh_catalog(*maps, settings()).error(),
            "Не удалось сохранить перечень карт: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(maps_dir / "catalog.json"));
  EXPECT_EQ(files(), Files{});  // no file of the refresh left beside it
}

TEST_F(MapImport, InstallsFilesUnderTheirStemVerifiedByARegionsFileBesideThem) {
  const std::string moscow = archive_bytes(20'000, 21);
  const std::string area = archive_bytes(10'000, 22);
  const std::vector<std::string> paths = {put("moscow.pmtiles", moscow), put("area.dat", area),
                                          put("a.b.pmtiles", area)};
  write_file(source / "regions.json", catalog_text("2026-01-01", {{"moscow", "moscow.pmtiles", 1, hex_sha256(moscow)}}));
  ASSERT_TRUE(import(paths));
  EXPECT_EQ(runner.jobs, 3);
  EXPECT_EQ(files(), (Files{{"a.b.pmtiles", area.size()}, {"area.pmtiles", area.size()}, {"moscow.pmtiles", moscow.size()}}));
  EXPECT_EQ(installed(), (std::vector<std::string>{"a.b", "area", "moscow"}));
  EXPECT_EQ(read_file(maps_dir / "moscow.pmtiles"), moscow);
}

TEST_F(MapImport, AWrongDigestKeepsTheOldArchiveAndLeavesNoPartialFile) {
  const std::string old_archive = archive_bytes(5'000, 23);
  write_file(maps_dir / "moscow.pmtiles", old_archive);
  map_store_rescan(maps->store);
  const std::string path = put("moscow.pmtiles", archive_bytes(20'000, 24));
  write_file(source / "regions.json", catalog_text("2026-01-01", {{"moscow", "moscow.pmtiles", 1, std::string(64, '0')}}));
  EXPECT_EQ(import({path}).error(), "Не все карты удалось поставить:\nmoscow.pmtiles: не сходится контрольная сумма — файл повреждён");
  EXPECT_EQ(files(), (Files{{"moscow.pmtiles", old_archive.size()}}));
  EXPECT_EQ(installed(), std::vector<std::string>{"moscow"});
}

TEST_F(MapImport, RegionsFilesThatDoNotBindTheFileLeaveItUnverified) {
  const std::string archive = archive_bytes(20'000, 25);
  const std::string path = put("moscow.pmtiles", archive);
  // The name differs in letter case only: not the same file.
  write_file(source / "regions.json", catalog_text("2026-01-01", {{"moscow", "Moscow.pmtiles", 1, std::string(64, '0')}}));
  ASSERT_TRUE(import({path}));
  ASSERT_TRUE(maps_remove(*maps, "moscow"));
  write_file(source / "regions.json", "{not json");
  ASSERT_TRUE(import({path}));
  EXPECT_EQ(files(), (Files{{"moscow.pmtiles", archive.size()}}));
}

TEST_F(MapImport, ANonArchiveAmongThreeFilesIsTheOnlyLine) {
  const std::string first = archive_bytes(10'000, 26);
  const std::string third = archive_bytes(12'000, 27);
  const std::string second_path = put("notes.pmtiles", "just text");
  mkfifo((source / "pipe.pmtiles").c_str(), 0600);  // never opened, so the import cannot hang on it
  const auto result = import({put("first.pmtiles", first), second_path, (source / "pipe.pmtiles").string(),
                              put("..pmtiles", first), put("third.pmtiles", third), (source / "..").string()});
  EXPECT_EQ(result.error(), "Не все карты удалось поставить:\nnotes.pmtiles: " + second_path +
                                " — не файл карты PMTiles версии 3\npipe.pmtiles: " + (source / "pipe.pmtiles").string() +
                                " — не файл карты PMTiles версии 3\n..pmtiles: Недопустимое имя карты: «.».");
  EXPECT_EQ(files(), (Files{{"first.pmtiles", first.size()}, {"third.pmtiles", third.size()}}));
  EXPECT_EQ(installed(), (std::vector<std::string>{"first", "third"}));
  EXPECT_EQ(runner.jobs, 2);
}

// Archives made to harm the reader are refused by the import like any other non-archive: the root
// bombs at once, and nothing of theirs reaches the maps folder.
TEST_F(MapImport, ArchivesWhoseRootClaimsTooMuchAreRefused) {
  std::vector<std::string> paths;
  for (const pmtiles_writer::Bomb& bomb : pmtiles_writer::directory_bombs()) {
    if (bomb.where != pmtiles_writer::Bomb::Where::Root) continue;
    paths.push_back(put(std::string(bomb.name) + ".pmtiles", std::string(bomb.archive.begin(), bomb.archive.end())));
  }
  const auto result = import(paths);
  ASSERT_FALSE(result);
  EXPECT_EQ(files(), Files{});
  EXPECT_EQ(runner.jobs, 0);
  // Each named with the reader's text: damaged when the count cannot be held, not an archive when
  // its length is past the bounds.
  for (const std::string& path : paths) {
    const bool too_long = path.find("length") != std::string::npos;
    const std::string text = too_long ? path + " \u2014 не файл карты PMTiles версии 3" : "файл карты " + path + " повреждён";
    EXPECT_NE(result.error().find(text), std::string::npos) << result.error();
  }
}

// An archive whose root directory is sound but whose leaves break the reader's bounds would be
// installed and listed, and answer every tile with an error. Each is refused with the text a tile
// lookup would give, and archives with leaves in bounds still install.
TEST_F(MapImport, ArchivesWhoseLeavesBreakTheBoundsAreRefused) {
  const auto gzip_archive = [](pw::Bytes root, pw::Bytes leaves) {
    pw::RawArchive raw;
    raw.header.internal_compression = pw::Compression::Gzip;
    raw.header.max_zoom = 14;
    raw.root = std::move(root);
    raw.leaves = std::move(leaves);
    raw.tiles = bytes_of("tile");
    return pw::assemble(std::move(raw));
  };
  // Leaves of `entries` tile entries (800 KB inflated for 200,000: in bounds), one pointed to 100
  // times or 100 distinct ones: the distinct ones are 80 MB of directories behind a file of a few
  // hundred kilobytes, while the shared one is read once, by the check as by the lookups.
  const auto leaves = [&](std::uint64_t entries, bool distinct, bool varied = false, std::size_t count = 100) {
    std::vector<pw::Entry> tiles;
    if (varied) tiles = pw::varied_runs(0, entries);
    for (std::uint64_t i = 0; i < entries && !varied; ++i) tiles.push_back({i, 0, 4, 1});
    const pw::Bytes leaf = pw::gzip(pw::encode_directory(tiles), 9);
    pw::Bytes section;
    std::vector<pw::Entry> pointers;
    for (std::uint64_t i = 0; i < (distinct ? count : 1); ++i) {
      pointers.push_back({i * entries * 16, section.size(), static_cast<std::uint32_t>(leaf.size()), 0});
      section.insert(section.end(), leaf.begin(), leaf.end());
    }
    while (pointers.size() < count) pointers.push_back({pointers.size() * entries * 16, 0, static_cast<std::uint32_t>(leaf.size()), 0});
    return gzip_archive(pw::gzip(pw::encode_directory(pointers)), section);
  };
  struct Case {
    std::string name;
    pw::Bytes archive;
    std::string text;  // "corrupt", "not" or "" (installed)
  };
  std::vector<Case> cases = {
      {"four leaf levels", nested_archive(4), "corrupt"},
      {"100 distinct leaves", leaves(200'000, true), "not"},
      {"a leaf pointed to 100 times", leaves(200'000, false), ""},
      {"a leaf of more entries than a directory may hold", leaves(max_directory_entries + 1, false, true, 1), "not"},
      {"three leaf levels", nested_archive(3), ""},
  };
  for (const pmtiles_writer::Bomb& bomb : pmtiles_writer::directory_bombs()) {
    if (bomb.where != pmtiles_writer::Bomb::Where::Leaf) continue;
    cases.push_back({std::string(bomb.name), bomb.archive, "corrupt"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = put("leaves.pmtiles", std::string(c.archive.begin(), c.archive.end()));
    ASSERT_TRUE(pmtiles_open(path)) << "the root alone is sound";
    const auto result = import({path});
    if (c.text.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(installed(), std::vector<std::string>{"leaves"});
      ASSERT_TRUE(maps_remove(*maps, "leaves"));
      continue;
    }
    const std::string reader = c.text == "not" ? path + " — не файл карты PMTiles версии 3" : "файл карты " + path + " повреждён";
    EXPECT_EQ(result.error(), "Не все карты удалось поставить:\nleaves.pmtiles: " + reader);
    EXPECT_EQ(files(), Files{});
    EXPECT_TRUE(installed().empty());
  }
  // Nothing of a bomb was copied: only the archives in bounds reached the blocking pool.
  EXPECT_EQ(runner.jobs, 2);
}

TEST_F(MapImport, AnEmptyListOnlyRescans) {
  write_file(maps_dir / "spb.pmtiles", archive_bytes(5'000, 28));
  ASSERT_TRUE(import({}));
  EXPECT_EQ(installed(), std::vector<std::string>{"spb"});
}

TEST_F(MapImport, ACopyingJobThatEndsAbnormallyStopsTheImportWithoutRescan) {
  write_file(maps_dir / "first.pmtiles", archive_bytes(5'000, 29));
  map_store_rescan(maps->store);
  const std::vector<std::string> paths = {put("first.pmtiles", archive_bytes(6'000, 30)),
                                          put("second.pmtiles", archive_bytes(6'000, 31))};
  int jobs = 0;
  const auto result = maps_import(*maps, paths, [&jobs](std::function<ImportJobResult()>) {
    ++jobs;
    return std::expected<ImportJobResult, std::string>(std::unexpected(std::string("Копирование прервано: сбой")));
  });
  EXPECT_EQ(result.error(), "Копирование прервано: сбой");
  EXPECT_EQ(jobs, 1);
  EXPECT_TRUE(installed().empty());  // closed before the job; no rescan brought it back
  EXPECT_FALSE(fs::exists(maps_dir / "second.pmtiles"));
}

TEST_F(MapImport, ImportFileWorkFailuresAreTheFileSystemsText) {
  const std::string archive = archive_bytes(5'000, 32);
  write_file(dir / "source.pmtiles", archive);
  fs::create_directories(dir / "target.pmtiles" / "inside");
  EXPECT_EQ(import_map_file(dir / "p.part", dir / "source.pmtiles", dir / "target.pmtiles", std::nullopt).error(),
            "Is a directory (os error 21)");
  EXPECT_EQ(read_file(dir / "p.part"), archive);  // a failed move leaves the partial file
  EXPECT_EQ(import_map_file(dir / "q.part", dir / "missing", dir / "t.pmtiles", std::nullopt).error(),
            "No such file or directory (os error 2)");
  // The maps folder's place is taken by a file.
  EXPECT_EQ(import_map_file(dir / "source.pmtiles" / "r.part", dir / "source.pmtiles", dir / "r.pmtiles", std::nullopt).error(),
            "Not a directory (os error 20)");
  EXPECT_EQ(read_file(dir / "source.pmtiles"), archive);
}

TEST_F(MapNetwork, RemoveDeletesTheArchiveAndThePartialFile) {
  write_file(maps_dir / "moscow.pmtiles", archive_bytes(5'000, 33));
  write_file(maps_dir / "moscow.part", "part");
  write_file(maps_dir / "tver.part", "part");
  map_store_rescan(maps->store);
  ASSERT_EQ(installed(), std::vector<std::string>{"moscow"});
  ASSERT_TRUE(maps_remove(*maps, "moscow"));
  ASSERT_TRUE(maps_remove(*maps, "tver"));
  ASSERT_TRUE(maps_remove(*maps, "nothing"));
  EXPECT_EQ(files(), Files{});
  EXPECT_TRUE(installed().empty());
}

TEST_F(MapNetwork, ARemovalThatFailsKeepsThePartialFile) {
  fs::create_directories(maps_dir / "moscow.pmtiles" / "inside");
  write_file(maps_dir / "moscow.part", "part");
  EXPECT_EQ(maps_remove(*maps, "moscow").error(), "Не удалось удалить карту: Is a directory (os error 21)");
  EXPECT_EQ(files(), (Files{{"moscow.part", 4}, {"moscow.pmtiles", 0}}));
}

TEST_F(MapNetwork, UnsafeIdsAreRefusedBeforeAnyFileIsTouched) {
  write_file(dir / "data" / "..pmtiles", "x");
  write_file(dir / "data" / "outside.pmtiles", "x");
  for (const std::string& id : std::vector<std::string>{"..", ".", "", "../outside", std::string("a\0b", 3)}) {
    EXPECT_EQ(maps_remove(*maps, id).error(), "Недопустимое имя карты: «" + id + "».");
  }
  EXPECT_TRUE(fs::exists(dir / "data" / "..pmtiles"));
  EXPECT_TRUE(fs::exists(dir / "data" / "outside.pmtiles"));
}

// A download of the id holds its files: an import or a removal of that id meanwhile is refused,
// and the download still ends with its own, complete archive.
TEST_F(MapImport, ImportAndRemovalOfADownloadingIdAreRefused) {
  const std::string archive = archive_bytes(200'000, 34);
  publish("moscow", archive);
  auto running = start_stalled_download("moscow", 64 * 1024);

  const std::string busy = "Карта «moscow» сейчас скачивается. Остановите скачивание и повторите.";
  EXPECT_EQ(maps_remove(*maps, "moscow").error(), busy);
  EXPECT_EQ(import({put("moscow.pmtiles", archive_bytes(9'000, 35))}).error(),
            "Не все карты удалось поставить:\nmoscow.pmtiles: " + busy);
  EXPECT_EQ(runner.jobs, 0);
  EXPECT_EQ(files(), (Files{{"moscow.part", 64 * 1024}}));

  server.release_stalls();
  ASSERT_TRUE(running.get());
  EXPECT_EQ(read_file(maps_dir / "moscow.pmtiles"), archive);
  ASSERT_TRUE(maps_remove(*maps, "moscow"));
  EXPECT_EQ(files(), Files{});
}

// An import or removal in progress holds the id's files against a download that starts meanwhile.
TEST_F(MapNetwork, ADownloadOfAnIdThatIsBeingInstalledIsRefused) {
  publish("moscow", archive_bytes(10'000, 36));
  auto claim = RegionClaim::take(*maps, "moscow", RegionClaim::Work::FileChange);
  ASSERT_TRUE(claim);
  EXPECT_EQ(download("moscow").error(), "Карта «moscow» сейчас ставится или удаляется. Дождитесь окончания и повторите.");
  EXPECT_EQ(maps_remove(*maps, "moscow").error(),
            "Карта «moscow» сейчас ставится или удаляется. Дождитесь окончания и повторите.");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(maps->downloads.empty());
}

}  // namespace
}  // namespace kestrivon::maps::testing
