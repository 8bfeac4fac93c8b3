// The ways to the map server that real networks add (a CONNECT proxy, redirects), and what a
// download or a refresh does with answers and files that are not what the catalogue promised.
#include "network_fixture.hpp"

#include <kestrivon/maps/pmtiles.hpp>

#include <cstdlib>
#include <future>

namespace kestrivon::maps::testing {
namespace {

using Files = std::map<std::string, std::uintmax_t>;

// This is the text expected when a body goes past the size the catalogue gives for the region.
const std::string corrupted = "Файл карты пришёл повреждённым. Попробуйте скачать ещё раз.";

// The process environment of one test, as a user's shell would set it; restored afterwards.
class ScopedEnvironment {
 public:
  // The previous value is saved before the new one is applied. Setting one name twice saves both
  // values, and because restoration runs in reverse, the oldest value is the one left at the end.
  void set(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
  }
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first.c_str(), it->second);
  }

 private:
  // An absent value unsets the variable instead of setting it to an empty string.
  static void apply(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Every request of the client through `proxy`, as `https_proxy` makes it by default.
void route_through(ScopedEnvironment& environment, const TestConnectProxy& proxy) {
  environment.set("https_proxy", proxy.base());
  // These variants are cleared so a user's own settings can neither bypass the proxy nor replace
  // it.
  for (const char* name : {"HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    environment.set(name, std::nullopt);
  }
}

TEST_F(MapNetwork, RefreshAndDownloadGoThroughAnHttpsProxy) {
  const std::string archive = archive_bytes(200'000, 40);
  publish("moscow", archive);
  server.serve("/maps/regions.json", read_file(maps_dir / "catalog.json"));
  // A 1000-byte partial file turns the download into a resume, so the Range check below also shows
  // that resumes pass through the proxy.
  write_file(maps_dir / "moscow.part", archive.substr(0, 1000));
  TestConnectProxy proxy;
  ScopedEnvironment environment;
  route_through(environment, proxy);

  const auto refreshed = maps_refresh_catalog(*maps, settings());
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ(load_catalog(maps_dir).regions.at(0).id, "moscow");
  const auto downloaded = download("moscow");
  ASSERT_TRUE(downloaded) << downloaded.error();
  EXPECT_EQ(read_file(maps_dir / "moscow.pmtiles"), archive);
  EXPECT_EQ(server.requests().back().range, "bytes=1000-");  // the resume passes the proxy too
  EXPECT_GT(events.front().received, 1000u);
  const std::string target = server.base().substr(std::string("https://").size());
  // There are two tunnels, one for the catalogue refresh and one for the download. Each names
  // host:port without the scheme.
  EXPECT_EQ(proxy.tunnels(), (std::vector<std::string>{target, target}));
}

TEST_F(MapNetwork, RedirectsToHttpsAreFollowedUpToTenAndNoOtherOne) {
  const std::string archive = archive_bytes(100'000, 41);
  publish("tver", archive);
  server.serve("/cdn/tver.pmtiles", archive);
  // Each redirect is 302 unless another status is given.
  const auto redirect = [](std::string location, int status = 302) {
    ServedAnswer answer;
    answer.location = std::move(location);
    answer.status = status;
    return answer;
  };
  // A chain of hops /hop/{n} → /hop/{n+1} … → the file.
  const auto chain = [&](int hops) {
    // Redirects for /hop/1 through /hop/{hops-1} are planned, but the entry point jumps straight
    // to /hop/2. For example, with hops=3 the chain is /maps → /hop/2 → /hop/3 → /cdn: three
    // redirects and four requests. With hops=11, the eleventh redirect, from /hop/11, is refused,
    // so its 307 becomes the error.
    for (int n = 1; n < hops; ++n) server.plan("/hop/" + std::to_string(n), {redirect("/hop/" + std::to_string(n + 1))});
    server.plan("/hop/" + std::to_string(hops), {redirect(server.base() + "/cdn/tver.pmtiles", 307)});
    server.plan("/maps/tver.pmtiles", {redirect(hops > 1 ? "/hop/2" : "/cdn/tver.pmtiles", 301)});
  };
  struct Case {
    std::string name;
    int hops;
    std::optional<std::string> to_http;
    std::size_t requests;  // of the map server
    std::string text;      // empty: installed
  };
  // This uses the same port as the TLS server, but with an http scheme.
  const std::string http_base = "http://127.0.0.1:" + server.base().substr(server.base().rfind(':') + 1);
  const std::vector<Case> cases = {
      {"3 redirects", 3, std::nullopt, 4, ""},
      {"10 redirects", 10, std::nullopt, 11, ""},
      {"11 redirects", 11, std::nullopt, 11, "Сервер ответил 307 Temporary Redirect на запрос карты."},
      // Plain HTTP on the same port would reach the server (and fail its TLS) if it were asked.
      {"to http", 0, http_base + "/cdn/tver.pmtiles", 1, "Сервер ответил 302 Found на запрос карты."},
      {"to another scheme", 0, "ftp://127.0.0.1/tver.pmtiles", 1, "Сервер ответил 302 Found на запрос карты."},
  };
  for (const Case& c : cases) {
    if (c.to_http) server.plan("/maps/tver.pmtiles", {redirect(*c.to_http)});
    else chain(c.hops);
    // Requests are counted per case because the server's log accumulates across cases.
    const std::size_t before = server.requests().size();
    const auto result = download("tver");
    EXPECT_EQ(server.requests().size() - before, c.requests) << c.name;
    if (c.text.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      EXPECT_EQ(read_file(maps_dir / "tver.pmtiles"), archive) << c.name;
      // The installed archive is removed so the next case starts again from no file.
      ASSERT_TRUE(maps_remove(*maps, "tver"));
    } else {
      EXPECT_EQ(result.error(), c.text) << c.name;
      // A refused redirect leaves neither a partial file nor an archive.
      EXPECT_EQ(files(), Files{}) << c.name;
    }
  }

  // Catalogue refreshes follow HTTPS redirects too, and their refusal of an http redirect names
  // the catalogue.
  server.plan("/maps/regions.json", {redirect("/cdn/regions.json")});
  server.serve("/cdn/regions.json", R"({"built": "2026-12-02", "regions": []})");
  ASSERT_TRUE(maps_refresh_catalog(*maps, settings()));
  EXPECT_EQ(load_catalog(maps_dir).built, "2026-12-02");
  server.plan("/maps/regions.json", {redirect(http_base + "/cdn/regions.json")});
  EXPECT_EQ(maps_refresh_catalog(*maps, settings()).error(), "Сервер ответил 302 Found на запрос перечня карт.");
}

TEST_F(MapNetwork, TwelveOverlappingRefreshesAllSucceedAndLeaveTheWholeCatalogue) {
  std::vector<RegionEntry> regions;
  // 300 entries make the catalogue text span many 4096-byte pieces, so the slow answer keeps the
  // refreshes running together.
  for (int i = 0; i < 300; ++i) regions.push_back({"r" + std::to_string(i), "r.pmtiles", 10, "00"});
  const std::string text = catalog_text("2026-12-03", regions);
  server.serve("/maps/regions.json", text);
  ServedAnswer slow;  // long enough that the twelve overlap
  slow.piece_bytes = 4096;
  slow.piece_delay = 2ms;
  // The default answer applies to every request without a plan, including the catalogue's.
  server.set_default_answer(slow);
  std::vector<std::future<std::expected<void, std::string>>> running;
  for (int i = 0; i < 12; ++i) {
    running.push_back(std::async(std::launch::async, [this] { return maps_refresh_catalog(*maps, settings()); }));
  }
  for (auto& r : running) {
    const auto result = r.get();
    EXPECT_TRUE(result) << result.error();
  }
  // With overlapping writers, the file must still end up exactly equal to one complete copy of the
  // text.
  EXPECT_EQ(read_file(maps_dir / "catalog.json"), text);
  EXPECT_EQ(files(), Files{});  // no temporary file left behind
}

TEST_F(MapNetwork, ARegionWithoutDigestIsRefusedBeforeAnyRequest) {
  const std::string archive = archive_bytes(20'000, 42);
  // kursk has an empty digest. orel also has a zero size, as in tests that give no catalogue size.
  publish("kursk", archive, "");
  publish("orel", archive, "", 0);
  write_file(maps_dir / "orel.part", archive);  // even a complete partial file is never verified
  for (const std::string id : {"kursk", "orel"}) {
    EXPECT_EQ(download(id).error(), no_digest_text) << id;
    EXPECT_FALSE(downloading(id));
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(events.empty());
  // The refused orel keeps its partial file untouched.
  EXPECT_EQ(files(), (Files{{"orel.part", archive.size()}}));
}

TEST_F(MapNetwork, AnEndlessBodyStopsAtTheCatalogueSizeAndLeavesNothing) {
  const std::string archive = archive_bytes(70'000, 43);
  publish("tula", archive);
  ServedAnswer endless;
  endless.endless = true;
  // The planned answer never ends, so only the catalogue size stops the transfer.
  server.plan("/maps/tula.pmtiles", {endless});
  EXPECT_EQ(download("tula").error(), corrupted);
  EXPECT_EQ(files(), Files{});
  ASSERT_FALSE(events.empty());
  // Progress never reports more than the catalogue size.
  for (const MapsProgress& p : events) EXPECT_LE(p.received, archive.size());

  // Resumed: the bound counts the bytes already in the partial file.
  write_file(maps_dir / "tula.part", archive.substr(0, 50'000));
  events.clear();
  EXPECT_EQ(download("tula").error(), corrupted);
  // The resume asks for the rest, starting after the 50,000 bytes already held.
  EXPECT_EQ(server.requests().back().range, "bytes=50000-");
  EXPECT_EQ(files(), Files{});
  for (const MapsProgress& p : events) EXPECT_LE(p.received, archive.size());
}

TEST_F(MapNetwork, BytesThatMatchTheDigestButAreNoArchiveAreNeverInstalled) {
  const std::string archive = archive_bytes(30'000, 44);
  write_file(maps_dir / "kaluga.pmtiles", archive);  // an earlier install stays as it was
  // The rescan makes the store list the earlier install before any download is tried.
  map_store_rescan(maps->store);
  struct Case {
    std::string name;
    std::string body;
  };
  std::string random(40'000, '\0');
  // A fixed seed keeps the random body the same on each run.
  std::mt19937 generator(45);
  for (char& c : random) c = static_cast<char>(generator());
  const std::vector<Case> cases = {
      {"html page", "<!DOCTYPE html><html><body>Вход в сеть гостиницы</body></html>"},
      {"random bytes", random},
      {"archive head only", archive.substr(0, 127)},
  };
  for (const Case& c : cases) {
    publish("kaluga", c.body);
    const auto result = download("kaluga");
    ASSERT_FALSE(result) << c.name;
    // A refused download leaves the installed archive's bytes and the store's list as they were.
    EXPECT_EQ(files(), (Files{{"kaluga.pmtiles", archive.size()}})) << c.name;
    EXPECT_EQ(read_file(maps_dir / "kaluga.pmtiles"), archive) << c.name;
    EXPECT_EQ(installed(), std::vector<std::string>{"kaluga"}) << c.name;
    // The answer is the archive reader's own verdict on those bytes, naming the file as the server
    // does: the partial file is the program's own, and gone.
    write_file(maps_dir / "kaluga.part", c.body);
    // The expected message is produced by opening the same bytes, then given the name the server
    // uses for the file.
    PmtilesError verdict = pmtiles_open(maps_dir / "kaluga.part").error();
    verdict.path = "kaluga.pmtiles";
    EXPECT_EQ(result.error(), fmt_pmtiles_error(verdict)) << c.name;
    EXPECT_EQ(result.error().find(".part"), std::string::npos) << result.error();
    fs::remove(maps_dir / "kaluga.part");
  }
}

TEST_F(MapNetwork, AnImportOntoAFullFileSystemSaysWhyAndLeavesNoPartialFile) {
  const std::string archive = archive_bytes(300'000, 46);
  write_file(dir / "penza.pmtiles", archive);
  // A 100,000-byte file size limit is below the 300,000-byte archive, so copying it into the maps
  // folder fails partway.
  const auto result = with_file_size_limit(100'000, [&] {
    return maps_import(*maps, {(dir / "penza.pmtiles").string()},
                       [](std::function<ImportJobResult()> job) -> std::expected<ImportJobResult, std::string> {
                         return job();
                       });
  });
  // The message lists each failed file by name, along with the file system's own error text.
  EXPECT_EQ(result.error(), "Не все карты удалось поставить:\npenza.pmtiles: File too large (os error 27)");
  EXPECT_EQ(files(), Files{});
  EXPECT_TRUE(installed().empty());
}

}  // namespace
}  // namespace kestrivon::maps::testing
