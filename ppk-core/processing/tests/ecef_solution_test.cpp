#include <kestrivon/processing/ecef_solution.hpp>

#include <kestrivon/parsers/text.hpp>

#include "ecef_epochs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

namespace kestrivon::processing {
namespace {

using namespace test_epochs;

TEST(ParseEcefSolution, ReadsTheEngineLines) {
  const std::string text =
      "% program   : RTKLIB ver.2.4.3\r\n"
      "%  GPST                      x-ecef(m)      y-ecef(m)      z-ecef(m)   Q  ns   sdx(m)   sdy(m)   sdz(m)  sdxy(m)  "
      "sdyz(m)  sdzx(m) age(s)  ratio\r\n"
      "1316 518400.000  -3976219.6599   3382372.5408   3652513.0516   1   7   0.0064   0.0071   0.0052  -0.0061   "
      "0.0048  -0.0045   0.20   24.9\r\n"
      "\r\n"
      "1316 518430.000  -3976219.6578   3382372.5355   3652513.0471   2  12   0.0000   0.0071   0.0052   0.0000   "
      "0.0048  -0.0045   0.00  999.9\r\n";
  const auto epochs = parse_ecef_solution(text);
  ASSERT_TRUE(epochs);
  ASSERT_EQ(epochs->size(), 2u);
  const EcefEpoch& e = (*epochs)[0];
  EXPECT_EQ(e.week, 1316u);
  EXPECT_DOUBLE_EQ(e.tow, 518400.0);
  EXPECT_DOUBLE_EQ(e.position.x, -3976219.6599);
  EXPECT_DOUBLE_EQ(e.position.z, 3652513.0516);
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.ns, 7);
  EXPECT_DOUBLE_EQ(e.age, 0.2);
  EXPECT_DOUBLE_EQ(e.ratio, 24.9);
  // Roots of the variances on the diagonal, signed roots of the covariances off it: xy, yz, zx.
  expect_matrix_near(e.covariance,
                     {0.0064 * 0.0064, -0.0061 * 0.0061, -0.0045 * 0.0045, -0.0061 * 0.0061, 0.0071 * 0.0071,
                      0.0048 * 0.0048, -0.0045 * 0.0045, 0.0048 * 0.0048, 0.0052 * 0.0052},
                     1e-18, "covariance");
  EXPECT_EQ((*epochs)[1].status, 2);
  EXPECT_EQ((*epochs)[1].covariance[0], 0.0);

  const auto broken = parse_ecef_solution("% header\n1316 518400.000 1.0 2.0 3.0 1 7 0.1 0.1 x 0 0 0 0.0 0.0\n");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, parsers::SolutionError::Kind::Format);
  EXPECT_EQ(broken.error().line, 2u);
  EXPECT_EQ(broken.error().message, "invalid sdz");
  EXPECT_EQ(parse_ecef_solution("1316 518400.000 1.0 2.0\n").error().message, "invalid z");
  EXPECT_EQ(parse_ecef_solution("1316 518400.000 1 2 3 1e300 7 0 0 0 0 0 0\n").error().message, "invalid Q");
  EXPECT_EQ(parse_ecef_solution("1316 518400.000 1 2 3 1 -7 0 0 0 0 0 0\n").error().message, "invalid ns");
  // A line whose time does not read is skipped.
  EXPECT_TRUE(parse_ecef_solution("week tow 1 2 3 1 7 0 0 0 0 0 0 0 0\n")->empty());
}

// An epoch the engine wrote as not a number (a covariance gone bad in its filter: C's "nan", "-nan",
// "inf") is left out like an epoch it did not solve; the others are read.
TEST(ParseEcefSolution, AnEpochWrittenAsNotANumberIsLeftOut) {
  for (const char* bad : {"nan", "-nan", "inf", "-inf", "NaN"}) {
    for (const int column : {2, 7, 10}) {  // x, sdx, sdxy
      std::string line = "1316 518400.200 1.0 2.0 3.0 1 7 0.1 0.1 0.1 0.0 0.0 0.0 0.20 3.0";
      auto fields = parsers::split_whitespace(line);
      std::string rebuilt;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        rebuilt.append(i ? " " : "").append(static_cast<int>(i) == column ? std::string_view(bad) : fields[i]);
      }
      const std::string text = "1316 518400.000 1.0 2.0 3.0 1 7 0.1 0.1 0.1 0.0 0.0 0.0 0.20 3.0\n" + rebuilt +
                               "\n1316 518400.400 1.0 2.0 3.0 1 7 0.1 0.1 0.1 0.0 0.0 0.0 0.20 3.0\n";
      const auto epochs = parse_ecef_solution(text);
      ASSERT_TRUE(epochs) << bad << " in column " << column;
      ASSERT_EQ(epochs->size(), 2u) << bad << " in column " << column;
      EXPECT_DOUBLE_EQ((*epochs)[1].tow, 518400.4);
    }
  }
  // A word that is no number still fails.
  EXPECT_EQ(parse_ecef_solution("1316 518400.000 1 2 3 1 7 0 0 0 nano 0 0\n").error().message, "invalid sdxy");
}

TEST(ReferencePosition, TheBaseOfTheHeader) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<Ecef> expected;
  };
  const Case cases[] = {
      {"engine header", "% program   : RTKLIB ver.2.4.3\r\n% ref pos   : -3978242.4348   3382841.1715   3649902.7667\r\n",
       Ecef{-3978242.4348, 3382841.1715, 3649902.7667}},
      {"no reference position", "% program   : RTKLIB ver.2.4.3\n1316 518400.000 1 2 3\n", std::nullopt},
      // An input path with a line break (and what looks like a base line) before the engine's own.
      {"a path with a line break",
       "% inp file  : /data/new\nline\n% ref pos   : 1 2 3/rover.obs\n% ref pos   : -3978242.4348   3382841.1715   "
       "3649902.7667\n%  GPST   x-ecef(m)\n",
       Ecef{-3978242.4348, 3382841.1715, 3649902.7667}},
      {"after the first data line", "1316 518400.000 1 2 3\n% ref pos   : 1 2 3\n", std::nullopt},
      {"two numbers", "% ref pos   : -3978242.4348   3382841.1715\n", std::nullopt},
      {"not a number", "% ref pos   : -3978242.4348   3382841.1715   x\n", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = reference_position(c.text);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (got) expect_position_near(*got, *c.expected, 1e-9, c.name);
  }
}

}  // namespace
}  // namespace kestrivon::processing
