/*
 * Tests for the base station: range checks and their error texts from resolve_base_station,
 * geodetic to ECEF conversion, reading a station from JSON in object and array form, and
 * read_base_header taking the base position and antenna height from a RINEX header or from manual
 * options. Header files are written into a per-fixture temporary folder, one file per call.
 */
#include <kestrivon/processing/base_header.hpp>
#include <kestrivon/processing/base_station.hpp>
#include <kestrivon/parsers/test_support/temp_files.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrivon::processing {
namespace {

// Non-finite inputs must be reported as "not a number" rather than as out of range.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

BaseStation geodetic(double lat, double lon, double height, double antenna = 0.0) {
  return {{BaseCoordinates::Geodetic{lat, lon, height}}, antenna};
}
BaseStation ecef(double x, double y, double z, double antenna = 0.0) {
  return {{BaseCoordinates::Ecef{x, y, z}}, antenna};
}

// Every bound is inclusive: latitude ±90, longitude ±180, height -500 and 9000, antenna 0 and 10,
// and ECEF distances of 6355000 and 6388000 m from the centre.
TEST(BaseStationCheck, AcceptsTheBounds) {
  for (const BaseStation& station : {geodetic(90, -180, -500), geodetic(-90, 180, 9000, 10), geodetic(0, 0, 0, 0),
                                     ecef(6355000.0, 0, 0), ecef(0, 0, 6388000.0)}) {
    EXPECT_TRUE(resolve_base_station(station).has_value());
  }
}

// The cases fix the check order: antenna first (a non-finite antenna gives "not a number", one out
// of range wins over latitude 95 or an infinite X), then non-finite coordinates, then latitude
// before longitude, then height or ECEF distance.
TEST(BaseStationCheck, FirstFailingCheckDecidesWithItsText) {
  struct Case {
    BaseStation station;
    std::string text;
  } cases[] = {
      {geodetic(90.0000001, 0, 0), "широта 90.0000001 вне диапазона: должна быть от -90 до 90 градусов"},
      {geodetic(95, 200, 0), "широта 95 вне диапазона: должна быть от -90 до 90 градусов"},
      {geodetic(0, -180.5, 0), "долгота -180.5 вне диапазона: должна быть от -180 до 180 градусов"},
      {geodetic(0, 0, -600.25),
       "высота -600.25 м вне разумного: ожидается от -500 до 9000 м над эллипсоидом. Проверьте, что введена "
       "эллипсоидальная высота, а не что-то другое"},
      {geodetic(95, 0, 0, 12), "высота антенны 12 м вне разумного: ожидается от 0 до 10 м"},
      {geodetic(0, 0, 0, -0.5), "высота антенны -0.5 м вне разумного: ожидается от 0 до 10 м"},
      {ecef(6400000.4, 0, 0),
       "координаты X/Y/Z не похожи на точку у поверхности Земли: расстояние от центра 6400000 м вместо примерно "
       "6 371 000 м. Проверьте, не перепутаны ли поля"},
      {ecef(1e-7, 0, 0),
       "координаты X/Y/Z не похожи на точку у поверхности Земли: расстояние от центра 0 м вместо примерно "
       "6 371 000 м. Проверьте, не перепутаны ли поля"},
      {geodetic(0, 0, 0, kInf), "в координатах базы записано не число"},
      {geodetic(95, kNaN, 0), "в координатах базы записано не число"},
      {ecef(kInf, 0, 0, 12), "высота антенны 12 м вне разумного: ожидается от 0 до 10 м"},
      {ecef(6400000, kNaN, 0), "в координатах базы записано не число"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_base_station(c.station);
    ASSERT_FALSE(resolved.has_value()) << c.text;
    EXPECT_EQ(error_text(resolved.error()), c.text);
  }
  // Infinity counts as NotANumber too, not only NaN.
  EXPECT_EQ(resolve_base_station(geodetic(0, 0, 0, kInf)).error().kind, BaseStationError::Kind::NotANumber);
}

// At the equator n equals a and the cosines are exactly 1, so exact equality holds. At the pole z
// is the semi-minor axis, and an ECEF input comes back unchanged whatever its antenna height.
TEST(BaseStationCheck, WorkedConversions) {
  auto equator = resolve_base_station(geodetic(0, 0, 0));
  EXPECT_EQ(equator->x, 6378137.0);
  EXPECT_EQ(equator->y, 0.0);
  EXPECT_EQ(equator->z, 0.0);
  auto pole = resolve_base_station(geodetic(90, 0, 0));
  EXPECT_LT(std::abs(pole->x), 1e-9);
  EXPECT_EQ(pole->y, 0.0);
  EXPECT_NEAR(pole->z, 6356752.314, 5e-4);
  auto moscow = resolve_base_station(geodetic(55.75, 37.6, 150));
  EXPECT_NEAR(moscow->x, 2850633.605, 5e-4);
  EXPECT_NEAR(moscow->y, 2195283.408, 5e-4);
  EXPECT_NEAR(moscow->z, 5248950.858, 5e-4);
  auto unchanged = resolve_base_station(ecef(2850633.605, 2195283.408, 5248950.858, 1.5));
  EXPECT_EQ(unchanged->x, 2850633.605);
  EXPECT_EQ(unchanged->z, 5248950.858);
}

// A failed parse is reported but yields an empty value, so the test goes on to check the reader's
// own error.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value{};
}

// The object form ignores unknown keys and key order and defaults antenna_height to 0. The array
// form is [coordinates, antenna], with coordinates as a tagged array, and a one-element array
// leaves the antenna at 0.
TEST(BaseStationReader, Forms) {
  auto object = read_base_station(parsed(R"({"coordinates": {"x": 1, "format": "ecef", "y": 2.5, "z": -3}, "note": 0})"));
  ASSERT_TRUE(object.has_value()) << object.error();
  EXPECT_EQ(object->antenna_height, 0.0);
  const auto& xyz = std::get<BaseCoordinates::Ecef>(object->coordinates.value);
  EXPECT_EQ(xyz.x, 1.0);
  EXPECT_EQ(xyz.y, 2.5);
  EXPECT_EQ(xyz.z, -3.0);

  auto array = read_base_station(parsed(R"([["geodetic", 55.75, 37.6, 150], 1.8])"));
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(array->antenna_height, 1.8);
  EXPECT_EQ(std::get<BaseCoordinates::Geodetic>(array->coordinates.value).lon, 37.6);
  EXPECT_TRUE(read_base_station(parsed(R"([{"format": "geodetic", "lat": 1, "lon": 2, "height": 3}])")).has_value());
}

// Texts are compared in full: the format tag is case-sensitive, a null antenna_height is rejected
// rather than defaulted, duplicate keys fail, and an array longer than two elements fails.
TEST(BaseStationReader, Errors) {
  struct Case {
    std::string_view json, error;
  } cases[] = {
      {R"({"coordinates": {"format": "ecef", "x": 1, "y": 2, "z": 3}, "antenna_height": null})",
       "invalid type: null, expected f64"},
      {R"({"coordinates": {"format": "ECEF", "x": 1, "y": 2, "z": 3}})",
       "unknown variant `ECEF`, expected `geodetic` or `ecef`"},
      {R"({"coordinates": {"x": 1, "y": 2, "z": 3}})", "missing field `format`"},
      {R"({"coordinates": {"format": "ecef", "x": 1, "y": 2}})", "missing field `z`"},
      {R"({"coordinates": {"format": "geodetic", "lat": "55", "lon": 2, "height": 3}})",
       "invalid type: string \"55\", expected f64"},
      {R"({"coordinates": {"format": "ecef", "x": 1, "x": 1, "y": 2, "z": 3}})", "duplicate field `x`"},
      {R"({"coordinates": "55.7 37.6"})", "invalid type: string \"55.7 37.6\", expected internally tagged enum BaseCoordinates"},
      {R"({"coordinates": []})", "invalid length 0, expected internally tagged enum BaseCoordinates"},
      {R"({"coordinates": ["ecef", 1, 2]})", "invalid length 2, expected struct variant BaseCoordinates::Ecef with 3 elements"},
      {R"([])", "invalid length 0, expected struct BaseStation with 2 elements"},
      {R"([["ecef", 1, 2, 3], 0, 0])", "invalid length 3, expected fewer elements in array"},
      {R"(true)", "invalid type: boolean `true`, expected struct BaseStation"},
  };
  for (const auto& c : cases) {
    auto read = read_base_station(parsed(c.json));
    ASSERT_FALSE(read.has_value()) << c.json;
    EXPECT_EQ(read.error(), c.error);
  }
}

// A header line: values in the first 60 columns, the label after them.
std::string header_line(std::string_view values, std::string_view label, std::size_t label_column = 60) {
  std::string line(values);
  line.resize(label_column, ' ');
  return line + std::string(label) + "\n";
}

class BaseHeader : public testing::Test {
 protected:
  std::filesystem::path write(const std::string& text) { return folder_.write("base.obs", text); }
  // Manual options carry a base position unlike the header's and only an up antenna offset.
  static ProcessingOptions manual(double antenna_height) {
    ProcessingOptions options = default_processing_options();
    options.base_position = Ecef{2850000.0, 2195000.0, 5249000.0};
    options.base_antenna_delta = {0.0, 0.0, antenna_height};
    return options;
  }
  const std::string position_ = header_line("  2850633.6050  2195283.4080  5248950.8580", "APPROX POSITION XYZ");
  const std::string antenna_ = header_line("        1.5000        0.0000        0.0000", "ANTENNA: DELTA H/E/N");
  const std::string end_ = header_line("", "END OF HEADER");
  const parsers::test_support::TempFolder folder_;
};

TEST_F(BaseHeader, HeaderPositionAndAntenna) {
  const auto info = read_base_header(default_processing_options(), write(position_ + antenna_ + end_));
  EXPECT_EQ(info.position_source, PositionSource::rinex_header);
  ASSERT_TRUE(info.position && info.header_position);
  EXPECT_EQ(info.position->x, 2850633.605);
  EXPECT_EQ(info.header_position->z, 5248950.858);
  EXPECT_EQ(info.antenna_source, PositionSource::rinex_header);
  EXPECT_EQ(info.antenna_delta.east, 0.0);
  EXPECT_EQ(info.antenna_delta.north, 0.0);
  // The first value of ANTENNA: DELTA H/E/N, the height, becomes the up offset.
  EXPECT_EQ(info.antenna_delta.up, 1.5);
}

// With a manual base, the header position is still reported but not used, and the header antenna
// of 1.5 is never taken: a manual height of 0 leaves the antenna source none.
TEST_F(BaseHeader, ManualBaseWinsAndNeverTakesTheHeaderAntenna) {
  const auto path = write(position_ + antenna_ + end_);
  const auto with_height = read_base_header(manual(1.8), path);
  EXPECT_EQ(with_height.position_source, PositionSource::manual);
  EXPECT_EQ(with_height.position->x, 2850000.0);
  EXPECT_EQ(with_height.header_position->x, 2850633.605);
  EXPECT_EQ(with_height.antenna_source, PositionSource::manual);
  EXPECT_EQ(with_height.antenna_delta.up, 1.8);
  const auto without_height = read_base_header(manual(0.0), path);
  EXPECT_EQ(without_height.antenna_source, PositionSource::none);
  EXPECT_EQ(without_height.antenna_delta.up, 0.0);
}

// Each case states whether a header position is found and where the antenna comes from. Without a
// header position the source must be averaged, and the antenna from the header is then not used
// either, as in "zero position".
TEST_F(BaseHeader, LinesThatDoNotCount) {
  struct Case {
    std::string name, text;
    bool position;
    PositionSource antenna;
  } cases[] = {
      {"label at column 50", header_line("  2850633.6050  2195283.4080  5248950.8580", "APPROX POSITION XYZ", 50) + end_,
       false, PositionSource::none},
      {"zero position", header_line("        0.0000        0.0000        0.0000", "APPROX POSITION XYZ") + antenna_ + end_,
       false, PositionSource::none},
      {"two numbers", header_line("  2850633.6050  2195283.4080", "APPROX POSITION XYZ") + end_, false,
       PositionSource::none},
      {"antenna 100", position_ + header_line("      100.0000        0.0000        0.0000", "ANTENNA: DELTA H/E/N") + end_,
       true, PositionSource::none},
      {"zero antenna", position_ + header_line("        0.0000        0.0000        0.0000", "ANTENNA: DELTA H/E/N") + end_,
       true, PositionSource::none},
      {"after end of header", end_ + position_ + antenna_, false, PositionSource::none},
      {"first valid line wins",
       header_line("        0.0000        0.0000        0.0000", "APPROX POSITION XYZ") + position_ +
           header_line("   1.0   2.0   6371000.0", "APPROX POSITION XYZ") + antenna_ + end_,
       true, PositionSource::rinex_header},
      {"words among the numbers", header_line("x 2850633.6050 inf 2195283.4080 nan 5248950.8580", "APPROX POSITION XYZ") + end_,
       true, PositionSource::none},
      {"no end of header, CR LF", position_.substr(0, position_.size() - 1) + "\r\n" + antenna_, true,
       PositionSource::rinex_header},
      // A line of 8 MiB is read as its first 64 KiB; the header lines after it still count.
      {"after an overlong line", "COMMENT " + std::string(8 << 20, 'x') + "\n" + position_ + antenna_ + end_, true,
       PositionSource::rinex_header},
  };
  // A found position must always be the one from position_, never a later or zero line.
  for (const auto& c : cases) {
    const auto info = read_base_header(default_processing_options(), write(c.text));
    EXPECT_EQ(info.header_position.has_value(), c.position) << c.name;
    EXPECT_EQ(info.position_source, c.position ? PositionSource::rinex_header : PositionSource::averaged) << c.name;
    EXPECT_EQ(info.position.has_value(), c.position) << c.name;
    EXPECT_EQ(info.antenna_source, c.antenna) << c.name;
    if (c.position) {
      EXPECT_EQ(info.header_position->x, 2850633.605) << c.name;
    }
  }
}

TEST_F(BaseHeader, MultiByteCharactersAndInvalidBytes) {
  // A two-byte letter across column 60 hides the label; invalid bytes in the values become U+FFFD
  // (three bytes), which shifts the label to the right but keeps it in the label part.
  std::string straddling = "  2850633.6050  2195283.4080  5248950.8580";
  // The two bytes of the letter then sit at byte columns 59 and 60, across the boundary.
  straddling.resize(59, ' ');
  straddling += "\xD0\x96" "APPROX POSITION XYZ\n";
  EXPECT_FALSE(read_base_header(default_processing_options(), write(straddling + end_)).header_position);
  // The replaced byte was a leading space, so the numbers stay intact.
  const std::string invalid = "\xFF" + position_.substr(1);
  EXPECT_TRUE(read_base_header(default_processing_options(), write(invalid + end_)).header_position);
}

TEST_F(BaseHeader, AFifoIsNoHeaderAndNeverWaitedFor) {
  // The process id in the name keeps concurrent test runs from sharing one FIFO.
  const auto fifo = std::filesystem::temp_directory_path() / ("kestrivon-base-fifo-" + std::to_string(::getpid()));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto info = parsers::test_support::returns_without_waiting(
      [&] { return read_base_header(default_processing_options(), fifo); }, {fifo});
  // Removed before the checks so that a failing expectation does not leave the FIFO behind.
  std::filesystem::remove(fifo);
  // An unreadable header falls back to averaging, as with no header at all.
  EXPECT_EQ(info.position_source, PositionSource::averaged);
}

TEST_F(BaseHeader, MissingFileLeavesRtklibToAverage) {
  const auto info = read_base_header(default_processing_options(), "/nonexistent/base.obs");
  EXPECT_EQ(info.position_source, PositionSource::averaged);
  EXPECT_FALSE(info.position);
  EXPECT_FALSE(info.header_position);
  EXPECT_EQ(info.antenna_source, PositionSource::none);
  // Manual options still decide without a file, and a height of 1.0 makes the antenna source
  // manual.
  const auto manual_base = read_base_header(manual(1.0), "/nonexistent/base.obs");
  EXPECT_EQ(manual_base.position_source, PositionSource::manual);
  EXPECT_EQ(manual_base.antenna_source, PositionSource::manual);
}

}  // namespace
}  // namespace kestrivon::processing
