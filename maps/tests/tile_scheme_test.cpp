/*
 * Tests how `handle_tile_request` turns a request path into status, reason, headers and body, with
 * maps made by `init_maps` from a resources folder (the overview) and a data folder (detail
 * archives under "maps"). Tiles are stored gzip-compressed but the expected bodies are the plain
 * text, so responses carry decompressed bytes. Every response has the CORS header; Content-Type
 * appears only when a tile is found. The tables show which path forms are tolerated, which give
 * 404 and which give 400.
 */
#include "fixture.hpp"

#include <kestrivon/maps/tile_scheme.hpp>

#include <gtest/gtest.h>

namespace kestrivon::maps {
namespace {

using testing::TempDir;
namespace pw = kestrivon::pmtiles_writer;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The headers of every answer without a tile: errors and tiles that are not there.
const Headers cors_only = {{"Access-Control-Allow-Origin", "*"}};
const Headers with_tile = {{"Content-Type", "application/x-protobuf"}, {"Access-Control-Allow-Origin", "*"}};

class TileScheme : public ::testing::Test {
 protected:
  // Each test gets fresh folders and its own Maps, so a rescan in one test does not reach the
  // others.
  void SetUp() override {
    std::filesystem::create_directories(resources / "maps");
    // Overview: one gzip tile at 5/10/12 (zooms 0–7). Detail: one gzip tile at 14/9876/5432 in an
    // archive whose zoom range admits zooms above 31.
    pw::write_file(resources / "maps" / "overview.pmtiles",
                   testing::single_tile_archive(pmtiles_tile_id(5, 10, 12), pw::gzip(testing::bytes_of("overview 5")),
                                                pw::Compression::Gzip, 0, 7));
    std::filesystem::create_directories(data / "maps");
    pw::write_file(data / "maps" / "region.pmtiles",
                   testing::single_tile_archive(pmtiles_tile_id(14, 9876, 5432), pw::gzip(testing::bytes_of("detail 14")),
                                                pw::Compression::Gzip, 0, 40));
    // Built only after both archives are written, so the first scan finds them.
    maps = init_maps(resources.path(), data.path());
  }

  TempDir resources, data;
  std::unique_ptr<Maps> maps;
};

TEST_F(TileScheme, AnswersEachPathWithItsStatusHeadersAndBody) {
  struct Case {
    std::string path;
    int status;
    std::string reason;
    const Headers* headers;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/detail/14/9876/5432", 200, "OK", &with_tile, "detail 14"},
      {"/overview/5/10/12", 200, "OK", &with_tile, "overview 5"},
      {"/overview/3/4/2", 200, "OK", &cors_only, ""},
      {"/detail/5/10/12", 200, "OK", &cors_only, ""},
      {"/detail/40/0/0", 200, "OK", &cors_only, ""},
      {"/detail/14/9876/5432/", 200, "OK", &with_tile, "detail 14"},
      {"//detail/14/9876/5432", 200, "OK", &with_tile, "detail 14"},
      {"/overview/+5/10/12", 200, "OK", &with_tile, "overview 5"},
      {"/overview/5/10/12?x=1", 200, "OK", &with_tile, "overview 5"},
      {"/overview/5/+10/+12", 200, "OK", &with_tile, "overview 5"},
      {"/overview/005/10/12", 200, "OK", &with_tile, "overview 5"},
      {"/detail/14/9876", 404, "Not Found", &cors_only, ""},
      {"/regions/1/2/3", 404, "Not Found", &cors_only, ""},
      {"/detail//5/10/12", 404, "Not Found", &cors_only, ""},
      {"/DETAIL/5/10/12", 404, "Not Found", &cors_only, ""},
      {"/detail%2F5/10/12", 404, "Not Found", &cors_only, ""},
      {"", 404, "Not Found", &cors_only, ""},
      {"/", 404, "Not Found", &cors_only, ""},
      {"/detail/256/0/0", 400, "Bad Request", &cors_only, ""},
      {"/detail/x/0/0", 400, "Bad Request", &cors_only, ""},
      {"/detail/1/-1/0", 400, "Bad Request", &cors_only, ""},
      {"/detail/1/0/4294967296", 400, "Bad Request", &cors_only, ""},
      {"/detail/1/ 0/0", 400, "Bad Request", &cors_only, ""},
      {"/detail/+/0/0", 400, "Bad Request", &cors_only, ""},
      {"/detail/++1/0/0", 400, "Bad Request", &cors_only, ""},
      {"/detail/1/0x1/0", 400, "Bad Request", &cors_only, ""},
  };
  for (const Case& c : cases) {
    const TileResponse response = handle_tile_request(*maps, c.path);
    EXPECT_EQ(response.status, c.status) << c.path;
    EXPECT_EQ(response.reason, c.reason) << c.path;
    EXPECT_EQ(response.headers, *c.headers) << c.path;
    EXPECT_EQ(std::string(response.body.begin(), response.body.end()), c.body) << c.path;
  }
}

// The damaged archive is added after SetUp, so the store must be rescanned to see it; a failed
// read becomes 500 with no Content-Type and no body.
TEST_F(TileScheme, AReadFailureIsStatus500) {
  // "a-damaged" sorts before "region" and claims every tile, whose data lies beyond its end.
  const pw::Entry everything{0, 1'000'000, 10, UINT32_MAX};
  pw::write_file(data / "maps" / "a-damaged.pmtiles", testing::flat_archive({everything}, {}));
  map_store_rescan(maps->store);
  const TileResponse response = handle_tile_request(*maps, "/detail/14/9876/5432");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.reason, "Internal Server Error");
  EXPECT_EQ(response.headers, cors_only);
  EXPECT_TRUE(response.body.empty());
}

}  // namespace
}  // namespace kestrivon::maps
