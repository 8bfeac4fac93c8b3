// The maps commands of the product's table through the dispatcher: where each runs, how its
// arguments are read, the state it needs, and a download whose progress reaches the page's events.
#include "recording_app.hpp"

#include <kestrivon/app/dispatcher.hpp>
#include <kestrivon/app/open_files_limit.hpp>
#include <kestrivon/maps/maps.hpp>
#include <kestrivon/maps/network.hpp>

#include "map_server.hpp"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <sys/resource.h>

namespace kestrivon::app {
namespace {

namespace fs = std::filesystem;

using kestrivon::app::testing::RecordingApp;

class MapsCommands : public ::testing::Test {
 protected:
  MapsCommands() {
    std::random_device random;
    folder = fs::temp_directory_path() / ("kestrivon-maps-commands-" + std::to_string(random()));
    fs::create_directories(folder);
  }
  ~MapsCommands() override { fs::remove_all(folder); }

  fs::path folder;
  RecordingApp app;
  TaskRuntime runtime{2, 2};
  CommandContext context{app, runtime};
  const CommandTable table = product_commands();

  desktop::Answer call(const std::string& name, const std::string& arguments) {
    auto promise = std::make_shared<std::promise<desktop::Answer>>();
    desktop::CommandCall c{name, desktop::JsonArguments{arguments}, "main",
                           desktop::Responder([promise](desktop::Answer a) { promise->set_value(std::move(a)); })};
    EXPECT_TRUE(invoke_handler(table, context, c)) << name;
    auto future = promise->get_future();
    EXPECT_EQ(future.wait_for(std::chrono::minutes(1)), std::future_status::ready) << name;
    return future.get();
  }

  // Calls a command and returns at once; the answer arrives in the future.
  std::future<desktop::Answer> start(const std::string& name, const std::string& arguments) {
    auto promise = std::make_shared<std::promise<desktop::Answer>>();
    desktop::CommandCall c{name, desktop::JsonArguments{arguments}, "main",
                           desktop::Responder([promise](desktop::Answer a) { promise->set_value(std::move(a)); })};
    EXPECT_TRUE(invoke_handler(table, context, c)) << name;
    return promise->get_future();
  }

  // The maps state and a map server of the test's own, registered as the product registers them.
  void register_maps(const maps::testing::TestMapServer& server,
                     std::chrono::milliseconds read_timeout = maps::builtin_server_settings().read_timeout) {
    app.manage(std::shared_ptr<maps::Maps>(maps::init_maps(std::nullopt, folder)));
    maps::MapServerSettings settings = maps::builtin_server_settings();
    settings.server_bases = {server.base()};
    settings.ca_file = server.ca_file();
    settings.read_timeout = read_timeout;
    app.manage(std::make_shared<maps::MapServerSettings>(settings));
  }
};

std::string id_arguments(const std::string& id) { return nlohmann::json{{"id", id}}.dump(); }

std::string hex_sha256(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  for (unsigned char b : digest) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  return hex;
}

TEST_F(MapsCommands, NeedTheMapsStateAndTheirArguments) {
  for (const std::string name : {"maps_remove", "maps_cancel", "maps_import", "maps_refresh_catalog", "maps_download"}) {
    const std::string arguments = name == "maps_import" ? R"({"paths": []})" : R"({"id": "moscow"})";
    EXPECT_EQ(call(name, arguments).error(), state_not_registered_text("maps", name));
  }
  app.manage(std::shared_ptr<maps::Maps>(maps::init_maps(std::nullopt, folder)));
  const std::pair<std::string, std::string> calls[] = {
      {"maps_import", R"({"paths": "moscow.pmtiles"})"},
      {"maps_remove", R"({})"},
      {"maps_cancel", R"({"id": 5})"},
      {"maps_download", R"({"ids": ["moscow"]})"},
  };
  const std::string texts[] = {
      "invalid args `paths` for command `maps_import`: invalid type: string \"moscow.pmtiles\", expected a sequence",
      "invalid args `id` for command `maps_remove`: command maps_remove missing required key id",
      "invalid args `id` for command `maps_cancel`: invalid type: integer `5`, expected a string",
      "invalid args `id` for command `maps_download`: command maps_download missing required key id",
  };
  for (std::size_t i = 0; i < std::size(calls); ++i) EXPECT_EQ(call(calls[i].first, calls[i].second).error(), texts[i]);
  EXPECT_EQ(call("maps_cancel", R"({"id": "moscow"})").value(), "null");
  EXPECT_EQ(call("maps_remove", R"({"id": ".."})").error(), "Недопустимое имя карты: «..».");
  EXPECT_EQ(call("maps_download", R"({"id": "nowhere"})").error(), "Карты «nowhere» нет в перечне.");
  const auto state = call("maps_import", R"({"paths": []})");
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->starts_with(R"({"catalog":{"built":"2026-09-24","regions":[{"id":"belgorod",)")) << *state;
  EXPECT_TRUE(app.events().empty());
}

TEST_F(MapsCommands, ADownloadReportsEachPieceAsAnEventAndAnswersTheNewState) {
  maps::testing::TestMapServer server(folder);
  std::mt19937 random(3);
  std::string tile(150'000, '\0');
  for (char& c : tile) c = static_cast<char>(random());
  // Not an archive: it is downloaded and checked against the digest, and then refused.
  const std::string hex = hex_sha256(tile);
  server.serve("/maps/moscow.pmtiles", tile);
  server.serve("/maps/regions.json", R"({"built": "2026-12-01", "regions": [{"id": "moscow", "name": "Москва", )"
                                     R"("district": "Центральный", "file": "moscow.pmtiles", "size": 150000, "sha256": ")" +
                                         hex + R"(", "bounds": [36, 54, 39.5, 56.5]}]})");
  register_maps(server);

  const auto refreshed = call("maps_refresh_catalog", "{}");
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_TRUE(refreshed->starts_with(R"({"catalog":{"built":"2026-12-01","regions":[{"id":"moscow",)")) << *refreshed;
  const auto answer = call("maps_download", R"({"id": "moscow"})");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "moscow.pmtiles — не файл карты PMTiles версии 3");  // as the server names the file
  EXPECT_FALSE(fs::exists(folder / "maps" / "moscow.pmtiles"));
  EXPECT_FALSE(fs::exists(folder / "maps" / "moscow.part"));
  const auto state = call("maps_state", "{}");
  EXPECT_TRUE(state->ends_with(R"("installed":[],"downloading":[],"has_overview":false,"folder":")" +
                               (folder / "maps").string() + "\"}"))
      << *state;
  const auto events = app.events();
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.front().starts_with(R"(maps:progress {"id":"moscow","received":)")) << events.front();
  EXPECT_EQ(events.back(), R"(maps:progress {"id":"moscow","received":150000,"total":150000})");
}

// Downloads run on threads of their own: however many there are, they are listed and stoppable from
// the call on, and the task workers stay free for every other command.
TEST_F(MapsCommands, TwentyDownloadsHoldNoWorkerAndEachStopsWhenAsked) {
  maps::testing::TestMapServer server(folder);
  // Each answer stalls after its first 16 KiB until the test lets it go on.
  maps::testing::ServedAnswer stalled;
  stalled.stall_after = 16 * 1024;
  stalled.stall = std::chrono::minutes(10);
  server.set_default_answer(stalled);
  std::string catalog = R"({"built": "2026-12-01", "regions": [)";
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    ids.push_back("region-" + std::to_string(i));
    std::string bytes(200'000, static_cast<char>('a' + i));
    server.serve("/maps/" + ids.back() + ".pmtiles", bytes);
    catalog += (i ? ", " : "") + std::string(R"({"id": ")") + ids.back() + R"(", "name": "Р", "district": "Ц", "file": ")" +
               ids.back() + R"(.pmtiles", "size": 200000, "sha256": ")" + hex_sha256(bytes) +
               R"(", "bounds": [36, 54, 39.5, 56.5]})";
  }
  register_maps(server);
  std::ofstream(folder / "maps" / "catalog.json") << catalog << "]}";

  std::vector<std::future<desktop::Answer>> downloads;
  for (const std::string& id : ids) downloads.push_back(start("maps_download", id_arguments(id)));
  // Listed at once, all twenty, before any of them has reached the server.
  const auto listed = nlohmann::json::parse(*call("maps_state", "{}"))["downloading"].get<std::vector<std::string>>();
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), std::set<std::string>(ids.begin(), ids.end()));
  // The first five are stopped the moment after they were called.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(call("maps_cancel", id_arguments(ids[i])).value(), "null");

  // Two workers, twenty transfers waiting on the server: a PPK run is still answered at once.
  const auto run = call("run_ppk", R"({"request": {"rover_obs": "/nonexistent/rover.obs", "base_obs": "b", )"
                                   R"("nav_files": ["n"], "mrk_file": "m"}})");
  EXPECT_EQ(run.error(), "Файл Ровер OBS не найден: /nonexistent/rover.obs\nВозможно, файл был перемещён или удалён.");

  // The other fifteen are stopped while their transfers run.
  const auto received = [this](const std::string& id) {
    const std::string prefix = R"(maps:progress {"id":")" + id + "\"";
    const auto events = app.events();
    return std::any_of(events.begin(), events.end(), [&](const std::string& e) { return e.starts_with(prefix); });
  };
  for (int i = 5; i < 20; ++i) {
    while (!received(ids[i]) && downloads[i].wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    }
    EXPECT_EQ(call("maps_cancel", id_arguments(ids[i])).value(), "null");
  }
  // A read already waiting is not interrupted: the stop is seen with the next piece.
  server.release_stalls();
  for (std::size_t i = 0; i < downloads.size(); ++i) {
    ASSERT_EQ(downloads[i].wait_for(std::chrono::minutes(1)), std::future_status::ready) << ids[i];
    EXPECT_EQ(downloads[i].get().error(), "Скачивание остановлено.") << ids[i];
  }
  const auto state = nlohmann::json::parse(*call("maps_state", "{}"));
  EXPECT_TRUE(state["installed"].empty());
  EXPECT_TRUE(state["downloading"].empty());
  for (const auto& entry : fs::directory_iterator(folder / "maps")) {
    EXPECT_NE(entry.path().extension(), ".pmtiles") << entry.path();
  }
}

// Most desktops start a program with a soft limit of 1,024 open files. Four hundred downloads hold
// a connection each (and the test's server the other end): beyond that limit, unless the program
// raises it at start, as it does. Every command is still answered and every download stops when asked.
TEST_F(MapsCommands, FourHundredDownloadsUnderTheCommonLimitLeaveEveryCommandAnswered) {
  constexpr int count = 400;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 4 * count) GTEST_SKIP() << "the hard limit of open files is " << saved.rlim_max;
  // The rest of the test binary runs under the limit it started with, whatever this test ends with.
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  rlimit common = saved;
  common.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &common), 0);
  raise_open_files_limit();
  rlimit raised{};
  ::getrlimit(RLIMIT_NOFILE, &raised);
  EXPECT_EQ(raised.rlim_cur, saved.rlim_max);

  {
    maps::testing::TestMapServer server(folder);
    // Each server completes TLS, reads the request and then says nothing.
    maps::testing::ServedAnswer silent;
    silent.stall_before_head = std::chrono::minutes(10);
    server.set_default_answer(silent);
    std::string catalog = R"({"built": "2026-12-01", "regions": [)";
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
      ids.push_back("region-" + std::to_string(i));
      catalog += (i ? ", " : "") + std::string(R"({"id": ")") + ids.back() + R"(", "name": "Р", "district": "Ц", "file": ")" +
                 ids.back() + R"(.pmtiles", "size": 1000, "sha256": ")" + std::string(64, 'a') +
                 R"(", "bounds": [36, 54, 39.5, 56.5]})";
    }
    // However slowly a loaded machine makes the four hundred connections, none times out first.
    register_maps(server, std::chrono::minutes(10));
    std::ofstream(folder / "maps" / "catalog.json") << catalog << "]}";

    std::vector<std::future<desktop::Answer>> downloads;
    for (const std::string& id : ids) downloads.push_back(start("maps_download", id_arguments(id)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (server.requests().size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(server.requests().size(), static_cast<std::size_t>(count));

    // With every connection open, the state is answered with all of them, and a new download reads
    // the catalogue and reaches the server like the others.
    const auto state = call("maps_state", "{}");
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(nlohmann::json::parse(*state)["downloading"].size(), static_cast<std::size_t>(count));
    EXPECT_EQ(call("maps_download", id_arguments("nowhere")).error(), "Карты «nowhere» нет в перечне.");

    for (const std::string& id : ids) EXPECT_EQ(call("maps_cancel", id_arguments(id)).value(), "null");
    for (std::size_t i = 0; i < downloads.size(); ++i) {
      ASSERT_EQ(downloads[i].wait_for(std::chrono::minutes(1)), std::future_status::ready) << ids[i];
      EXPECT_EQ(downloads[i].get().error(), "Скачивание остановлено.") << ids[i];
    }
    EXPECT_TRUE(nlohmann::json::parse(*call("maps_state", "{}"))["downloading"].empty());
  }
}

}  // namespace
}  // namespace kestrivon::app
