/*
 * Turns a tile request path into a response. The query is dropped, outer slashes are trimmed, and
 * the rest must split into exactly four segments: a source name followed by z, x and y. A wrong
 * shape or an unknown source gives 404, and unparsable numbers give 400. A failed store lookup
 * gives 500, and a lookup that finds no tile gives an empty 200. The only response with a body is
 * a found tile, and it is the only one that also carries a Content-Type header.
 */
#include <kestrivon/maps/tile_scheme.hpp>

#include <charconv>
#include <limits>
#include <optional>

namespace kestrivon::maps {

namespace {

// Only these four statuses get a phrase; any other status gets an empty one.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
  }
  return "";
}

// Decimal digits with at most one leading "+"; no sign, space or other character, no overflow.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  // Only one '+' is dropped. "+" alone becomes empty and is refused, and "++5" fails the digit
  // check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  // Overflow makes from_chars report an error, so "256" for a uint8_t z yields nullopt and a 400.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

TileResponse empty_tile_response(int status) {
  TileResponse response;
  response.status = status;
  response.reason = reason_phrase(status);
  response.headers.emplace_back("Access-Control-Allow-Origin", "*");
  return response;
}

TileResponse handle_tile_request(const Maps& maps, std::string_view path) {
  // "/detail/3/1/2/?v=1" becomes "detail/3/1/2".
  if (const auto query = path.find('?'); query != std::string_view::npos) path = path.substr(0, query);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);

  std::vector<std::string_view> segments;
  // At least one segment is always pushed, so an empty path gives one empty segment. Doubled
  // slashes give empty segments, which later fail parsing.
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (segments.size() != 4) return empty_tile_response(404);

  TileSource source;
  if (segments[0] == "overview") {
    source = TileSource::Overview;
  } else if (segments[0] == "detail") {
    source = TileSource::Detail;
  } else {
    return empty_tile_response(404);
  }

  // x and y are not checked against 2^z here; the store receives them as parsed.
  const auto z = parse_unsigned<std::uint8_t>(segments[1]);
  const auto x = parse_unsigned<std::uint32_t>(segments[2]);
  const auto y = parse_unsigned<std::uint32_t>(segments[3]);
  if (!z || !x || !y) return empty_tile_response(400);

  TileLookup lookup = map_store_tile(maps.store, source, *z, *x, *y);
  // The lookup has two levels: a failed outer one means an error, and an empty inner one means the
  // archive holds no tile there.
  if (!lookup) return empty_tile_response(500);
  if (!lookup->has_value()) return empty_tile_response(200);

  TileResponse response;
  response.status = 200;
  response.reason = reason_phrase(200);
  response.headers.emplace_back("Content-Type", "application/x-protobuf");
  response.headers.emplace_back("Access-Control-Allow-Origin", "*");
  response.body = std::move(**lookup);
  return response;
}

}  // namespace kestrivon::maps
