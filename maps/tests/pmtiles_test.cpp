#include "fixture.hpp"

#include <kestrivon/pmtiles_writer/bombs.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include <sys/resource.h>
#include <unistd.h>

namespace kestrivon::maps {
namespace {

using testing::TempDir;
namespace pw = kestrivon::pmtiles_writer;

std::string open_error(const std::filesystem::path& path) {
  auto archive = pmtiles_open(path);
  return archive ? std::string("(opened)") : fmt_pmtiles_error(archive.error());
}

TEST(PmtilesOpen, RefusesWhatIsNoVersion3Archive) {
  TempDir dir;
  const pw::Bytes good = testing::flat_archive({{0, 0, 3, 1}}, testing::bytes_of("abc"));
  struct Case {
    std::string name;
    pw::Bytes bytes;
  };
  auto patched = [&](std::size_t at, std::uint8_t value) {
    pw::Bytes b = good;
    b[at] = value;
    return b;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"hundred-bytes", pw::Bytes(100, 'P')},
      {"header-only-126", pw::Bytes(good.begin(), good.begin() + 126)},
      {"magic", patched(0, 'p')},
      {"version-2", patched(7, 2)},
      {"tile-brotli", patched(98, 3)},
      {"tile-zstd", patched(98, 4)},
      {"internal-brotli", patched(97, 3)},
      {"tile-code-200", patched(98, 200)},
  };
  for (const Case& c : cases) {
    const auto path = dir / (c.name + ".pmtiles");
    pw::write_file(path, c.bytes);
    EXPECT_EQ(open_error(path), path.string() + " \u2014 не файл карты PMTiles версии 3") << c.name;
  }
}

TEST(PmtilesOpen, MissingFileIsAnIoError) {
  TempDir dir;
  const auto path = dir / "missing.pmtiles";
  EXPECT_EQ(open_error(path), "не удалось прочитать " + path.string() + ": No such file or directory (os error 2)");
}

TEST(PmtilesOpen, KeepsHeaderValues) {
  TempDir dir;
  pw::RawArchive raw;
  raw.header.internal_compression = pw::Compression::Unknown;  // code 0 reads as uncompressed
  raw.header.tile_compression = pw::Compression::Gzip;
  raw.header.tile_type = 2;
  raw.header.min_zoom = 3;
  raw.header.max_zoom = 14;
  raw.header.min_lon_e7 = 352338000;
  raw.header.min_lat_e7 = -497536000;
  raw.header.max_lon_e7 = 393199000;
  raw.header.max_lat_e7 = 514699000;
  raw.root = {0};
  raw.metadata = testing::bytes_of("{}");
  const auto path = dir / "a.pmtiles";
  pw::write_file(path, pw::assemble(raw));
  auto archive = pmtiles_open(path);
  ASSERT_TRUE(archive) << fmt_pmtiles_error(archive.error());
  const PmtilesHeader& h = (*archive)->header();
  EXPECT_EQ((*archive)->path(), path);
  EXPECT_EQ(h.internal_compression, PmtilesCompression::Uncompressed);
  EXPECT_EQ(h.tile_compression, PmtilesCompression::Gzip);
  EXPECT_EQ(h.tile_type, 2);
  EXPECT_EQ(h.min_zoom, 3);
  EXPECT_EQ(h.max_zoom, 14);
  EXPECT_DOUBLE_EQ(h.min_lon, 35.2338);
  EXPECT_DOUBLE_EQ(h.min_lat, -49.7536);
  EXPECT_DOUBLE_EQ(h.max_lon, 39.3199);
  EXPECT_DOUBLE_EQ(h.max_lat, 51.4699);
  EXPECT_EQ(h.root_offset, 127u);
  EXPECT_EQ(h.root_length, 1u);
  EXPECT_EQ(h.metadata_offset, 128u);
  EXPECT_EQ(h.metadata_length, 2u);
  EXPECT_EQ(h.leaf_directory_offset, 130u);
  EXPECT_EQ(h.tile_data_offset, 130u);
  EXPECT_TRUE((*archive)->root_directory()->empty());
}

TEST(PmtilesDirectory, DecodesAndRefusesByTheFormatsRules) {
  auto varints = [](std::initializer_list<std::uint64_t> values) {
    pw::Bytes out;
    for (auto v : values) pw::append_varint(out, v);
    return out;
  };
  pw::Bytes eleven_byte_varint(10, 0x80);
  eleven_byte_varint.push_back(0x01);
  pw::Bytes ten_byte_count(9, 0x80);
  ten_byte_count.push_back(0x7E);  // only the lowest bit counts: 0
  struct Case {
    std::string name;
    pw::Bytes bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"no bytes", {}, false},
      {"count 0", {0}, true},
      {"count 0 then anything", {0, 0xFF, 0xFF}, true},
      {"count from a ten-byte varint", ten_byte_count, true},
      {"varint of eleven bytes", eleven_byte_varint, false},
      {"ends inside a varint", {0x81}, false},
      {"count above the length", varints({5, 1}), false},
      {"ends before all values", varints({2, 1, 1, 1, 1, 1, 1}), false},
      {"tile ids past u64", varints({2, UINT64_MAX, 1, 1, 1, 1, 1, 1, 1}), false},
      {"run length of 2^32", varints({1, 0, 1ULL << 32, 1, 1}), false},
      {"length of 2^32", varints({1, 0, 1, 1ULL << 32, 1}), false},
      {"first offset value 0", varints({1, 0, 1, 1, 0}), false},
      {"extra bytes after the offsets", varints({1, 7, 1, 3, 1, 99, 99, 99}), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_directory(c.bytes).has_value(), c.valid) << c.name;
  }

  const auto entries = decode_directory(varints({3, 1, 2, 3, 1, 1, 1, 10, 20, 30, 5, 0, 0}));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].tile_id, 1u);
  EXPECT_EQ((*entries)[1].tile_id, 3u);
  EXPECT_EQ((*entries)[2].tile_id, 6u);
  EXPECT_EQ((*entries)[0].offset, 4u);
  EXPECT_EQ((*entries)[1].offset, 14u);
  EXPECT_EQ((*entries)[2].offset, 34u);
  EXPECT_EQ((*entries)[2].length, 30u);
}

TEST(PmtilesTileId, FollowsTheHilbertCurve) {
  struct Case {
    std::uint8_t z;
    std::uint32_t x, y;
    std::uint64_t id;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, 0}, {1, 0, 0, 1}, {1, 0, 1, 2}, {1, 1, 1, 3}, {1, 1, 0, 4},
      {2, 0, 0, 5}, {2, 1, 0, 6}, {2, 1, 1, 7}, {2, 0, 1, 8}, {2, 3, 0, 20},
      // The first id of zoom 31 and the last id of all.
      {31, 0, 0, ((1ULL << 62) - 1) / 3},
      {31, (1u << 31) - 1, 0, ((1ULL << 62) - 1) / 3 + (1ULL << 62) - 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pmtiles_tile_id(c.z, c.x, c.y), c.id) << int(c.z) << "/" << c.x << "/" << c.y;
  }
}

TEST(PmtilesTile, RunsGapsAndCoordinatesOutOfRange) {
  TempDir dir;
  const auto path = dir / "runs.pmtiles";
  const std::uint64_t last_id = pmtiles_tile_id(31, (1u << 31) - 1, 0);
  pw::write_file(path, testing::flat_archive({{0, 0, 1, 1}, {100, 1, 3, 3}, {110, 4, 0, 1}, {last_id, 4, 2, 1}},
                                             testing::bytes_of("ABCDzz")));
  auto archive = pmtiles_open(path);
  ASSERT_TRUE(archive);
  auto id_lookup = [&](std::uint64_t id) -> TileLookup {
    for (std::uint8_t z = 0; z <= 31; ++z) {
      const std::uint64_t first = ((1ULL << (2 * z)) - 1) / 3;
      const std::uint64_t count = 1ULL << (2 * z);
      if (id < first || id >= first + count) continue;
      // Invert by search on small zooms (the ids used here are all below zoom 5).
      const std::uint32_t n = 1u << z;
      for (std::uint32_t x = 0; x < n; ++x)
        for (std::uint32_t y = 0; y < n; ++y)
          if (pmtiles_tile_id(z, x, y) == id) return pmtiles_get_tile(**archive, z, x, y);
    }
    return std::unexpected(PmtilesError{});
  };
  auto text_of = [](const TileLookup& t) {
    if (!t) return std::string("error");
    if (!t->has_value()) return std::string("none");
    return std::string((*t)->begin(), (*t)->end());
  };
  EXPECT_EQ(text_of(id_lookup(0)), "A");
  EXPECT_EQ(text_of(id_lookup(99)), "none");
  EXPECT_EQ(text_of(id_lookup(100)), "BCD");
  EXPECT_EQ(text_of(id_lookup(102)), "BCD");
  EXPECT_EQ(text_of(id_lookup(103)), "none");
  EXPECT_EQ(text_of(id_lookup(110)), "");  // a tile of length 0 is a tile
  EXPECT_EQ(text_of(id_lookup(111)), "none");
  EXPECT_EQ(text_of(pmtiles_get_tile(**archive, 31, (1u << 31) - 1, 0)), "zz");  // zoom 31 is looked up
  EXPECT_EQ(text_of(pmtiles_get_tile(**archive, 32, 0, 0)), "none");
  EXPECT_EQ(text_of(pmtiles_get_tile(**archive, 40, 0, 0)), "none");
  EXPECT_EQ(text_of(pmtiles_get_tile(**archive, 3, 8, 0)), "none");
  EXPECT_EQ(text_of(pmtiles_get_tile(**archive, 3, 0, 8)), "none");
}

TEST(PmtilesTile, EmptyRootDirectoryHoldsNothingAndAZeroLengthRootIsCorrupt) {
  TempDir dir;
  pw::RawArchive raw;
  raw.header.internal_compression = pw::Compression::None;
  raw.header.max_zoom = 5;
  raw.root = {0};
  const auto empty_root = dir / "empty-root.pmtiles";
  pw::write_file(empty_root, pw::assemble(raw));
  auto archive = pmtiles_open(empty_root);
  ASSERT_TRUE(archive);
  for (std::uint32_t x = 0; x < 4; ++x) {
    auto tile = pmtiles_get_tile(**archive, 2, x, 1);
    ASSERT_TRUE(tile);
    EXPECT_FALSE(tile->has_value());
  }
  raw.root.clear();
  const auto no_root = dir / "no-root.pmtiles";
  pw::write_file(no_root, pw::assemble(raw));
  EXPECT_EQ(open_error(no_root), "файл карты " + no_root.string() + " повреждён");
}

// Writes the synthetic archive and checks every tile of every zoom against the synthetic contents.
void expect_every_tile(const pw::SyntheticOptions& options, const std::filesystem::path& path, int leaf_levels) {
  const pw::SyntheticSummary summary = pw::write_synthetic_archive(path, options);
  EXPECT_EQ(summary.leaf_levels, leaf_levels);
  auto archive = pmtiles_open(path);
  ASSERT_TRUE(archive) << fmt_pmtiles_error(archive.error());
  const auto leaves = pmtiles_check_leaves(**archive);
  EXPECT_TRUE(leaves) << fmt_pmtiles_error(leaves.error());
  std::uint64_t held = 0;
  for (std::uint8_t z = options.archive.min_zoom; z <= options.archive.max_zoom; ++z) {
    const std::uint32_t n = 1u << z;
    for (std::uint32_t x = 0; x < n; ++x) {
      for (std::uint32_t y = 0; y < n; ++y) {
        const auto id = pmtiles_tile_id(z, x, y);
        const pw::TileRange r = pw::tile_range(options.archive.bounds, z);
        const bool inside = x >= r.x0 && x <= r.x1 && y >= r.y0 && y <= r.y1;
        const pw::SyntheticTile expected = inside ? pw::synthetic_tile(options, id) : pw::SyntheticTile{};
        auto tile = pmtiles_get_tile(**archive, z, x, y);
        ASSERT_TRUE(tile) << testing::error_text(tile);
        ASSERT_EQ(tile->has_value(), expected.held) << int(z) << "/" << x << "/" << y;
        if (expected.held) {
          ASSERT_EQ(**tile, expected.bytes) << int(z) << "/" << x << "/" << y;
          ++held;
        }
      }
    }
  }
  EXPECT_EQ(held, summary.tiles);
}

TEST(PmtilesTile, ReadsWrittenArchivesWithAndWithoutCompressionAndLeaves) {
  TempDir dir;
  const std::vector<testing::Layout> layouts = {
      {"gzip-root-only", pw::Compression::Gzip, 100000, 4096, 0},
      {"none-root-only", pw::Compression::None, 100000, 4096, 0},
      {"gzip-one-leaf-level", pw::Compression::Gzip, 64, 64, 1},
      {"none-three-leaf-levels", pw::Compression::None, 1, 8, 3},
  };
  for (const testing::Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    expect_every_tile(layout.options({20, 40, 60, 70}, 6, 40), dir / (layout.name + ".pmtiles"), layout.leaf_levels);
  }
}

TEST(PmtilesTile, WalksThreeLeafLevelsAndRefusesAFourth) {
  TempDir dir;
  const auto three = dir / "three.pmtiles";
  pw::write_file(three, testing::nested_archive(3));
  auto archive = pmtiles_open(three);
  ASSERT_TRUE(archive);
  auto tile = pmtiles_get_tile(**archive, 1, 0, 0);
  ASSERT_TRUE(tile && tile->has_value()) << testing::error_text(tile);
  EXPECT_EQ(std::string((*tile)->begin(), (*tile)->end()), "deep");
  EXPECT_EQ((*archive)->cached_leaf_count(), 3u);
  EXPECT_TRUE(pmtiles_check_leaves(**archive));

  const auto four = dir / "four.pmtiles";
  pw::write_file(four, testing::nested_archive(4));
  archive = pmtiles_open(four);
  ASSERT_TRUE(archive);
  // The check of every leaf finds the same fault as the lookup, and leaves the cache alone.
  const auto leaves = pmtiles_check_leaves(**archive);
  ASSERT_FALSE(leaves);
  EXPECT_EQ(fmt_pmtiles_error(leaves.error()), "файл карты " + four.string() + " повреждён");
  EXPECT_EQ((*archive)->cached_leaf_count(), 0u);
  EXPECT_FALSE(pmtiles_open_checked(four));
  tile = pmtiles_get_tile(**archive, 1, 0, 0);
  EXPECT_EQ(testing::error_text(tile), "файл карты " + four.string() + " повреждён");
  EXPECT_EQ((*archive)->cached_leaf_count(), 4u);  // the fourth leaf was read and cached first
}

TEST(PmtilesTile, LeafCacheIsEmptiedWholeAfterSixtyFourLeaves) {
  TempDir dir;
  // 65 leaves of one tile each: the first zoom-4 tiles, ids 85… (one root pointer per leaf).
  pw::RawArchive raw;
  raw.header.internal_compression = pw::Compression::Gzip;
  raw.header.tile_compression = pw::Compression::None;
  raw.header.max_zoom = 4;
  std::vector<pw::Entry> pointers;
  for (std::uint64_t i = 0; i < 65; ++i) {
    const std::uint64_t id = 85 + i;
    raw.tiles.push_back(static_cast<std::uint8_t>(i));
    const pw::Entry tile{id, i, 1, 1};
    const pw::Bytes leaf = pw::gzip(pw::encode_directory(std::span(&tile, 1)));
    pointers.push_back(pw::Entry{id, raw.leaves.size(), static_cast<std::uint32_t>(leaf.size()), 0});
    raw.leaves.insert(raw.leaves.end(), leaf.begin(), leaf.end());
  }
  raw.root = pw::gzip(pw::encode_directory(pointers));
  const auto path = dir / "leaves.pmtiles";
  pw::write_file(path, pw::assemble(raw));
  auto archive = pmtiles_open(path);
  ASSERT_TRUE(archive);

  std::vector<std::pair<std::uint32_t, std::uint32_t>> zoom4(65);
  for (std::uint32_t x = 0; x < 16; ++x)
    for (std::uint32_t y = 0; y < 16; ++y)
      if (auto i = pmtiles_tile_id(4, x, y) - 85; i < 65) zoom4[i] = {x, y};
  for (std::size_t i = 0; i < 65; ++i) {
    auto tile = pmtiles_get_tile(**archive, 4, zoom4[i].first, zoom4[i].second);
    ASSERT_TRUE(tile && tile->has_value());
    EXPECT_EQ(**tile, pw::Bytes{static_cast<std::uint8_t>(i)});
    EXPECT_EQ((*archive)->cached_leaf_count(), i < 64 ? i + 1 : 1u) << "after leaf " << i + 1;
  }
  // A cached leaf is not read again: the count stays.
  ASSERT_TRUE(pmtiles_get_tile(**archive, 4, zoom4[64].first, zoom4[64].second));
  EXPECT_EQ((*archive)->cached_leaf_count(), 1u);
}

TEST(PmtilesTile, ReadAndDecompressionFailuresAreValuesAndLeaveTheArchiveUsable) {
  TempDir dir;
  // Tile 1: valid gzip; tile 2: broken gzip; tile 3: beyond the end; tile 4: a leaf beyond the end.
  const pw::Bytes good = pw::gzip(testing::bytes_of("good"));
  pw::Bytes broken = pw::gzip(testing::bytes_of("broken tile"));
  broken.resize(broken.size() - 6);  // truncated stream
  pw::Bytes tiles = good;
  tiles.insert(tiles.end(), broken.begin(), broken.end());
  const auto g = static_cast<std::uint32_t>(good.size());
  const auto b = static_cast<std::uint32_t>(broken.size());
  const auto path = dir / "damaged.pmtiles";
  pw::write_file(path, testing::flat_archive({{1, 0, g, 1}, {2, g, b, 1}, {3, 1000, 10, 1}, {4, 500, 10, 0}},
                                             tiles, pw::Compression::Gzip));
  auto archive = pmtiles_open(path);
  ASSERT_TRUE(archive);
  const std::string eof = "не удалось прочитать " + path.string() + ": unexpected end of file";
  const std::string corrupt = "файл карты " + path.string() + " повреждён";
  EXPECT_EQ(testing::error_text(pmtiles_get_tile(**archive, 1, 0, 1)), corrupt);  // id 2
  EXPECT_EQ(testing::error_text(pmtiles_get_tile(**archive, 1, 1, 1)), eof);      // id 3
  EXPECT_EQ(testing::error_text(pmtiles_get_tile(**archive, 1, 1, 0)), eof);      // id 4, a leaf
  EXPECT_EQ((*archive)->cached_leaf_count(), 0u);  // a failed leaf is not cached
  auto tile = pmtiles_get_tile(**archive, 1, 0, 0);
  ASSERT_TRUE(tile && tile->has_value());
  EXPECT_EQ(**tile, testing::bytes_of("good"));
}

TEST(PmtilesTile, AnOpenArchiveOutlivesItsFileAndNoticesAShrunkenOne) {
  TempDir dir;
  const auto path = dir / "a.pmtiles";
  pw::write_file(path, testing::flat_archive({{0, 0, 5, 1}, {1, 5, 5, 1}}, testing::bytes_of("firstlater")));
  auto kept = pmtiles_open(path);
  ASSERT_TRUE(kept);
  std::filesystem::remove(path);  // the open file stays readable
  auto tile = pmtiles_get_tile(**kept, 0, 0, 0);
  ASSERT_TRUE(tile && tile->has_value());
  EXPECT_EQ(**tile, testing::bytes_of("first"));

  pw::write_file(path, testing::flat_archive({{0, 0, 5, 1}, {1, 5, 5, 1}}, testing::bytes_of("firstlater")));
  auto shrunk = pmtiles_open(path);
  ASSERT_TRUE(shrunk);
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(std::filesystem::file_size(path) - 3)), 0);
  EXPECT_EQ(testing::error_text(pmtiles_get_tile(**shrunk, 1, 0, 0)),
            "не удалось прочитать " + path.string() + ": unexpected end of file");
}

TEST(PmtilesError, ShowsPathsThatAreNoValidTextWithReplacementCharacters) {
  const PmtilesError error{PmtilesError::Kind::Corrupt, std::filesystem::path("/maps/bad\xFF\xFEname.pmtiles"), {}};
  EXPECT_EQ(fmt_pmtiles_error(error), "файл карты /maps/bad\uFFFD\uFFFDname.pmtiles повреждён");
}

// The most this process has held resident so far, in MiB (each test runs in its own process).
long peak_resident_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

// Archives that claim 2^30 or 2^62 entries, or decompress a thousand times over, in the root, a leaf
// or a tile: each is an error text, and the reader never holds more than a few directories' worth.
TEST(PmtilesBombs, EachIsAnErrorTextInBoundedMemory) {
  TempDir dir;
  const std::map<std::string_view, std::string> expected = {
      {"root-count-2p30", "corrupt"},           {"root-count-2p62", "corrupt"},
      {"root-count-2p30-inflating", "corrupt"}, {"root-count-2p62-inflating", "corrupt"},
      {"leaf-count-2p30", "corrupt"},           {"leaf-count-2p62", "corrupt"},
      {"leaf-count-2p30-inflating", "corrupt"}, {"tile-inflating", "corrupt"},
      {"root-length-2p40", "not"},
  };
  const auto bombs = pw::directory_bombs();
  ASSERT_EQ(bombs.size(), expected.size());
  for (const pw::Bomb& bomb : bombs) {
    SCOPED_TRACE(bomb.name);
    EXPECT_LT(bomb.archive.size(), 128u * 1024u);
    const auto path = dir / (std::string(bomb.name) + ".pmtiles");
    pw::write_file(path, bomb.archive);
    const std::string text = expected.at(bomb.name) == "not" ? path.string() + " \u2014 не файл карты PMTiles версии 3"
                                                            : "файл карты " + path.string() + " повреждён";
    auto archive = pmtiles_open(path);
    if (bomb.where == pw::Bomb::Where::Root) {
      EXPECT_EQ(open_error(path), text);
      continue;
    }
    ASSERT_TRUE(archive) << fmt_pmtiles_error(archive.error());
    for (int attempt = 0; attempt < 2; ++attempt) {  // a failed lookup leaves the archive as it was
      EXPECT_EQ(testing::error_text(pmtiles_get_tile(**archive, 0, 0, 0)), text);
    }
    EXPECT_EQ((*archive)->cached_leaf_count(), 0u);
  }
  // 64 MiB of zeros behind each inflating bomb, 2^30 entries of 24 bytes behind each count: the
  // reader stops at its bounds.
  EXPECT_LT(peak_resident_mib(), 96) << "peak resident memory in MiB";
  std::printf("peak resident memory: %ld MiB\n", peak_resident_mib());
}

TEST(PmtilesBombs, DirectoriesAndTilesUpToTheBoundsAreServed) {
  TempDir dir;
  // An uncompressed tile of exactly the largest size is served; one byte more is refused.
  for (const std::uint64_t size : {max_tile_bytes, max_tile_bytes + 1}) {
    const auto path = dir / ("tile-" + std::to_string(size) + ".pmtiles");
    pw::write_file(path, testing::single_tile_archive(0, pw::Bytes(size, 'v'), pw::Compression::None, 0, 0));
    auto archive = pmtiles_open(path);
    ASSERT_TRUE(archive);
    auto tile = pmtiles_get_tile(**archive, 0, 0, 0);
    if (size == max_tile_bytes) {
      ASSERT_TRUE(tile && tile->has_value()) << testing::error_text(tile);
      EXPECT_EQ((*tile)->size(), size);
    } else {
      EXPECT_EQ(testing::error_text(tile), "файл карты " + path.string() + " повреждён");
    }
  }
  // A gzip tile decompressing to exactly the bound, a thousand times its size, is a tile.
  const auto exact = dir / "gzip-tile.pmtiles";
  pw::write_file(exact, testing::single_tile_archive(0, pw::gzip_with_zeros({}, max_tile_bytes), pw::Compression::Gzip, 0, 0));
  auto archive = pmtiles_open(exact);
  ASSERT_TRUE(archive);
  auto tile = pmtiles_get_tile(**archive, 0, 0, 0);
  ASSERT_TRUE(tile && tile->has_value()) << testing::error_text(tile);
  EXPECT_EQ((*tile)->size(), max_tile_bytes);

  // A root of 100,000 entries with runs of equal tiles (a sea) compresses far more than most and
  // still opens: the ratio bound counts only beyond the first MiB.
  std::vector<pw::Entry> entries;
  for (std::uint64_t i = 0; i < 100000; ++i) entries.push_back({i * 2, 0, 3, 1});
  pw::RawArchive raw;
  raw.header.max_zoom = 14;
  raw.root = pw::gzip(pw::encode_directory(entries), 9);
  raw.tiles = testing::bytes_of("sea");
  raw.header.tile_compression = pw::Compression::None;
  const auto sea = dir / "sea.pmtiles";
  pw::write_file(sea, pw::assemble(raw));
  auto opened = pmtiles_open(sea);
  ASSERT_TRUE(opened) << fmt_pmtiles_error(opened.error());
  EXPECT_EQ((*opened)->root_directory()->size(), 100000u);
}


// An archive of zoom 0 to 14 whose one stored tile is "t", without directories yet.
pw::RawArchive raw_archive(pw::Compression internal) {
  pw::RawArchive raw;
  raw.header.internal_compression = internal;
  raw.header.tile_compression = pw::Compression::None;
  raw.header.max_zoom = 14;
  raw.tiles = testing::bytes_of("t");
  return raw;
}

// A leaf of `count` tile entries from `first_id` on (runs of varied lengths over the one tile), and
// the id after its last run.
std::pair<pw::Bytes, std::uint64_t> tile_leaf(std::uint64_t first_id, std::uint64_t count) {
  const std::vector<pw::Entry> entries = pw::varied_runs(first_id, count);
  return {pw::encode_directory(entries), entries.back().tile_id + entries.back().run_length};
}

// `count` gzip leaves of `entries` tile entries each, one after the other from `first_id` on, one root
// pointer to each; the first id of each leaf goes to `firsts`.
pw::Bytes archive_of_leaves(std::size_t count, std::uint64_t entries, std::uint64_t first_id,
                            std::vector<std::uint64_t>& firsts) {
  pw::RawArchive raw = raw_archive(pw::Compression::Gzip);
  std::vector<pw::Entry> pointers;
  std::uint64_t id = first_id;
  for (std::size_t i = 0; i < count; ++i) {
    firsts.push_back(id);
    auto [leaf, next] = tile_leaf(id, entries);
    const pw::Bytes stored = pw::gzip(leaf);
    pointers.push_back({id, raw.leaves.size(), static_cast<std::uint32_t>(stored.size()), 0});
    raw.leaves.insert(raw.leaves.end(), stored.begin(), stored.end());
    id = next;
  }
  raw.root = pw::gzip(pw::encode_directory(pointers));
  return pw::assemble(std::move(raw));
}

// A directory of more entries than the bound is refused wherever it is met, even where its bytes are
// few: in the root at open, in a leaf by the check and by a lookup; one at the bound is read.
TEST(PmtilesBounds, DirectoriesOfMoreEntriesThanTheBoundAreRefused) {
  TempDir dir;
  const std::uint64_t first = pmtiles_tile_id(14, 0, 0);
  for (const bool gzip : {true, false}) {
    for (const std::uint64_t count : {max_directory_entries, max_directory_entries + 1}) {
      const std::string name = std::string(gzip ? "gzip" : "none") + "-" + std::to_string(count);
      SCOPED_TRACE(name);
      const pw::Bytes leaf = tile_leaf(first, count).first;
      pw::RawArchive raw = raw_archive(gzip ? pw::Compression::Gzip : pw::Compression::None);
      raw.leaves = gzip ? pw::gzip(leaf, 9) : leaf;
      const pw::Entry to_leaf{first, 0, static_cast<std::uint32_t>(raw.leaves.size()), 0};
      raw.root = pw::compress(pw::encode_directory(std::span(&to_leaf, 1)), raw.header.internal_compression);
      const auto in_leaf = dir / (name + "-leaf.pmtiles");
      pw::write_file(in_leaf, pw::assemble(raw));
      raw.root = gzip ? pw::gzip(leaf, 9) : leaf;
      raw.leaves.clear();
      const auto in_root = dir / (name + "-root.pmtiles");
      pw::write_file(in_root, pw::assemble(raw));

      auto archive = pmtiles_open(in_leaf);
      ASSERT_TRUE(archive) << fmt_pmtiles_error(archive.error());
      const auto leaves = pmtiles_check_leaves(**archive);
      auto tile = pmtiles_get_tile(**archive, 14, 0, 0);
      if (count == max_directory_entries) {
        EXPECT_TRUE(leaves) << fmt_pmtiles_error(leaves.error());
        ASSERT_TRUE(tile && tile->has_value()) << testing::error_text(tile);
        EXPECT_TRUE(pmtiles_open(in_root));
        continue;
      }
      const std::string beyond = " \u2014 не файл карты PMTiles версии 3";
      ASSERT_FALSE(leaves);
      EXPECT_EQ(fmt_pmtiles_error(leaves.error()), in_leaf.string() + beyond);
      EXPECT_EQ(testing::error_text(tile), in_leaf.string() + beyond);
      EXPECT_EQ((*archive)->cached_leaf_count(), 0u);
      EXPECT_EQ(open_error(in_root), in_root.string() + beyond);
    }
  }
}

// Leaves at the bound take 6 MiB each once decoded: the cache keeps the count bound and holds no more
// than its bytes, emptied whole before a leaf that would pass them, and every tile is still served.
TEST(PmtilesTile, LeafCacheHoldsNoMoreThanItsBytes) {
  TempDir dir;
  const std::uint64_t first = pmtiles_tile_id(14, 0, 0);
  const std::size_t leaf_bytes = max_directory_entries * sizeof(PmtilesEntry);
  const std::size_t fit = PmtilesArchive::leaf_cache_byte_capacity / leaf_bytes;
  ASSERT_LT(fit, 16u);
  std::vector<std::uint64_t> firsts;
  const auto path = dir / "wide-leaves.pmtiles";
  pw::write_file(path, archive_of_leaves(16, max_directory_entries, first, firsts));
  auto archive = pmtiles_open(path);
  ASSERT_TRUE(archive);
  for (std::size_t i = 0; i < firsts.size(); ++i) {
    const pw::TilePosition at = pw::tile_position(14, firsts[i]);
    ASSERT_EQ(pmtiles_tile_id(14, at.x, at.y), firsts[i]);
    auto tile = pmtiles_get_tile(**archive, 14, at.x, at.y);
    ASSERT_TRUE(tile && tile->has_value()) << testing::error_text(tile);
    EXPECT_EQ((*archive)->cached_leaf_count(), i % fit + 1) << "after leaf " << i + 1;
    EXPECT_EQ((*archive)->cached_leaf_bytes(), (i % fit + 1) * leaf_bytes) << "after leaf " << i + 1;
  }
}

// Root pointers that share one leaf cost the check one read: thousands of them, whose reads would
// together pass the budget many times over, still pass; the same leaf met again deeper down is read
// again there, where a pointer in it is one level too many.
TEST(PmtilesCheck, ReadsEachDistinctLeafOnceAndAgainOnlyDeeper) {
  TempDir dir;
  const std::uint64_t first = pmtiles_tile_id(14, 0, 0);
  const pw::Bytes leaf = tile_leaf(first, 1u << 14).first;  // 64 KiB, stored as it is
  pw::RawArchive raw = raw_archive(pw::Compression::None);
  raw.leaves = leaf;
  std::vector<pw::Entry> pointers;
  for (std::uint64_t i = 0; i < 4096; ++i) pointers.push_back({first + i, 0, static_cast<std::uint32_t>(leaf.size()), 0});
  raw.root = pw::encode_directory(pointers);
  const auto shared = dir / "shared-leaf.pmtiles";
  pw::write_file(shared, pw::assemble(raw));
  ASSERT_GT(4096 * 2 * leaf.size(), std::filesystem::file_size(shared) + (std::uint64_t{64} << 20));
  auto archive = pmtiles_open(shared);
  ASSERT_TRUE(archive);
  std::size_t reads = 0;
  const auto leaves = pmtiles_check_leaves(**archive, [&reads] { return ++reads, false; });
  ASSERT_TRUE(leaves) << fmt_pmtiles_error(leaves.error());
  EXPECT_EQ(*leaves, LeafCheck::Passed);
  EXPECT_EQ(reads, 1u);

  // Leaves: A = [pointer to T], T = [a tile], B = [pointer to C], C = [pointer to A].
  // Root = [pointer to A, pointer to B]: A is read at level 1 first, then met at level 3 under B.
  pw::RawArchive nested = raw_archive(pw::Compression::None);
  const auto place = [&nested](const std::vector<pw::Entry>& entries) {
    const pw::Bytes bytes = pw::encode_directory(entries);
    const pw::Entry pointer{entries.front().tile_id, nested.leaves.size(), static_cast<std::uint32_t>(bytes.size()), 0};
    nested.leaves.insert(nested.leaves.end(), bytes.begin(), bytes.end());
    return pointer;
  };
  const pw::Entry t = place({{first, 0, 1, 1}});
  const pw::Entry a = place({t});
  const pw::Entry c = place({a});
  pw::Entry b = place({c});
  b.tile_id = first + 1;
  const std::vector<pw::Entry> root{a, b};
  nested.root = pw::encode_directory(root);
  const auto deeper = dir / "deeper.pmtiles";
  pw::write_file(deeper, pw::assemble(nested));
  archive = pmtiles_open(deeper);
  ASSERT_TRUE(archive);
  reads = 0;
  const auto again = pmtiles_check_leaves(**archive, [&reads] { return ++reads, false; });
  ASSERT_FALSE(again);
  EXPECT_EQ(fmt_pmtiles_error(again.error()), "файл карты " + deeper.string() + " повреждён");
  EXPECT_EQ(reads, 5u);  // A, T, B, C, and A once more at level 3
}

// A stop is asked before every leaf read and ends the check there; without one the check goes on.
TEST(PmtilesCheck, AStopEndsTheCheckBeforeTheNextLeafIsRead) {
  TempDir dir;
  const std::uint64_t first = pmtiles_tile_id(14, 0, 0);
  std::vector<std::uint64_t> firsts;
  const auto path = dir / "five-leaves.pmtiles";
  pw::write_file(path, archive_of_leaves(5, 10, first, firsts));
  for (std::size_t stop_at = 1; stop_at <= 6; ++stop_at) {
    SCOPED_TRACE(stop_at);
    std::size_t asked = 0;
    const auto stop = [&] { return ++asked == stop_at; };
    auto checked = pmtiles_open_checked_unless(path, stop);
    ASSERT_TRUE(checked) << fmt_pmtiles_error(checked.error());
    EXPECT_EQ(checked->has_value(), stop_at > 5);
    EXPECT_EQ(asked, std::min<std::size_t>(stop_at, 5));
  }
}

// Distinct leaves of a byte each, thousands of them in a file of kilobytes, are no real archive's:
// the check gives up once their reads have taken the budget, long before it has read them all.
TEST(PmtilesCheck, ManyTinyLeavesAreRefusedAfterABoundedNumberOfReads) {
  TempDir dir;
  pw::RawArchive raw = raw_archive(pw::Compression::None);
  constexpr std::uint64_t count = 100'000;
  raw.leaves.assign(count, 0);  // each byte alone is a directory of no entries
  std::vector<pw::Entry> pointers;
  for (std::uint64_t i = 0; i < count; ++i) pointers.push_back({i, i, 1, 0});
  raw.root = pw::encode_directory(pointers);
  const auto path = dir / "tiny-leaves.pmtiles";
  pw::write_file(path, pw::assemble(raw));
  auto archive = pmtiles_open(path);
  ASSERT_TRUE(archive);
  std::size_t reads = 0;
  const auto leaves = pmtiles_check_leaves(**archive, [&reads] { return ++reads, false; });
  ASSERT_FALSE(leaves);
  EXPECT_EQ(fmt_pmtiles_error(leaves.error()), path.string() + " \u2014 не файл карты PMTiles версии 3");
  EXPECT_LT(reads, count / 10);
}

}  // namespace
}  // namespace kestrivon::maps
