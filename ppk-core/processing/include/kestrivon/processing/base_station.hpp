#pragma once
// The manual base station as the user enters it (geodetic or ECEF coordinates and an antenna height),
// its plausibility checks and its ECEF position.
#include <kestrivon/json/read.hpp>
#include <kestrivon/processing/wgs84.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace kestrivon::processing {

struct BaseCoordinates {
  struct Geodetic {
    double lat;     // degrees
    double lon;     // degrees
    double height;  // ellipsoidal metres
  };
  struct Ecef {
    double x;  // metres
    double y;
    double z;
  };
  std::variant<Geodetic, Ecef> value;
};

struct BaseStation {
  BaseCoordinates coordinates;
  double antenna_height = 0.0;  // metres above the entered point
};

struct BaseStationError {
  enum class Kind : std::uint8_t {
    LatitudeOutOfRange,
    LongitudeOutOfRange,
    HeightOutOfRange,
    EcefRadiusOutOfRange,
    AntennaHeightOutOfRange,
    NotANumber,
  };
  Kind kind = Kind::NotANumber;
  double value = 0.0;  // the offending value (the distance from the Earth's centre for the radius)
};

// The Russian text of the failure, without a final full stop.
std::string error_text(const BaseStationError& error);

// Checks the entered values against fixed ranges and converts them to ECEF on WGS-84. The antenna
// height is only checked: it does not move the position.
std::expected<Ecef, BaseStationError> resolve_base_station(const BaseStation& station);

// Where a base value came from; the names are also the texts written into the result.
enum class PositionSource : std::uint8_t { manual, rinex_header, averaged, none };

// JSON: an object {"coordinates", "antenna_height"?} or an array [coordinates, antenna_height?].
json::Read<BaseStation> read_base_station(const json::Value& value);
// JSON tagged by "format": {"format": "geodetic", "lat", "lon", "height"} or {"format": "ecef", "x", "y", "z"},
// or an array with the tag first and the three values after it.
json::Read<BaseCoordinates> read_base_coordinates(const json::Value& value);

}  // namespace kestrivon::processing
