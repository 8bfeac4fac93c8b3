#include <kestrivon/processing/llh_solution.hpp>

#include <kestrivon/parsers/solution.hpp>

#include "ecef_epochs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

namespace kestrivon::processing {
namespace {

using namespace test_epochs;
using parsers::SolutionQuality;

// What is written reads back through the solution reader: position, quality, satellites, and the
// covariance turned into the local north, east, up deviations.
TEST(FormatLlhSolution, ReadsBackThroughTheSolutionReader) {
  // On the equator at longitude 0, x is up, y east and z north.
  EcefEpoch e = epoch(518400.25, kFix, {6378237.0, 0.0, 0.0}, diagonal(9 * mm2, 4 * mm2, mm2));
  EcefEpoch f = epoch(604799.9999, kFloat, geodetic_to_ecef(55.7, 37.5, 180.0), diagonal(0.04, 0.04, 0.04));
  // The cross terms: up-east 4, east-north −1, north-up 9 (mm²) give sdne −1, sdeu 2, sdun 3 (mm).
  EcefEpoch g = epoch(518400.5, kFix, {6378237.0, 0.0, 0.0}, {16 * mm2, 4 * mm2, 9 * mm2, 4 * mm2, 16 * mm2, -mm2, 9 * mm2, -mm2, 16 * mm2});
  const std::string header = "% solution  : Combined\r\n";
  const std::vector<EcefEpoch> epochs = {e, f, g};
  const std::string text = format_llh_solution(header, epochs);
  EXPECT_TRUE(text.starts_with(header));
  EXPECT_NE(text.find("1700 518400.250    0.000000000    0.000000000   100.0000   1  20   0.0010   0.0020   0.0030   "
                      "0.0000   0.0000   0.0000   0.20   12.5\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("   0.0040   0.0040   0.0040  -0.0010   0.0020   0.0030   0.20   12.5\r\n"), std::string::npos) << text;
  const auto read = parsers::parse_solution(text);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[0].quality, SolutionQuality::Fix);
  EXPECT_EQ((*read)[0].ns, 20);
  EXPECT_DOUBLE_EQ((*read)[0].sdn, 0.001);
  EXPECT_DOUBLE_EQ((*read)[0].sde, 0.002);
  EXPECT_DOUBLE_EQ((*read)[0].sdu, 0.003);
  EXPECT_NEAR((*read)[0].x, 6378237.0, 1e-4);
  // The last millisecond of a week is written as the next week's start, as the engine does.
  EXPECT_EQ((*read)[1].week, 1701u);
  EXPECT_EQ((*read)[1].tow, 0.0);
  EXPECT_EQ((*read)[1].quality, SolutionQuality::Float);
  EXPECT_DOUBLE_EQ((*read)[1].sdn, 0.2);
  EXPECT_NEAR((*read)[1].latitude, 55.7, 1e-9);
  EXPECT_NEAR((*read)[1].height, 180.0, 1e-4);
}

// An input path holding a line break: the line after the break continues the header line before it,
// and everything up to the column names is kept (the base position and the columns included).
TEST(LlhHeader, KeepsTheHeaderWholeAcrossALineBreakInAPath) {
  const std::string ecef =
      "% program   : RTKLIB ver.2.4.3\n"
      "% inp file  : /data/new\n"
      "flight/rover.obs\n"
      "% inp file  : /data/base.obs\n"
      "% pos mode  : Kinematic\n"
      "% ref pos   : -3978242.4348   3382841.1715   3649902.7667\n"
      "%  GPST                      x-ecef(m)\n"
      "1316 518400.000  -3976219.6599\n";
  const std::string header = llh_header(ecef, "Forward");
  EXPECT_NE(header.find("% inp file  : /data/new?flight/rover.obs\r\n% inp file  : /data/base.obs\r\n"
                        "% pos mode  : Kinematic\r\n% ref pos   : 35.132066140"),
            std::string::npos)
      << header;
  EXPECT_NE(header.find("%  GPST          latitude(deg)"), std::string::npos) << header;
  EXPECT_EQ(header.find("1316"), std::string::npos) << header;
}

TEST(LlhHeader, RewritesTheEcefHeader) {
  const std::string ecef =
      "% program   : RTKLIB ver.2.4.3\r\n"
      "% solution  : Forward\r\n"
      "% ref pos   : -3978242.4348   3382841.1715   3649902.7667\n"
      "%\r\n"
      "% (x/y/z-ecef=WGS84,Q=1:fix,2:float,3:sbas,4:dgps,5:single,6:ppp,ns=# of satellites)\r\n"
      "%  GPST                      x-ecef(m)      y-ecef(m)      z-ecef(m)   Q  ns   sdx(m)\r\n"
      "1316 518400.000  -3976219.6599\r\n"
      "% not a header line any more\r\n";
  EXPECT_EQ(llh_header(ecef, "Combined"),
            "% program   : RTKLIB ver.2.4.3\r\n"
            "% solution  : Combined\r\n"
            "% ref pos   : 35.132066140 139.624302130   75.8027\r\n"
            "%\r\n"
            "% (lat/lon/height=WGS84/ellipsoidal,Q=1:fix,2:float,3:sbas,4:dgps,5:single,6:ppp,ns=# of satellites)\r\n"
            "%  GPST          latitude(deg) longitude(deg)  height(m)   Q  ns   sdn(m)   sde(m)   sdu(m)  sdne(m)  "
            "sdeu(m)  sdun(m) age(s)  ratio\r\n");
}

}  // namespace
}  // namespace kestrivon::processing
