/*
 * Validates a base station's entered coordinates and turns them into ECEF, words each rejection as
 * a message for the user, and reads a BaseStation from parsed JSON. read_base_station reads the
 * record and hands its coordinates to read_base_coordinates, which picks the geodetic or ECEF
 * variant by its tag and reads its three numbers through read_triple. resolve_base_station then
 * checks the antenna height and the chosen variant's ranges. error_text turns a failure's kind and
 * offending value into text, with numbers never written with an exponent.
 */
#include <kestrivon/processing/base_station.hpp>

#include <array>
#include <charconv>
#include <cmath>

namespace kestrivon::processing {

namespace {

// The shortest decimal that reads back to the same value, never with an exponent (95, 95.5, -600.25).
std::string shortest_plain(double value) {
  // With chars_format::fixed and no precision, to_chars writes the shortest digits that read back
  // to the same double; 400 characters hold any double in fixed notation, and a failed conversion
  // gives an empty string.
  std::array<char, 400> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  return ec == std::errc{} ? std::string(buffer.data(), end) : std::string();
}

std::string whole_metres(double value) {
  std::array<char, 400> buffer{};
  // Precision 0 rounds to whole metres: a radius of 6371234.6 is written as 6371235.
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, 0);
  return ec == std::errc{} ? std::string(buffer.data(), end) : std::string();
}

// The value stays 0 for kinds that carry none, such as NotANumber.
BaseStationError failure(BaseStationError::Kind kind, double value = 0.0) { return {kind, value}; }

// The three numbers of a coordinate variant, read as the struct variant `name` from an object or an array.
json::Read<std::array<double, 3>> read_triple(const json::Value& value, std::string_view name,
                                              std::span<const std::string_view> fields) {
  // The fields are passed both as the allowed and as the required ones, so all three must be
  // present.
  auto members = json::read_record(value, name, fields, fields);
  if (!members) return std::unexpected(std::move(members.error()));
  std::array<double, 3> numbers{};
  for (std::size_t i = 0; i < 3; ++i) {
    // The first member that is not a number ends the read with its error; the later ones are not
    // looked at.
    auto number = json::read_f64(*(*members)[i]);
    if (!number) return std::unexpected(std::move(number.error()));
    numbers[i] = *number;
  }
  return numbers;
}

}  // namespace

std::string error_text(const BaseStationError& error) {
  using Kind = BaseStationError::Kind;
  // Each out-of-range kind names the rejected value in its message; NotANumber has no value and
  // falls through to the general text after the switch.
  switch (error.kind) {
    case Kind::LatitudeOutOfRange:
      return "широта " + shortest_plain(error.value) + " вне диапазона: должна быть от -90 до 90 градусов";
    case Kind::LongitudeOutOfRange:
      return "долгота " + shortest_plain(error.value) + " вне диапазона: должна быть от -180 до 180 градусов";
    case Kind::HeightOutOfRange:
      return "высота " + shortest_plain(error.value) +
             " м вне разумного: ожидается от -500 до 9000 м над эллипсоидом. Проверьте, что введена "
             "эллипсоидальная высота, а не что-то другое";
    case Kind::EcefRadiusOutOfRange:
      // The radius is shown in whole metres: coordinates typed in kilometres give a radius near
      // 6371, far below the expected one.
      return "координаты X/Y/Z не похожи на точку у поверхности Земли: расстояние от центра " +
             whole_metres(error.value) + " м вместо примерно 6 371 000 м. Проверьте, не перепутаны ли поля";
    case Kind::AntennaHeightOutOfRange:
      return "высота антенны " + shortest_plain(error.value) + " м вне разумного: ожидается от 0 до 10 м";
    case Kind::NotANumber: break;
  }
  return "в координатах базы записано не число";
}

std::expected<Ecef, BaseStationError> resolve_base_station(const BaseStation& station) {
  using Kind = BaseStationError::Kind;
  // The antenna height is checked before the coordinates, so its error wins when both are wrong.
  // The isfinite test must come first because NaN fails both comparisons of the range test and
  // would pass it.
  if (!std::isfinite(station.antenna_height)) return std::unexpected(failure(Kind::NotANumber));
  if (station.antenna_height < 0.0 || station.antenna_height > 10.0) {
    return std::unexpected(failure(Kind::AntennaHeightOutOfRange, station.antenna_height));
  }
  if (const auto* ecef = std::get_if<BaseCoordinates::Ecef>(&station.coordinates.value)) {
    if (!std::isfinite(ecef->x) || !std::isfinite(ecef->y) || !std::isfinite(ecef->z)) {
      return std::unexpected(failure(Kind::NotANumber));
    }
    // A point near the surface lies between 6,355,000 and 6,388,000 m from the centre; coordinates
    // in kilometres, r ≈ 6371, fall far outside.
    const double r = std::sqrt(ecef->x * ecef->x + ecef->y * ecef->y + ecef->z * ecef->z);
    if (r < 6355000.0 || r > 6388000.0) return std::unexpected(failure(Kind::EcefRadiusOutOfRange, r));
    return Ecef{ecef->x, ecef->y, ecef->z};
  }
  const auto& geodetic = std::get<BaseCoordinates::Geodetic>(station.coordinates.value);
  if (!std::isfinite(geodetic.lat) || !std::isfinite(geodetic.lon) || !std::isfinite(geodetic.height)) {
    return std::unexpected(failure(Kind::NotANumber));
  }
  // Bounds are inclusive: a latitude of exactly ±90 or a longitude of ±180 passes.
  if (std::abs(geodetic.lat) > 90.0) return std::unexpected(failure(Kind::LatitudeOutOfRange, geodetic.lat));
  if (std::abs(geodetic.lon) > 180.0) return std::unexpected(failure(Kind::LongitudeOutOfRange, geodetic.lon));
  if (geodetic.height < -500.0 || geodetic.height > 9000.0) {
    return std::unexpected(failure(Kind::HeightOutOfRange, geodetic.height));
  }
  return geodetic_to_ecef(geodetic.lat, geodetic.lon, geodetic.height);
}

json::Read<BaseCoordinates> read_base_coordinates(const json::Value& value) {
  static constexpr std::string_view kEnumName = "internally tagged enum BaseCoordinates";
  static constexpr std::string_view kTags[] = {"geodetic", "ecef"};
  static constexpr std::string_view kGeodeticFields[] = {"lat", "lon", "height"};
  static constexpr std::string_view kEcefFields[] = {"x", "y", "z"};

  // Two shapes are accepted: an object whose "format" member names the variant beside its fields,
  // or an array whose first element is the name and whose remaining elements are the values.
  const json::Value* tag = nullptr;
  json::Value rest;  // the variant's own fields, as an object or an array
  if (const json::Object* object = value.as_object()) {
    for (const auto& [key, member] : *object) {
      if (key != "format") continue;
      // Every key is scanned so that a second "format" is rejected instead of overriding the
      // first.
      if (tag != nullptr) return std::unexpected(json::duplicate_field("format"));
      tag = &member;
    }
    if (tag == nullptr) return std::unexpected(json::missing_field("format"));
    rest = value;  // other keys, "format" included, are skipped by the variant's reader
  } else if (const json::Array* array = value.as_array()) {
    if (array->empty()) return std::unexpected(json::invalid_length(0, kEnumName));
    tag = &array->front();
    // Copies the elements after the tag so read_triple sees an array of only the variant's values.
    rest.data = json::Array(array->begin() + 1, array->end());
  } else {
    return std::unexpected(json::invalid_type(value, kEnumName));
  }

  const std::string* name = tag->as_string();
  // A tag that is not a string, such as a number, is a type error rather than an unknown variant.
  if (name == nullptr) return std::unexpected(json::invalid_type(*tag, "variant identifier"));
  if (*name == "geodetic") {
    auto numbers = read_triple(rest, "variant BaseCoordinates::Geodetic", kGeodeticFields);
    if (!numbers) return std::unexpected(std::move(numbers.error()));
    return BaseCoordinates{BaseCoordinates::Geodetic{(*numbers)[0], (*numbers)[1], (*numbers)[2]}};
  }
  if (*name == "ecef") {
    auto numbers = read_triple(rest, "variant BaseCoordinates::Ecef", kEcefFields);
    if (!numbers) return std::unexpected(std::move(numbers.error()));
    return BaseCoordinates{BaseCoordinates::Ecef{(*numbers)[0], (*numbers)[1], (*numbers)[2]}};
  }
  // Any other name is rejected with the two accepted tags listed.
  return std::unexpected(json::unknown_variant(*name, kTags));
}

json::Read<BaseStation> read_base_station(const json::Value& value) {
  static constexpr std::string_view kFields[] = {"coordinates", "antenna_height"};
  static constexpr std::string_view kRequired[] = {"coordinates"};
  // Only coordinates is required; when antenna_height is absent members[1] is null and the station
  // keeps its default height.
  auto members = json::read_record(value, "BaseStation", kFields, kRequired, 1);
  if (!members) return std::unexpected(std::move(members.error()));
  BaseStation station;
  auto coordinates = read_base_coordinates(*(*members)[0]);
  if (!coordinates) return std::unexpected(std::move(coordinates.error()));
  station.coordinates = std::move(*coordinates);
  if (const json::Value* height = (*members)[1]) {
    auto number = json::read_f64(*height);
    if (!number) return std::unexpected(std::move(number.error()));
    station.antenna_height = *number;
  }
  return station;
}

}  // namespace kestrivon::processing
