/*
 * Unit tests for parse_solution, read_solution_file, error_text and quality_text. Each test feeds
 * solution lines through the reader and checks the epochs or error it returns. They cover both
 * time forms, quality flags, soft fields that fall back to zero, skipped lines, white-space
 * variants, file order, position failures, ECEF values and file read errors.
 */
#include <kestrivon/parsers/solution.hpp>
#include <kestrivon/parsers/test_support/temp_files.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace kestrivon::parsers {
namespace {

// Ten fields in week form; week 2295, tow 475200 is the same instant as the 2024/01/05 12:00
// calendar case below.
const std::string kFixLine = "2295 475200.000 55.1 37.6 150.0 1 12 0.01 0.01 0.02";

// A failed parse is recorded as a test failure, and an empty vector is returned so that the checks
// after it can still run.
std::vector<SolutionEpoch> parsed(std::string_view text) {
  auto epochs = parse_solution(text);
  EXPECT_TRUE(epochs.has_value()) << text;
  return epochs ? *epochs : std::vector<SolutionEpoch>{};
}

TEST(SolutionReader, ReadsAnEpochInWeekAndSecondsForm) {
  const auto epochs = parsed(kFixLine + "\n");
  ASSERT_EQ(epochs.size(), 1u);
  const SolutionEpoch& e = epochs[0];
  EXPECT_EQ(e.week, 2295u);
  EXPECT_EQ(e.tow, 475200.0);
  EXPECT_EQ(e.latitude, 55.1);
  EXPECT_EQ(e.longitude, 37.6);
  EXPECT_EQ(e.height, 150.0);
  EXPECT_EQ(e.quality, SolutionQuality::Fix);
  EXPECT_EQ(e.ns, 12);
  EXPECT_EQ(e.sdn, 0.01);
  EXPECT_EQ(e.sde, 0.01);
  EXPECT_EQ(e.sdu, 0.02);
}

TEST(SolutionReader, CalendarTimesAreGpsWeekAndSeconds) {
  struct Case {
    std::string date, time;
    bool reads;
    std::uint32_t week;
    double tow;
  } cases[] = {
      {"2024/01/05", "12:00:00.000", true, 2295, 475200.0},  // Friday noon
      {"2024/1/5", "12:0:0", true, 2295, 475200.0},
      {"1980/01/06", "00:00:00.000", true, 0, 0.0},
      {"2024/01/07", "00:00:00.5", true, 2296, 0.5},  // Sunday starts a week
      {"2000/02/29", "23:59:59.000", true, 1051, 2 * 86400.0 + 86399.0},
      {"1980/01/05", "23:59:59.000", false, 0, 0.0},  // before GPS time began
      {"2024/01", "12:00:00", false, 0, 0.0},
      {"2024/01/05", "12:00", false, 0, 0.0},
      {"2024//01/05", "12:x:00:00", true, 2295, 475200.0},  // pieces that are not numbers are dropped
  };
  // Each case is placed in the first two fields of an otherwise valid line. Unreadable times are
  // skipped rather than reported, so `reads` false means zero epochs.
  for (const auto& c : cases) {
    const auto epochs = parsed(c.date + " " + c.time + " 55.1 37.6 150.0 1 12 0.01 0.01 0.02");
    ASSERT_EQ(epochs.size(), c.reads ? 1u : 0u) << c.date << " " << c.time;
    if (!c.reads) continue;
    EXPECT_EQ(epochs[0].week, c.week) << c.date;
    EXPECT_EQ(epochs[0].tow, c.tow) << c.date;
  }
}

TEST(SolutionReader, QualityFlagsAndSoftFields) {
  struct Case {
    std::string q;
    SolutionQuality quality;
  } cases[] = {
      {"1", SolutionQuality::Fix},     {"2", SolutionQuality::Float}, {"4", SolutionQuality::DGPS},
      {"5", SolutionQuality::Single},  {"+5", SolutionQuality::Single}, {"0", SolutionQuality::None},
      {"3", SolutionQuality::None},    {"6", SolutionQuality::None},  {"256", SolutionQuality::None},
      {"-1", SolutionQuality::None},   {"1.0", SolutionQuality::None},
  };
  for (const auto& c : cases) {
    // The flag is the sixth field; every line parses whatever its flag says, since quality never
    // fails.
    const auto epochs = parsed("2295 1.0 55 37 150 " + c.q + " 12 0.01 0.01 0.02");
    ASSERT_EQ(epochs.size(), 1u) << c.q;
    EXPECT_EQ(epochs[0].quality, c.quality) << c.q;
  }
  const auto accented = parsed("2295 1.0 55 37 150 1 1\xC3\xA9 0.01 0.5 0.7");  // a letter does not split a field
  ASSERT_EQ(accented.size(), 1u);
  // "1é" stays one field, so ns fails and reads 0 while the fields after it keep their places.
  EXPECT_EQ(accented[0].ns, 0);
  EXPECT_EQ(accented[0].sdn, 0.01);
  EXPECT_EQ(accented[0].sdu, 0.7);
  // 300 exceeds 255, and "-" and "x" are not numbers, so each falls back to 0.
  const auto soft = parsed("2295 1.0 55 37 150 1 300 - 0.5 x");
  ASSERT_EQ(soft.size(), 1u);
  EXPECT_EQ(soft[0].ns, 0);
  EXPECT_EQ(soft[0].sdn, 0.0);
  EXPECT_EQ(soft[0].sde, 0.5);
  EXPECT_EQ(soft[0].sdu, 0.0);
}

TEST(SolutionReader, SkipsHeadersShortLinesAndUnreadableTimes) {
  // Covers empty text, comments and blank lines, nine fields, an unreadable week, a negative week
  // and "inf" seconds; none yields an epoch or an error.
  for (std::string_view text : {"", "% header\n%  GPST lat\n\n   \n", "2295 1.0 55 37 150 1 12 0.01 0.01\n",
                                "week 1.0 55 37 150 1 12 0.01 0.01 0.02", "-1 1.0 55 37 150 1 12 0.01 0.01 0.02",
                                "2295 inf 55 37 150 1 12 0.01 0.01 0.02"}) {
    EXPECT_TRUE(parsed(text).empty()) << text;
  }
}

TEST(SolutionReader, SeparatorsLineEndingsAndExtraFields) {
  const std::string variants[] = {
      kFixLine + "\r\n",
      "2295\t475200.000  55.1\t\t37.6   150.0 1 12 0.01 0.01 0.02\n",
      "  " + kFixLine + " 0.0 0.0 0.0 1.2 999.9\n",
      "\xE3\x80\x80" + kFixLine + "\xC2\xA0",  // ideographic space and no-break space are white space too
      "2295\xE2\x80\x83" "475200.000\xC2\x85" "55.1 37.6 150.0 1 12 0.01 0.01 0.02",  // em space, next line
  };
  // The plain line is the reference; every variant must give the same tow, sdu and x.
  const auto expected = parsed(kFixLine);
  for (const auto& text : variants) {
    const auto epochs = parsed(text);
    ASSERT_EQ(epochs.size(), 1u) << text;
    EXPECT_EQ(epochs[0].tow, expected[0].tow);
    EXPECT_EQ(epochs[0].sdu, expected[0].sdu);
    EXPECT_EQ(epochs[0].x, expected[0].x);
  }
}

TEST(SolutionReader, KeepsFileOrderAndDuplicates) {
  // An earlier time after a later one and two equal times are both kept as written.
  const auto epochs = parsed("2295 3.0 55 37 150 1 12 0 0 0\n2295 1.0 55 37 150 2 12 0 0 0\n2295 1.0 55 37 150 5 12 0 0 0\n");
  ASSERT_EQ(epochs.size(), 3u);
  EXPECT_EQ(epochs[0].tow, 3.0);
  EXPECT_EQ(epochs[1].quality, SolutionQuality::Float);
  EXPECT_EQ(epochs[2].quality, SolutionQuality::Single);
}

TEST(SolutionReader, UnreadablePositionFailsWithItsPhysicalLine) {
  struct Case {
    std::string line;
    std::string text;
  } cases[] = {
      {"2295 1.0 north 37 150 1 12 0 0 0", "Invalid solution format at line 7: invalid latitude"},
      {"2295 1.0 55 east 150 1 12 0 0 0", "Invalid solution format at line 7: invalid longitude"},
      {"2295 1.0 55 37 nan 1 12 0 0 0", "Invalid solution format at line 7: invalid height"},
  };
  for (const auto& c : cases) {
    const std::string text = "%a\n%b\n%c\n%d\n%e\n\n" + c.line + "\n" + kFixLine + "\n";
    auto epochs = parse_solution(text);
    ASSERT_FALSE(epochs.has_value()) << c.line;
    EXPECT_EQ(epochs.error().kind, SolutionError::Kind::Format);
    EXPECT_EQ(epochs.error().line, 7u);
    EXPECT_EQ(error_text(epochs.error()), c.text);
  }
}

TEST(SolutionReader, EcefOfTheWorkedPoints) {
  // At latitude, longitude and height 0, x equals the semi-major axis exactly.
  const auto equator = parsed("2295 1.0 0 0 0 1 12 0 0 0");
  EXPECT_EQ(equator[0].x, 6378137.0);
  EXPECT_EQ(equator[0].y, 0.0);
  EXPECT_EQ(equator[0].z, 0.0);
  const auto pole = parsed("2295 1.0 90 0 0 1 12 0 0 0");
  EXPECT_LT(std::abs(pole[0].x), 1e-9);
  EXPECT_EQ(pole[0].y, 0.0);
  EXPECT_NEAR(pole[0].z, 6356752.314245179, 1e-8);  // the semi-minor axis
}

TEST(SolutionReader, FileErrorsAreIoTexts) {
  const test_support::TempFolder folder;
  // The missing file's text carries the system message and errno 2.
  const auto missing = read_solution_file(folder.path() / "missing.pos");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(error_text(missing.error()), "Failed to read solution file: No such file or directory (os error 2)");

  // The lone byte E9 is not UTF-8, so the whole file fails to read even though it sits in a
  // comment line.
  const auto latin1 = folder.write("latin1.pos", "% caf\xE9\n" + kFixLine + "\n");
  EXPECT_EQ(error_text(read_solution_file(latin1).error()),
            "Failed to read solution file: stream did not contain valid UTF-8");

  const auto good = folder.write("good.pos", "% header\n" + kFixLine + "\n");
  ASSERT_TRUE(read_solution_file(good).has_value());
  EXPECT_EQ(read_solution_file(good)->size(), 1u);
}

TEST(SolutionReader, QualityTexts) {
  EXPECT_EQ(quality_text(SolutionQuality::Fix), "Fix");
  EXPECT_EQ(quality_text(SolutionQuality::Float), "Float");
  EXPECT_EQ(quality_text(SolutionQuality::Single), "Single");
  EXPECT_EQ(quality_text(SolutionQuality::DGPS), "DGPS");
  EXPECT_EQ(quality_text(SolutionQuality::None), "None");
}

}  // namespace
}  // namespace kestrivon::parsers
