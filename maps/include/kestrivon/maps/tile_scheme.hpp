#pragma once
// The answer of the `pmt` URI scheme to one tile request /{overview|detail}/{z}/{x}/{y}.
#include <kestrivon/maps/maps.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrivon::maps {

struct TileResponse {
  int status = 200;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

// A response with that status, the header "Access-Control-Allow-Origin: *" and an empty body.
TileResponse empty_tile_response(int status);

// `path` is the request URI's path; a query after "?" is ignored.
TileResponse handle_tile_request(const Maps& maps, std::string_view path);

}  // namespace kestrivon::maps
