// The overview map installed with the program, read whole from the repository's archive with our
// reader and decoded as Mapbox vector tiles: land is land and sea is sea at every zoom, and the place
// names are Russian. A remade archive must pass these tests before it is committed.
#include <kestrivon/maps/pmtiles.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <numbers>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrivon::maps {
namespace {

constexpr int overview_max_zoom = 7;
constexpr int world_max_zoom = 3;  // deeper zooms hold Russia and its neighbours only

// ---- A small decoder of Mapbox vector tiles (version 2): layers, features, tags, geometry. ----

class ProtoReader {
 public:
  explicit ProtoReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool done() const { return at_ == bytes_.size(); }

  std::uint64_t varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ >= bytes_.size()) throw std::runtime_error("varint cut short");
      const std::uint8_t byte = bytes_[at_++];
      value |= std::uint64_t{byte & 0x7fu} << shift;
      if ((byte & 0x80) == 0) return value;
    }
    throw std::runtime_error("varint too long");
  }
  // The field number and wire type of the next field.
  std::pair<std::uint32_t, std::uint32_t> key() {
    const std::uint64_t k = varint();
    return {static_cast<std::uint32_t>(k >> 3), static_cast<std::uint32_t>(k & 7)};
  }
  std::span<const std::uint8_t> bytes() {
    const std::uint64_t length = varint();
    if (length > bytes_.size() - at_) throw std::runtime_error("field longer than its message");
    auto out = bytes_.subspan(at_, length);
    at_ += length;
    return out;
  }
  void skip(std::uint32_t wire_type) {
    switch (wire_type) {
      case 0: varint(); return;
      case 1: advance(8); return;
      case 2: bytes(); return;
      case 5: advance(4); return;
      default: throw std::runtime_error("unknown wire type");
    }
  }
  std::uint64_t fixed(std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value |= std::uint64_t{bytes_[at_ + i]} << (8 * i);
    advance(size);
    return value;
  }

 private:
  void advance(std::size_t n) {
    if (n > bytes_.size() - at_) throw std::runtime_error("field cut short");
    at_ += n;
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

std::vector<std::uint32_t> packed_varints(std::span<const std::uint8_t> bytes) {
  ProtoReader in(bytes);
  std::vector<std::uint32_t> out;
  while (!in.done()) out.push_back(static_cast<std::uint32_t>(in.varint()));
  return out;
}

struct Point {
  double x;
  double y;
};
using Ring = std::vector<Point>;

enum class GeometryType { Unknown = 0, Point = 1, Line = 2, Polygon = 3 };

struct Feature {
  GeometryType type = GeometryType::Unknown;
  std::vector<Ring> parts;  // points, lines or rings, as the type says
  std::map<std::string, std::string> tags;  // every value as text
};

struct Layer {
  std::string name;
  std::uint32_t extent = 4096;
  std::vector<Feature> features;
};

std::string value_text(std::span<const std::uint8_t> bytes) {
  ProtoReader in(bytes);
  std::string text;
  while (!in.done()) {
    const auto [field, wire] = in.key();
    if (field == 1 && wire == 2) {
      const auto s = in.bytes();
      text.assign(s.begin(), s.end());
    } else if (field == 4 || field == 5) {
      text = std::to_string(in.varint());
    } else if (field == 6) {
      const std::uint64_t z = in.varint();
      text = std::to_string(static_cast<std::int64_t>(z >> 1) ^ -static_cast<std::int64_t>(z & 1));
    } else if (field == 7) {
      text = in.varint() ? "true" : "false";
    } else if (field == 2 && wire == 5) {
      const auto bits = static_cast<std::uint32_t>(in.fixed(4));
      float f;
      std::memcpy(&f, &bits, 4);
      text = std::to_string(f);
    } else if (field == 3 && wire == 1) {
      const std::uint64_t bits = in.fixed(8);
      double d;
      std::memcpy(&d, &bits, 8);
      text = std::to_string(d);
    } else {
      in.skip(wire);
    }
  }
  return text;
}

// The command stream of one feature: MoveTo (1), LineTo (2) and ClosePath (7), zigzag deltas.
std::vector<Ring> decode_geometry(const std::vector<std::uint32_t>& commands) {
  std::vector<Ring> parts;
  std::int64_t x = 0;
  std::int64_t y = 0;
  for (std::size_t i = 0; i < commands.size();) {
    const std::uint32_t id = commands[i] & 7;
    const std::uint32_t count = commands[i] >> 3;
    ++i;
    if (id == 7) {
      if (parts.empty() || parts.back().empty()) throw std::runtime_error("ClosePath without a path");
      parts.back().push_back(parts.back().front());
      continue;
    }
    if (id != 1 && id != 2) throw std::runtime_error("unknown geometry command");
    for (std::uint32_t n = 0; n < count; ++n) {
      if (i + 2 > commands.size()) throw std::runtime_error("geometry cut short");
      auto zigzag = [](std::uint32_t v) { return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1); };
      x += zigzag(commands[i]);
      y += zigzag(commands[i + 1]);
      i += 2;
      if (id == 1) parts.emplace_back();
      if (parts.empty()) throw std::runtime_error("LineTo without MoveTo");
      parts.back().push_back({static_cast<double>(x), static_cast<double>(y)});
    }
  }
  return parts;
}

std::map<std::string, Layer> decode_tile(std::span<const std::uint8_t> bytes) {
  std::map<std::string, Layer> layers;
  ProtoReader tile(bytes);
  while (!tile.done()) {
    const auto [field, wire] = tile.key();
    if (field != 3 || wire != 2) {
      tile.skip(wire);
      continue;
    }
    Layer layer;
    std::vector<std::string> keys;
    std::vector<std::string> values;
    std::vector<std::pair<std::vector<std::uint32_t>, Feature>> raw;  // tags, feature
    ProtoReader in(tile.bytes());
    while (!in.done()) {
      const auto [lf, lw] = in.key();
      if (lf == 1 && lw == 2) {
        const auto s = in.bytes();
        layer.name.assign(s.begin(), s.end());
      } else if (lf == 3 && lw == 2) {
        const auto s = in.bytes();
        keys.emplace_back(s.begin(), s.end());
      } else if (lf == 4 && lw == 2) {
        values.push_back(value_text(in.bytes()));
      } else if (lf == 5 && lw == 0) {
        layer.extent = static_cast<std::uint32_t>(in.varint());
      } else if (lf == 2 && lw == 2) {
        ProtoReader f(in.bytes());
        Feature feature;
        std::vector<std::uint32_t> tags;
        while (!f.done()) {
          const auto [ff, fw] = f.key();
          if (ff == 2 && fw == 2) tags = packed_varints(f.bytes());
          else if (ff == 3 && fw == 0) feature.type = static_cast<GeometryType>(f.varint());
          else if (ff == 4 && fw == 2) feature.parts = decode_geometry(packed_varints(f.bytes()));
          else f.skip(fw);
        }
        raw.emplace_back(std::move(tags), std::move(feature));
      } else {
        in.skip(lw);
      }
    }
    for (auto& [tags, feature] : raw) {
      if (tags.size() % 2 != 0) throw std::runtime_error("odd tag list");
      for (std::size_t i = 0; i < tags.size(); i += 2) {
        if (tags[i] >= keys.size() || tags[i + 1] >= values.size()) throw std::runtime_error("tag out of range");
        feature.tags[keys[tags[i]]] = values[tags[i + 1]];
      }
      layer.features.push_back(std::move(feature));
    }
    const std::string name = layer.name;
    if (!layers.emplace(name, std::move(layer)).second) throw std::runtime_error("layer " + name + " twice");
  }
  return layers;
}

// ---- The archive, tile coordinates and coverage. ----

const SharedArchive& overview() {
  static const SharedArchive archive = [] {
    auto opened = pmtiles_open(KESTRIVON_OVERVIEW_ARCHIVE);
    if (!opened) throw std::runtime_error(fmt_pmtiles_error(opened.error()));
    return *opened;
  }();
  return archive;
}

std::optional<std::map<std::string, Layer>> overview_tile(int z, std::uint32_t x, std::uint32_t y) {
  auto lookup = pmtiles_get_tile(*overview(), static_cast<std::uint8_t>(z), x, y);
  if (!lookup) throw std::runtime_error(fmt_pmtiles_error(lookup.error()));
  if (!*lookup) return std::nullopt;
  return decode_tile(**lookup);
}

// Web Mercator position of a point in tiles of zoom z (the integer part is the tile).
Point mercator(double lon, double lat, int z) {
  const double n = std::ldexp(1.0, z);
  const double phi = lat * std::numbers::pi / 180;
  return {(lon + 180) / 360 * n, (1 - std::asinh(std::tan(phi)) / std::numbers::pi) / 2 * n};
}

// Whether the polygons of a layer cover a point of the tile, by the even-odd rule over all their
// rings (holes included), which needs no ring orientation.
bool covers(const Layer& layer, Point p) {
  bool inside = false;
  for (const auto& feature : layer.features) {
    if (feature.type != GeometryType::Polygon) continue;
    for (const auto& ring : feature.parts) {
      for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
        const Point a = ring[i];
        const Point b = ring[j];
        if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) inside = !inside;
      }
    }
  }
  return inside;
}

bool layer_covers(const std::map<std::string, Layer>& tile, const std::string& name, Point p) {
  const auto it = tile.find(name);
  return it != tile.end() && covers(it->second, p);
}

// ---- Tests. ----

using DecodedTile = std::optional<std::map<std::string, Layer>>;

// Every tile position of the archive's zooms, with its tile or none.
template <typename Visit>
void for_each_tile(Visit visit) {
  for (int z = 0; z <= overview_max_zoom; ++z) {
    const std::uint32_t n = 1u << z;
    for (std::uint32_t x = 0; x < n; ++x) {
      for (std::uint32_t y = 0; y < n; ++y) visit(z, x, y, overview_tile(z, x, y));
    }
  }
}

TEST(OverviewArchive, EveryTileDecodesWithTheLayersOfTheBasemap) {
  const std::set<std::string> known = {"earth", "water", "boundaries", "places"};
  int tiles = 0;
  for_each_tile([&](int z, std::uint32_t x, std::uint32_t y, const DecodedTile& tile) {
    // The world is whole down to its last world zoom; no place on Earth is without a tile there.
    if (z <= world_max_zoom) {
      EXPECT_TRUE(tile.has_value()) << z << "/" << x << "/" << y;
    }
    if (!tile) return;
    ++tiles;
    for (const auto& [name, layer] : *tile) {
      EXPECT_TRUE(known.contains(name)) << name;
      EXPECT_EQ(layer.extent, 4096u) << name;
      for (const auto& feature : layer.features) EXPECT_FALSE(feature.parts.empty()) << name << " at " << z << "/" << x << "/" << y;
    }
    EXPECT_TRUE(tile->contains("earth") || tile->contains("water")) << z << "/" << x << "/" << y;
  });
  EXPECT_GT(tiles, 3000);
}

// Land and sea split every tile between them: a point well inside a tile is covered by exactly one
// of the two layers. Coasts are simplified separately in each, so along them the two may part by a
// fraction of a pixel; a straight seam that turns land into sea (or leaves both out) covers far more.
TEST(OverviewArchive, LandAndSeaShareEveryTileWithoutOverlapOrGap) {
  constexpr int grid = 128;
  constexpr double most_disputed_share = 0.0005;
  int checked = 0;
  for_each_tile([&](int z, std::uint32_t x, std::uint32_t y, const DecodedTile& tile) {
    if (!tile) return;
    ++checked;
    int both = 0;
    int neither = 0;
    for (int row = 0; row < grid; ++row) {
      for (int column = 0; column < grid; ++column) {
        const Point p{(column + 0.5) * 4096 / grid, (row + 0.5) * 4096 / grid};
        const bool land = layer_covers(*tile, "earth", p);
        const bool sea = layer_covers(*tile, "water", p);
        both += land && sea;
        neither += !land && !sea;
      }
    }
    const double share = static_cast<double>(both + neither) / (grid * grid);
    EXPECT_LE(share, most_disputed_share)
        << "tile " << z << "/" << x << "/" << y << ": " << both << " points land and sea, " << neither << " neither";
  });
  EXPECT_GT(checked, 3000);
}

struct Place {
  const char* name;
  double lon;
  double lat;
  int max_zoom;  // the deepest zoom whose tiles hold the place
};

void expect_covered(const Place& place, const std::string& covered_by, const std::string& not_by) {
  for (int z = 0; z <= place.max_zoom; ++z) {
    const Point m = mercator(place.lon, place.lat, z);
    const auto tx = static_cast<std::uint32_t>(m.x);
    const auto ty = static_cast<std::uint32_t>(m.y);
    const auto tile = overview_tile(z, tx, ty);
    ASSERT_TRUE(tile.has_value()) << place.name << " has no tile at zoom " << z;
    const Point p{(m.x - tx) * 4096, (m.y - ty) * 4096};
    EXPECT_TRUE(layer_covers(*tile, covered_by, p)) << place.name << " is not in " << covered_by << " at zoom " << z;
    EXPECT_FALSE(layer_covers(*tile, not_by, p)) << place.name << " is in " << not_by << " at zoom " << z;
  }
}

TEST(OverviewArchive, LandPointsAreLandAtEveryZoom) {
  // Natural Earth's 1:50m coast draws the Anadyr estuary and the Yenisei mouth wider than they are and
  // puts the towns of Anadyr and Dikson themselves in the water; their points lie a little inland.
  const Place land[] = {
      {"Yakutsk", 129.73, 62.03, 7},
      {"Norilsk", 88.20, 69.35, 7},
      {"Salekhard", 66.60, 66.53, 7},
      {"Anadyr, west of the town", 176.50, 64.90, 7},
      {"Murmansk", 33.08, 68.97, 7},
      {"Vorkuta", 64.00, 67.50, 7},
      {"Dikson, south-east of the settlement", 80.90, 73.30, 7},
      {"central Yakutia", 130.0, 66.5, 7},
      {"Moscow", 37.62, 55.75, 7},
      {"Chukotka east of 180°", -172.0, 66.0, 7},
      {"Wrangel Island west of 180°", 179.5, 71.25, 7},
      {"Wrangel Island east of 180°", -179.5, 71.3, 7},
      {"Cape Town", 18.60, -33.95, world_max_zoom},
      {"Viti Levu (Fiji)", 178.0, -17.8, world_max_zoom},
  };
  for (const auto& place : land) expect_covered(place, "earth", "water");
}

TEST(OverviewArchive, SeaPointsAreSeaAtEveryZoom) {
  const Place sea[] = {
      {"Kara Sea", 70.0, 75.0, 7},       {"Sea of Okhotsk", 150.0, 55.0, 7},  {"Gulf of Finland", 27.0, 60.0, 7},
      {"Black Sea", 34.0, 43.5, 7},      {"Bering Strait", -169.5, 65.8, 7}, {"Arctic Ocean", 100.0, 82.0, 7},
      {"Atlantic", -30.0, 30.0, world_max_zoom},
  };
  for (const auto& place : sea) expect_covered(place, "water", "earth");
}

bool has_cyrillic_letter(const std::string& text) {
  // Cyrillic letters of Russian in UTF-8: U+0400–U+04FF start with the bytes D0–D3.
  return std::ranges::any_of(text, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0xD0 && b <= 0xD3;
  });
}
bool has_latin_letter(const std::string& text) {
  return std::ranges::any_of(text, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

TEST(OverviewArchive, PlacesAreNamedInRussian) {
  std::set<std::string> names;
  std::set<std::string> latin;
  for_each_tile([&](int, std::uint32_t, std::uint32_t, const DecodedTile& tile) {
    if (!tile || !tile->contains("places")) return;
    for (const auto& feature : tile->at("places").features) {
      const std::string& name = feature.tags.contains("name") ? feature.tags.at("name") : "";
      const std::string& russian = feature.tags.contains("name:ru") ? feature.tags.at("name:ru") : "";
      names.insert(name);
      if (!has_cyrillic_letter(name) || has_latin_letter(name) || russian != name) latin.insert(name);
    }
  });
  std::string list;
  for (const auto& name : latin) list += " \"" + name + "\"";
  EXPECT_TRUE(latin.empty()) << latin.size() << " of " << names.size() << " names are not Russian:" << list;
  // Names the map had in Latin before: countries that CLDR knows under another English name, and towns.
  for (const char* name : {"Турция", "Соединенные Штаты", "Мьянма (Бирма)", "Россия", "Якутск", "Норильск", "Салехард", "Москва"}) {
    EXPECT_TRUE(names.contains(name)) << name;
  }
}

}  // namespace
}  // namespace kestrivon::maps
