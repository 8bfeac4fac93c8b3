// Our reader and the reference PMTiles reader (npm "pmtiles", run by Node) read the same archives
// and must return the same bytes for every tile asked: every tile of the low zooms and thousands of
// random ones.
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace kestrivon::maps {
namespace {

using testing::TempDir;
namespace pw = kestrivon::pmtiles_writer;

// One request: a zoom and a column and row on that zoom's grid of 2^z by 2^z tiles. The zoom is a
// byte, so it is printed through int().
struct Request {
  std::uint8_t z;
  std::uint32_t x, y;
};

// Answers of the reference reader, read back from its output file.
std::vector<std::pair<int, pw::Bytes>> reference_answers(const std::filesystem::path& archive,
                                                         const std::vector<Request>& requests, const TempDir& dir) {
  {
    // The inner scope closes the list file, so its lines are flushed before the reference reader
    // starts.
    std::ofstream list(dir / "requests.txt");
    for (const Request& r : requests) list << int(r.z) << ' ' << r.x << ' ' << r.y << '\n';
  }
  // The Node script gets three single-quoted arguments: the archive, the request list and the
  // answer file. Any nonzero exit status throws.
  const std::string command = std::string(KESTRIVON_NODE) + " " + KESTRIVON_PMTILES_DIFF_DIR + "/read-tiles.mjs '" +
                              archive.string() + "' '" + (dir / "requests.txt").string() + "' '" +
                              (dir / "answers.bin").string() + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("the reference reader failed: " + command);
  std::ifstream in(dir / "answers.bin", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::pair<int, pw::Bytes>> answers;
  std::size_t pos = 0;
  // Each answer is one kind byte, then a four-byte length, then that many tile bytes. For example,
  // 01 03 00 00 00 'a' 'b' 'c' is a held tile "abc". A tail shorter than five bytes ends the loop.
  while (pos + 5 <= raw.size()) {
    const int kind = static_cast<unsigned char>(raw[pos]);
    std::uint32_t length = 0;
    // Bytes are folded from the fourth down to the first, so the first length byte is the least
    // significant: 03 00 00 00 gives 3.
    for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(raw[pos + 1 + i]);
    pos += 5;
    answers.emplace_back(kind, pw::Bytes(raw.begin() + static_cast<std::ptrdiff_t>(pos),
                                         raw.begin() + static_cast<std::ptrdiff_t>(pos + length)));
    pos += length;
  }
  return answers;
}

TEST(PmtilesAgainstReference, SameBytesForEveryTileAsked) {
  const std::vector<testing::Layout> layouts = {
      {"gzip, one leaf level", pw::Compression::Gzip, 512, 256, 1},
      {"uncompressed, two leaf levels", pw::Compression::None, 64, 32, 2},
  };
  for (const testing::Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    TempDir dir;
    pw::SyntheticOptions options = layout.options({36.0, 54.0, 39.5, 56.5}, 12, 120);
    // A fixed seed makes the synthetic archive the same on every run.
    options.seed = 7;
    const auto path = dir / "archive.pmtiles";
    const pw::SyntheticSummary summary = pw::write_synthetic_archive(path, options);
    ASSERT_EQ(summary.leaf_levels, layout.leaf_levels);

    std::vector<Request> requests;
    // Zooms 0 to 7 give 1 + 4 + … + 4^7 = 21845 requests, covering the whole grid.
    for (std::uint8_t z = 0; z <= 7; ++z)
      for (std::uint32_t x = 0; x < (1u << z); ++x)
        for (std::uint32_t y = 0; y < (1u << z); ++y) requests.push_back({z, x, y});
    std::mt19937_64 rng(42);
    for (int i = 0; i < 6000; ++i) {
      // Random zooms run from 0 to 13.
      const auto z = static_cast<std::uint8_t>(rng() % 14);
      // Half anywhere on the zoom's grid, half inside the archive's box (where tiles are held).
      const pw::TileRange r = pw::tile_range(options.archive.bounds, z);
      const bool inside = i % 2 == 0;
      const std::uint32_t n = 1u << z;
      // The range from x0 to x1 is inclusive, so x0 = 9 and x1 = 11 picks 9, 10 or 11. Outside
      // requests may land anywhere from 0 to n − 1.
      const auto x = static_cast<std::uint32_t>(inside ? r.x0 + rng() % (r.x1 - r.x0 + 1) : rng() % n);
      const auto y = static_cast<std::uint32_t>(inside ? r.y0 + rng() % (r.y1 - r.y0 + 1) : rng() % n);
      requests.push_back({z, x, y});
    }

    // Answers are matched to requests by index, so the reference must give exactly one answer per
    // request, in order.
    const auto reference = reference_answers(path, requests, dir);
    ASSERT_EQ(reference.size(), requests.size());
    auto archive = pmtiles_open(path);
    ASSERT_TRUE(archive);
    std::size_t held = 0;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const Request& r = requests[i];
      const TileLookup ours = pmtiles_get_tile(**archive, r.z, r.x, r.y);
      ASSERT_TRUE(ours) << testing::error_text(ours);
      // Kind 1 means the reference holds a tile. Kind 2 is never accepted. Any other kind means no
      // tile.
      ASSERT_NE(reference[i].first, 2) << int(r.z) << "/" << r.x << "/" << r.y;
      ASSERT_EQ(ours->has_value(), reference[i].first == 1) << int(r.z) << "/" << r.x << "/" << r.y;
      if (ours->has_value()) {
        ASSERT_EQ(**ours, reference[i].second) << int(r.z) << "/" << r.x << "/" << r.y;
        ++held;
      }
    }
    EXPECT_GT(held, 2000u);  // the comparison covered many real tiles, not only absences
  }
}

}  // namespace
}  // namespace kestrivon::maps
