// Downloads from the tests' own map server: every way a transfer can end, with the answer's text
// and the files left in the maps folder.
#include "network_fixture.hpp"
#include "unanswered_lookup.hpp"

#include <kestrivon/maps/region_files.hpp>

#include <csignal>
#include <future>
#include <thread>

#include <sys/resource.h>

namespace kestrivon::maps::testing {
namespace {

const std::string kept = " Скачанное сохранено, можно продолжить.";
const std::string no_answer = "Сервер не отвечает. Проверьте подключение к интернету.";
const std::string no_connection = "Не удалось связаться с сервером. Проверьте подключение к интернету.";

using Files = std::map<std::string, std::uintmax_t>;

TEST_F(MapNetwork, FirstDownloadInstallsTheArchiveAndReportsEveryPiece) {
  const std::string archive = archive_bytes(300'000, 1);
  publish("moscow", archive);
  ASSERT_TRUE(download("moscow")) << download("moscow").error();
  EXPECT_EQ(files(), (Files{{"moscow.pmtiles", archive.size()}}));
  EXPECT_EQ(read_file(maps_dir / "moscow.pmtiles"), archive);
  EXPECT_EQ(installed(), std::vector<std::string>{"moscow"});
  EXPECT_FALSE(downloading("moscow"));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/maps/moscow.pmtiles");
  EXPECT_EQ(requests[0].range, "");
  ASSERT_GE(events.size(), 2u);
  std::uint64_t previous = 0;
  for (const MapsProgress& p : events) {
    EXPECT_EQ(p.id, "moscow");
    EXPECT_EQ(p.total, archive.size());
    EXPECT_GT(p.received, previous);
    previous = p.received;
  }
  EXPECT_LE(events.front().received, 64u * 1024);
  EXPECT_EQ(events.back().received, archive.size());
}

TEST_F(MapNetwork, ResumesAfterADropWithARangeRequestAndAppends) {
  const std::string archive = archive_bytes(300'000, 2);
  publish("tver", archive);
  ServedAnswer drop;
  drop.close_after = 100'000;
  server.plan("/maps/tver.pmtiles", {drop, ServedAnswer{}});

  const auto first = download("tver");
  ASSERT_FALSE(first);
  // The client's own description of the early end, between our two texts.
  EXPECT_TRUE(first.error().starts_with("Ошибка связи с сервером: transfer closed")) << first.error();
  EXPECT_TRUE(first.error().ends_with(kept)) << first.error();
  EXPECT_EQ(files(), (Files{{"tver.part", 100'000}}));
  EXPECT_EQ(read_file(maps_dir / "tver.part"), archive.substr(0, 100'000));
  EXPECT_FALSE(downloading("tver"));

  events.clear();
  ASSERT_TRUE(download("tver"));
  EXPECT_EQ(server.requests().back().range, "bytes=100000-");
  ASSERT_FALSE(events.empty());
  EXPECT_GT(events.front().received, 100'000u);
  EXPECT_LE(events.front().received, 100'000u + 64 * 1024);
  EXPECT_EQ(files(), (Files{{"tver.pmtiles", archive.size()}}));
  EXPECT_EQ(read_file(maps_dir / "tver.pmtiles"), archive);
}

TEST_F(MapNetwork, AServerThatIgnoresRangeRestartsTheFileFromZero) {
  const std::string archive = archive_bytes(200'000, 3);
  publish("kursk", archive);
  write_file(maps_dir / "kursk.part", std::string(1000, 'x'));  // not even a prefix of the file
  ServedAnswer whole;
  whole.ignore_range = true;
  server.plan("/maps/kursk.pmtiles", {whole});

  ASSERT_TRUE(download("kursk"));
  EXPECT_EQ(server.requests().back().range, "bytes=1000-");
  ASSERT_FALSE(events.empty());
  EXPECT_LE(events.front().received, 64u * 1024);
  EXPECT_EQ(read_file(maps_dir / "kursk.pmtiles"), archive);
  EXPECT_EQ(files(), (Files{{"kursk.pmtiles", archive.size()}}));
}

TEST_F(MapNetwork, ACompletePartialFileIsVerifiedWithoutAnyRequest) {
  const std::string archive = archive_bytes(50'000, 4);
  publish("orel", archive);
  publish("tula", archive);
  write_file(maps_dir / "orel.part", archive);
  write_file(maps_dir / "tula.part", archive + "trailing bytes");  // longer than the size: verified, fails

  ASSERT_TRUE(download("orel"));
  EXPECT_EQ(download("tula").error(), "Файл карты пришёл повреждённым. Попробуйте скачать ещё раз.");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(files(), (Files{{"orel.pmtiles", archive.size()}}));
}

// Without a catalogue size the partial file's length says nothing: the server is asked for the rest,
// and when it has nothing more (416 naming a length the partial file already holds), the partial file
// is whole and its digest decides, as a stop during the digest leaves it.
TEST_F(MapNetwork, WithoutACatalogueSizeARequestIsAlwaysSent) {
  const std::string archive = archive_bytes(50'000, 5);
  const std::string range = "bytes=" + std::to_string(archive.size()) + "-";
  const std::string corrupted = "Файл карты пришёл повреждённым. Попробуйте скачать ещё раз.";
  ServedAnswer bare_416;  // no Content-Range: nothing says the partial file is whole
  bare_416.status = 416;
  struct Case {
    std::string name;
    std::string partial;
    std::optional<std::string> digest;  // the catalogue's, when not the archive's
    std::optional<ServedAnswer> answer;
    std::string range;
    std::string text;  // empty: installed
    Files left;
  };
  const std::vector<Case> cases = {
      {"whole", archive, std::nullopt, std::nullopt, range, "", {{"lipetsk.pmtiles", archive.size()}}},
      {"whole, another digest", archive, hex_sha256("other"), std::nullopt, range, corrupted, {}},
      {"longer than the server's", archive + "tail", std::nullopt, std::nullopt,
       "bytes=" + std::to_string(archive.size() + 4) + "-", corrupted, {}},
      {"416 without a length", archive, std::nullopt, bare_416, range,
       "Сервер ответил 416 Range Not Satisfiable на запрос карты.", {{"lipetsk.part", archive.size()}}},
      {"a prefix", archive.substr(0, 1000), std::nullopt, std::nullopt, "bytes=1000-", "",
       {{"lipetsk.pmtiles", archive.size()}}},
  };
  for (const Case& c : cases) {
    fs::remove(maps_dir / "lipetsk.pmtiles");
    map_store_rescan(maps->store);
    publish("lipetsk", archive, c.digest, 0);
    server.plan("/maps/lipetsk.pmtiles", {c.answer.value_or(ServedAnswer{})});
    write_file(maps_dir / "lipetsk.part", c.partial);
    const std::size_t before = server.requests().size();
    const auto result = download("lipetsk");
    if (c.text.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error();
      EXPECT_EQ(installed(), std::vector<std::string>{"lipetsk"}) << c.name;
    } else {
      EXPECT_EQ(result.error(), c.text) << c.name;
    }
    EXPECT_EQ(server.requests().size(), before + 1) << c.name;
    EXPECT_EQ(server.requests().back().range, c.range) << c.name;
    EXPECT_EQ(files(), c.left) << c.name;
    fs::remove(maps_dir / "lipetsk.part");
  }
}

TEST_F(MapNetwork, AWrongFileIsDeletedAndTheNextAttemptStartsFromZero) {
  const std::string archive = archive_bytes(100'000, 6);
  publish("ryazan", archive);
  ServedAnswer wrong;
  wrong.body = archive_bytes(100'000, 7);
  server.plan("/maps/ryazan.pmtiles", {wrong, ServedAnswer{}});

  EXPECT_EQ(download("ryazan").error(), "Файл карты пришёл повреждённым. Попробуйте скачать ещё раз.");
  EXPECT_EQ(files(), Files{});
  ASSERT_TRUE(download("ryazan"));
  EXPECT_EQ(server.requests().back().range, "");
  EXPECT_EQ(read_file(maps_dir / "ryazan.pmtiles"), archive);
}

TEST_F(MapNetwork, DigestsCompareWithoutRegardToCaseButNeverAcrossLengths) {
  EXPECT_TRUE(digest_matches("00ab", "00AB"));
  EXPECT_FALSE(digest_matches("00ab", "00ab0"));
  EXPECT_FALSE(digest_matches("00ab", ""));
  const std::string archive = archive_bytes(20'000, 8);
  std::string upper = hex_sha256(archive);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  publish("smolensk", archive, upper);
  ASSERT_TRUE(download("smolensk"));
  EXPECT_EQ(files(), (Files{{"smolensk.pmtiles", archive.size()}}));
}

TEST_F(MapNetwork, AStopKeepsThePartialFileAndANewDownloadResumesIt) {
  const std::string archive = archive_bytes(400'000, 9);
  publish("tambov", archive);
  ServedAnswer slow;
  slow.piece_bytes = 16 * 1024;
  slow.piece_delay = 20ms;
  server.plan("/maps/tambov.pmtiles", {slow, ServedAnswer{}});
  on_event = [this](const MapsProgress& p) {
    if (p.received >= 48 * 1024) maps_cancel(*maps, "tambov");
  };

  EXPECT_EQ(download("tambov").error(), "Скачивание остановлено.");
  EXPECT_FALSE(downloading("tambov"));
  const std::uint64_t kept_bytes = events.back().received;
  EXPECT_LT(kept_bytes, archive.size());
  EXPECT_EQ(files(), (Files{{"tambov.part", kept_bytes}}));
  EXPECT_EQ(read_file(maps_dir / "tambov.part"), archive.substr(0, kept_bytes));

  on_event = nullptr;
  ASSERT_TRUE(download("tambov"));
  EXPECT_EQ(server.requests().back().range, "bytes=" + std::to_string(kept_bytes) + "-");
  EXPECT_EQ(read_file(maps_dir / "tambov.pmtiles"), archive);
}

TEST_F(MapNetwork, CancelOfAnIdThatIsNotDownloadingChangesNothing) {
  maps_cancel(*maps, "nowhere");
  EXPECT_TRUE(maps->downloads.empty());
}

TEST_F(MapNetwork, ASecondDownloadOfTheSameIdIsRefusedWhileTheFirstGoesOn) {
  const std::string archive = archive_bytes(200'000, 10);
  publish("vladimir", archive);
  auto first = start_stalled_download("vladimir", 64 * 1024);
  EXPECT_TRUE(downloading("vladimir"));
  EXPECT_EQ(maps_download(*maps, settings(), "vladimir", nullptr).error(), "Эта карта уже скачивается.");
  EXPECT_TRUE(downloading("vladimir"));
  server.release_stalls();
  ASSERT_TRUE(first.get());
  EXPECT_FALSE(downloading("vladimir"));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(files(), (Files{{"vladimir.pmtiles", archive.size()}}));
}

TEST_F(MapNetwork, FailsOverToTheNextServerOnlyBeforeAnAnswerIsAccepted) {
  const std::string archive = archive_bytes(150'000, 11);
  publish("penza", archive);
  ServedAnswer unavailable;
  unavailable.status = 503;
  server.plan("/maps/penza.pmtiles", {unavailable, ServedAnswer{}});
  ASSERT_TRUE(download("penza", settings({server.base(), server.base()})));
  EXPECT_EQ(server.requests().size(), 2u);
  ASSERT_TRUE(maps_remove(*maps, "penza"));

  ASSERT_TRUE(download("penza", settings({TestMapServer::refused_base(), server.base()})));
  EXPECT_EQ(server.requests().size(), 3u);
  ASSERT_TRUE(maps_remove(*maps, "penza"));

  ServedAnswer drop;
  drop.close_after = 1000;
  server.plan("/maps/penza.pmtiles", {drop, ServedAnswer{}});
  const auto broken = download("penza", settings({server.base(), server.base()}));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().ends_with(kept));
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(files(), (Files{{"penza.part", 1000}}));
}

TEST_F(MapNetwork, FailuresBeforeAnAcceptedAnswerLeaveThePartialFileUntouched) {
  const std::string archive = archive_bytes(50'000, 12);
  publish("omsk", archive);
  write_file(maps_dir / "omsk.part", archive.substr(0, 1000));
  SilentListener silent;
  struct Case {
    std::string name;
    int status;
    std::vector<std::string> bases;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"404", 404, {}, "Сервер ответил 404 Not Found на запрос карты."},
      {"416", 416, {}, "Сервер ответил 416 Range Not Satisfiable на запрос карты."},
      {"503", 503, {}, "Сервер ответил 503 Service Unavailable на запрос карты."},
      {"599", 599, {}, "Сервер ответил 599 <unknown status code> на запрос карты."},
      {"refused", 0, {TestMapServer::refused_base()}, no_connection},
      {"refused after 503", 503, {server.base(), TestMapServer::refused_base()}, no_connection},
      {"503 after refused", 503, {TestMapServer::refused_base(), server.base()},
       "Сервер ответил 503 Service Unavailable на запрос карты."},
      {"invalid address", 0, {"bogus://127.0.0.1"}, "Ошибка связи с сервером: Protocol \"bogus\" not supported"},
  };
  for (const Case& c : cases) {
    ServedAnswer answer;
    answer.status = c.status;
    server.plan("/maps/omsk.pmtiles", {answer});
    auto s = settings(c.bases);
    const auto result = download("omsk", s);
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().starts_with(c.text)) << c.name << ": " << result.error();
    EXPECT_EQ(files(), (Files{{"omsk.part", 1000}})) << c.name;
    EXPECT_EQ(read_file(maps_dir / "omsk.part"), archive.substr(0, 1000)) << c.name;
    EXPECT_FALSE(downloading("omsk")) << c.name;
  }
  auto empty = settings();
  empty.server_bases.clear();
  EXPECT_EQ(download("omsk", empty).error(), "Список адресов сервера пуст.");
  EXPECT_TRUE(events.empty());
}

TEST_F(MapNetwork, TimeOutsSayTheServerDoesNotAnswer) {
  const std::string archive = archive_bytes(150'000, 13);
  publish("tomsk", archive);
  SilentListener silent;

  auto connect = settings({silent.base()});
  connect.connect_timeout = 300ms;
  connect.read_timeout = 10s;
  EXPECT_EQ(download("tomsk", connect).error(), no_answer);
  EXPECT_EQ(files(), Files{});

  auto quick = settings();
  quick.read_timeout = 1s;  // long enough for a busy machine to send what comes before the stall
  ServedAnswer late_head;
  late_head.stall_before_head = 5s;
  server.plan("/maps/tomsk.pmtiles", {late_head});
  EXPECT_EQ(download("tomsk", quick).error(), no_answer);
  EXPECT_EQ(files(), Files{});
  server.release_stalls();

  ServedAnswer pause;
  pause.stall_after = 50'000;
  pause.stall = 5s;
  server.plan("/maps/tomsk.pmtiles", {pause});
  EXPECT_EQ(download("tomsk", quick).error(), no_answer + kept);
  EXPECT_EQ(files(), (Files{{"tomsk.part", 50'000}}));
  server.release_stalls();
}

TEST_F(MapNetwork, LocalFailuresNameTheFileSystemsError) {
  const std::string archive = archive_bytes(30'000, 14);
  publish("kaluga", archive);
  publish("ivanovo", archive);

  // The partial file's place is taken by a folder.
  fs::create_directory(maps_dir / "kaluga.part");
  EXPECT_EQ(download("kaluga").error(), "Не удалось записать карту: Is a directory (os error 21)");

  // The archive's place is taken by a folder that is not empty: the complete partial file stays.
  fs::create_directories(maps_dir / "ivanovo.pmtiles" / "inside");
  const auto rename = download("ivanovo");
  ASSERT_FALSE(rename);
  EXPECT_TRUE(rename.error().starts_with("Не удалось сохранить карту: ")) << rename.error();
  EXPECT_EQ(read_file(maps_dir / "ivanovo.part"), archive);

  // The file system refuses to let the partial file grow past 100,000 bytes: what was written stays.
  publish("kostroma", archive_bytes(300'000, 19));
  const auto too_large = with_file_size_limit(100'000, [this] { return download("kostroma"); });
  EXPECT_EQ(too_large.error(), "Не удалось записать карту: File too large (os error 27)");
  EXPECT_EQ(fs::file_size(maps_dir / "kostroma.part"), 100'000u);

  // A client without its trusted certificates cannot be made.
  auto no_ca = settings();
  no_ca.ca_file = dir / "missing.pem";
  EXPECT_EQ(download("kaluga", no_ca).error(), "Не удалось подготовить сетевой запрос: " + (dir / "missing.pem").string() +
                                                   ": No such file or directory (os error 2)");

}

// A certificate the client does not trust is said so, for a download and for the catalogue: it is
// no missing connection, and the user must not be sent to check the cable.
TEST_F(MapNetwork, CertificatesTheClientDoesNotTrustAreSaidSo) {
  const std::string archive = archive_bytes(30'000, 21);
  publish("kaluga", archive);
  const std::string untrusted =
      "Сертификат сервера не заслуживает доверия, соединение прервано. Проверьте дату и время на компьютере.";
  TempDir other;
  TempDir another;
  // Issued by an authority the client was not told to trust.
  TestMapServer stranger(other.path());
  // Trusted (its certificate is the client's authority) but made out for another name.
  TestMapServer misnamed(another.path(), "DNS:maps.example.org");
  struct Case {
    std::string name;
    TestMapServer* server;
    std::filesystem::path ca_file;
  };
  const std::vector<Case> cases = {
      {"another authority", &stranger, server.ca_file()},
      {"another name", &misnamed, misnamed.ca_file()},
  };
  for (const Case& c : cases) {
    c.server->serve("/maps/kaluga.pmtiles", archive);
    c.server->serve("/maps/regions.json", read_file(maps_dir / "catalog.json"));
    auto s = settings({c.server->base()});
    s.ca_file = c.ca_file;
    EXPECT_EQ(download("kaluga", s).error(), untrusted) << c.name;
    EXPECT_EQ(maps_refresh_catalog(*maps, s).error(), untrusted) << c.name;
    EXPECT_TRUE(c.server->requests().empty()) << c.name;
  }
  EXPECT_EQ(files(), Files{});
}

// No descriptor left for a socket is this computer's shortage, not a missing connection.
TEST_F(MapNetwork, ASocketThatCannotBeMadeIsTheSystemsCause) {
  auto client = HttpClient::build(settings());
  ASSERT_TRUE(client) << client.error();
  const HttpClient::Receiver receiver{[](long) { return true; }, [](std::span<const char>) { return true; }, {}};
  const auto outcome =
      with_descriptors_exhausted([&] { return client->get(server.base() + "/maps/x.pmtiles", std::nullopt, receiver); });
  ASSERT_FALSE(outcome.head_received);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(network_error_text(*outcome.error), "Ошибка связи с сервером: Too many open files (os error 24)") << outcome.error->description;
  EXPECT_TRUE(server.requests().empty());
}

// A stop is seen within a fraction of a second whatever the transfer waits for: before, it waited
// for the server's next bytes or for the 60-s read time-out (57 s after a silent server's TLS), or
// for a name look-up to give up (17 s with a resolver that does not answer).
TEST_F(MapNetwork, AStopEndsTheDownloadInEveryPhase) {
  const std::string archive = archive_bytes(100'000, 22);
  publish("yakutia", archive);
  SilentListener silent;
  const auto [no_reply, slow_head, trickle] = waiting_answers();
  struct Case {
    std::string name;
    ServedAnswer answer;
    std::vector<std::string> bases;
    std::chrono::milliseconds settle;  // after the request was seen, for the phase to begin
    bool body;                         // whether a piece arrives first (and stays in the partial file)
  };
  const std::vector<Case> cases = {
      {"name look-up never answered", {}, {"https://" + std::string(unanswered_host)}, 500ms, false},
      {"TLS handshake never answered", {}, {silent.base()}, 500ms, false},
      {"no reply after the request", no_reply, {}, 0ms, false},
      {"a head line every 5 s", slow_head, {}, 1s, false},
      {"a body piece every 5 s", trickle, {}, 0ms, true},
  };
  auto s = settings();
  s.connect_timeout = 60s;
  s.read_timeout = 60s;
  UnansweredLookups lookups;
  for (const Case& c : cases) {
    server.plan("/maps/yakutia.pmtiles", {c.answer});
    const std::size_t seen = server.requests().size();
    {
      std::lock_guard lock(events_mutex);
      events.clear();
    }
    auto request = s;
    if (!c.bases.empty()) request.server_bases = c.bases;
    auto running = std::async(std::launch::async, [&] { return download("yakutia", request); });
    // Into the phase: the request reached the server (and, for a body, its first piece arrived).
    while (c.bases.empty() && server.requests().size() == seen) std::this_thread::sleep_for(10ms);
    while (c.body && running.wait_for(10ms) != std::future_status::ready) {
      std::lock_guard lock(events_mutex);
      if (!events.empty()) break;
    }
    std::this_thread::sleep_for(c.settle);
    ASSERT_TRUE(downloading("yakutia")) << c.name;
    const auto asked = std::chrono::steady_clock::now();
    maps_cancel(*maps, "yakutia");
    ASSERT_EQ(running.wait_for(1min), std::future_status::ready) << c.name;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    EXPECT_EQ(running.get().error(), "Скачивание остановлено.") << c.name;
    // Well under the read time-out even on a loaded machine; a stop is looked for five times a second.
    EXPECT_LT(took, 15s) << c.name;
    std::printf("%s: stopped %lld ms after the stop was asked\n", c.name.c_str(), static_cast<long long>(took.count()));
    EXPECT_FALSE(downloading("yakutia")) << c.name;
    if (c.body) {
      std::lock_guard lock(events_mutex);
      ASSERT_FALSE(events.empty()) << c.name;
      EXPECT_EQ(read_file(maps_dir / "yakutia.part"), archive.substr(0, events.back().received)) << c.name;
      fs::remove(maps_dir / "yakutia.part");
    } else {
      EXPECT_EQ(files(), Files{}) << c.name;
    }
  }
  EXPECT_EQ(lookups.started(), 1);  // the look-up was ours, and it was still waiting when stopped
}

// The digest of a large region takes a while: a stop asked meanwhile is seen at the next block, and
// the complete file stays to be verified by the next attempt without a request.
TEST_F(MapNetwork, AStopDuringTheDigestKeepsTheCompleteFile) {
  const std::string archive = archive_bytes(300'000, 26);
  publish("altai", archive);
  write_file(maps_dir / "altai.part", archive);
  const CatalogRegion region = catalog_region("altai");
  const CancelFlag cancel = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(finish_download(*maps, region, maps_dir / "altai.part", cancel).error(), "Скачивание остановлено.");
  expect_kept_then_installed(region, archive.size(), cancel);
}

TEST_F(MapNetwork, ABodySlowerThanAnyUsefulRateIsGivenUpLikeAStalledOne) {
  const std::string archive = archive_bytes(100'000, 23);
  publish("magadan", archive);
  // Ten bytes a second: each byte comes well within the read time-out, the whole would take hours.
  ServedAnswer trickle;
  trickle.piece_bytes = 1;
  trickle.piece_delay = 100ms;
  server.plan("/maps/magadan.pmtiles", {trickle});
  const auto started = std::chrono::steady_clock::now();
  const auto result = download("magadan");  // read time-out 3 s
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(result.error(), no_answer + kept);
  EXPECT_LT(took, 1min);
  ASSERT_EQ(files().count("magadan.part"), 1u);
  const std::string got = read_file(maps_dir / "magadan.part");
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), 1000u);
  EXPECT_EQ(got, archive.substr(0, got.size()));
}

// The rate is the average over the read time-out: bursts that each come within it, and that are fast
// while they last, are given up when they bring less than the rate on average, and kept when more.
TEST_F(MapNetwork, BurstsAreJudgedByTheirAverageRate) {
  auto s = settings();
  s.read_timeout = 8s;
  struct Case {
    std::string id;
    std::size_t burst;  // bytes, sent at once every 6.5 s
    std::size_t size;
    bool kept_up;
  };
  const std::vector<Case> cases = {
      {"slow", 6 * 1024, 60'000, false},  // 945 B/s
      {"fast", 9 * 1024, 26'000, true},   // 1418 B/s
  };
  std::vector<std::string> archives;
  for (const Case& c : cases) {
    archives.push_back(archive_bytes(c.size, 27));
    publish(c.id, archives.back());
    ServedAnswer bursts;
    bursts.piece_bytes = c.burst;
    bursts.piece_delay = 6500ms;
    server.plan("/maps/" + c.id + ".pmtiles", {bursts});
  }
  std::vector<std::future<std::expected<void, std::string>>> running;
  for (const Case& c : cases) running.push_back(std::async(std::launch::async, [&, id = c.id] { return download(id, s); }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // A hang guard only: given up after some 8 s, or done after 13.
    ASSERT_EQ(running[i].wait_for(1min), std::future_status::ready) << c.id;
    const auto result = running[i].get();
    if (c.kept_up) {
      EXPECT_TRUE(result) << c.id << ": " << result.error();
      EXPECT_EQ(read_file(maps_dir / (c.id + ".pmtiles")), archives[i]) << c.id;
    } else {
      ASSERT_FALSE(result) << c.id;
      EXPECT_EQ(result.error(), no_answer + kept) << c.id;
      const std::string got = read_file(maps_dir / (c.id + ".part"));
      EXPECT_GE(got.size(), c.burst) << c.id;
      EXPECT_EQ(got, archives[i].substr(0, got.size())) << c.id;
    }
  }
}

TEST_F(MapNetwork, AnEndlessBodyOfARegionWithoutSizeStopsAtTheBound) {
  const std::string archive = archive_bytes(70'000, 24);
  publish("tula", archive, std::nullopt, 0);
  ServedAnswer endless;
  endless.endless = true;
  server.plan("/maps/tula.pmtiles", {endless, ServedAnswer{}});
  auto s = settings();
  s.max_unsized_archive_bytes = 200'000;
  EXPECT_EQ(download("tula", s).error(), "Файл карты пришёл повреждённым. Попробуйте скачать ещё раз.");
  EXPECT_EQ(files(), Files{});
  ASSERT_FALSE(events.empty());
  for (const MapsProgress& p : events) {
    EXPECT_LE(p.received, 200'000u);
    EXPECT_EQ(p.total, 0u);
  }
  // A file of exactly the bound is still a region's file.
  s.max_unsized_archive_bytes = archive.size();
  ASSERT_TRUE(download("tula", s));
  EXPECT_EQ(files(), (Files{{"tula.pmtiles", archive.size()}}));
}

// A catalogue that is there but cannot be read is no reason to say the region is not in it.
TEST_F(MapNetwork, ACatalogueThatCannotBeReadIsSaidSo) {
  publish("moscow", archive_bytes(10'000, 25));
  const auto starved = with_descriptors_exhausted([this] { return download("moscow"); });
  EXPECT_EQ(starved.error(), "Не удалось прочитать перечень карт: Too many open files (os error 24)");

  fs::remove(maps_dir / "catalog.json");
  fs::create_symlink("catalog.json", maps_dir / "catalog.json");  // a loop: no file at its end
  EXPECT_EQ(download("moscow").error(), "Не удалось прочитать перечень карт: Too many levels of symbolic links (os error 40)");
  fs::remove(maps_dir / "catalog.json");
  fs::create_directory(maps_dir / "catalog.json");  // the region is in no catalogue that could be read
  EXPECT_EQ(download("moscow").error(), "Не удалось прочитать перечень карт: Is a directory (os error 21)");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(downloading("moscow"));
}

TEST_F(MapNetwork, AMapsFolderThatCannotBeMadeStopsBeforeAnyRequest) {
  write_file(dir / "plain-file", "x");
  Maps blocked(std::nullopt, dir / "plain-file" / "maps");
  EXPECT_EQ(maps_download(blocked, settings(), "belgorod", nullptr).error(),
            "Не удалось создать каталог карт: Not a directory (os error 20)");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(blocked.downloads.empty());
}

TEST_F(MapNetwork, IdsOutsideTheCatalogueOrUnsafeAsFileNamesAreRefusedBeforeAnything) {
  publish("moscow", archive_bytes(10'000, 15));
  EXPECT_EQ(download("nowhere").error(), "Карты «nowhere» нет в перечне.");
  // A catalogue may hold anything; such ids never reach the file system.
  write_file(maps_dir / "catalog.json",
             catalog_text("2026-12-01", {{"..", "x.pmtiles", 10, "00"}, {"a/b", "x.pmtiles", 10, "00"},
                                         {"", "x.pmtiles", 10, "00"}, {".", "x.pmtiles", 10, "00"}}));
  for (const std::string& id : std::vector<std::string>{"..", "a/b", "", ".", std::string("a\0b", 3)}) {
    EXPECT_EQ(download(id).error(), "Недопустимое имя карты: «" + id + "».");
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(maps->downloads.empty());
}

TEST_F(MapNetwork, ANewDownloadReplacesTheInstalledArchive) {
  const std::string old_archive = archive_bytes(10'000, 16, 3);
  write_file(maps_dir / "chukotka.pmtiles", old_archive);
  map_store_rescan(maps->store);
  ASSERT_EQ(map_store_list(maps->store).at(0).max_zoom, 3);
  const std::string archive = archive_bytes(40'000, 17, 9);
  publish("chukotka", archive);
  ASSERT_TRUE(download("chukotka"));
  const auto list = map_store_list(maps->store);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].max_zoom, 9);
  EXPECT_EQ(list[0].size, archive.size());
}

TEST_F(MapNetwork, FileDigestIsTheLowercaseSha256OfTheBytes) {
  const std::string bytes = archive_bytes(100'000, 18);
  write_file(dir / "file", bytes);
  EXPECT_EQ(sha256_file_hex(dir / "file").value(), hex_sha256(bytes));
  // Published SHA-256 test vectors; the million bytes cross many reads and a read ending mid-block.
  const std::vector<std::pair<std::string, std::string>> known = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [bytes, digest] : known) {
    write_file(dir / "known", bytes);
    EXPECT_EQ(sha256_file_hex(dir / "known").value(), digest) << bytes.size() << " bytes";
  }
  EXPECT_EQ(sha256_file_hex(dir / "missing").error(), "No such file or directory (os error 2)");
}

TEST(NetworkTexts, ReasonPhrasesAndErrorKinds) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(416), "416 Range Not Satisfiable");
  EXPECT_EQ(status_text(203), "203 Non Authoritative Information");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
  EXPECT_EQ(network_error_text({HttpError::Kind::Timeout, "x"}), "Сервер не отвечает. Проверьте подключение к интернету.");
  EXPECT_EQ(network_error_text({HttpError::Kind::Connect, "x"}),
            "Не удалось связаться с сервером. Проверьте подключение к интернету.");
  EXPECT_EQ(network_error_text({HttpError::Kind::Other, "Empty reply"}), "Ошибка связи с сервером: Empty reply");
}

TEST(BuiltinServer, IsTheOneHttpsBase) {
  const MapServerSettings s = builtin_server_settings();
  ASSERT_EQ(s.server_bases.size(), 1u);
  EXPECT_TRUE(s.server_bases[0].starts_with("https://"));
  EXPECT_FALSE(s.server_bases[0].ends_with("/"));
  EXPECT_EQ(s.connect_timeout, 15s);
  EXPECT_EQ(s.read_timeout, 60s);
  EXPECT_EQ(s.max_unsized_archive_bytes, std::uint64_t{4} << 30);
  EXPECT_FALSE(s.ca_file);
}

}  // namespace
}  // namespace kestrivon::maps::testing
