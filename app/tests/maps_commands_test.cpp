// The maps commands of the product's table through the dispatcher: where each runs, how its
// arguments are read, the state it needs, and a download whose progress reaches the page's events.
#include "recording_app.hpp"

#include <kestrivon/app/dispatcher.hpp>
#include <kestrivon/maps/maps.hpp>
#include <kestrivon/maps/network.hpp>

#include "map_server.hpp"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <random>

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
    EXPECT_EQ(future.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    return future.get();
  }
};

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
  // Not an archive: it is downloaded and checked, and the store then leaves it out.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(tile.data()), tile.size(), digest);
  std::string hex;
  for (unsigned char b : digest) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  server.serve("/maps/moscow.pmtiles", tile);
  server.serve("/maps/regions.json", R"({"built": "2026-12-01", "regions": [{"id": "moscow", "name": "Москва", )"
                                     R"("district": "Центральный", "file": "moscow.pmtiles", "size": 150000, "sha256": ")" +
                                         hex + R"(", "bounds": [36, 54, 39.5, 56.5]}]})");
  app.manage(std::shared_ptr<maps::Maps>(maps::init_maps(std::nullopt, folder)));
  maps::MapServerSettings settings = maps::builtin_server_settings();
  settings.server_bases = {server.base()};
  settings.ca_file = server.ca_file();
  app.manage(std::make_shared<maps::MapServerSettings>(settings));

  const auto refreshed = call("maps_refresh_catalog", "{}");
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_TRUE(refreshed->starts_with(R"({"catalog":{"built":"2026-12-01","regions":[{"id":"moscow",)")) << *refreshed;
  const auto answer = call("maps_download", R"({"id": "moscow"})");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->ends_with(R"("installed":[],"downloading":[],"has_overview":false,"folder":")" +
                                (folder / "maps").string() + "\"}"))
      << *answer;
  EXPECT_TRUE(fs::exists(folder / "maps" / "moscow.pmtiles"));
  const auto events = app.events();
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.front().starts_with(R"(maps:progress {"id":"moscow","received":)")) << events.front();
  EXPECT_EQ(events.back(), R"(maps:progress {"id":"moscow","received":150000,"total":150000})");
}

}  // namespace
}  // namespace kestrivon::app
