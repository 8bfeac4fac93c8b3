/*
 * Tests check_nav_coverage, which reads a rover observation file and a list of navigation files
 * and fails when the navigation data has no ephemerides for the flight day or lacks a
 * constellation the rover sees. The fixture writes small RINEX 3 files into a temporary folder.
 * nav builds records for each system letter and date, and rover spreads a record count for each
 * letter over 20 epochs. The expected texts are the full user-facing messages, so their wording,
 * the file order and the counts are all fixed.
 */
#include <kestrivon/processing/nav_coverage.hpp>
#include <kestrivon/parsers/test_support/temp_files.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace kestrivon::processing {
namespace {

namespace fs = std::filesystem;

// Only the version/type line and END OF HEADER; the tests vary only the records after them.
const std::string kNavHeader =
    "     3.04           N: GNSS NAV DATA    M: MIXED            RINEX VERSION / TYPE\n"
    "                                                            END OF HEADER\n";
const std::string kObsHeader =
    "     3.04           OBSERVATION DATA    M                   RINEX VERSION / TYPE\n"
    "                                                            END OF HEADER\n";

class NavCoverage : public testing::Test {
 protected:
  // A navigation file with `count` one-line records per (system letter, date "YYYY MM DD").
  std::string nav(const std::string& name, const std::vector<std::tuple<char, std::string, int>>& records) {
    std::string text = kNavHeader;
    for (const auto& [letter, date, count] : records) {
      // Each record is one line: the system letter, satellite number 01, then the date and time.
      // Only the letter and the date differ between records.
      for (int k = 0; k < count; ++k) text += std::string(1, letter) + "01 " + date + " 10 00 00 1.0E-04 0.0 0.0\n";
    }
    return write(name, text);
  }
  // A rover observation file whose first 20 epochs hold these records per letter, spread evenly, and a
  // 21st epoch that must not count.
  std::string rover(const std::map<char, int>& per_letter) {
    std::string text = kObsHeader;
    for (int epoch = 0; epoch < 21; ++epoch) {
      // The seconds field holds the epoch number, so the 21 epochs fall at different times.
      text += "> 2024 05 01 10 00 " + std::to_string(epoch) + ".0000000  0  9\n";
      for (const auto& [letter, total] : per_letter) {
        // Epochs 0–19 share the total evenly, and the first total % 20 of them take one extra. For
        // example, 8 records give one each to epochs 0–7 and none after, while 120 records give 6
        // to each epoch. Epoch 20 gets 50 records per letter, which would change every ratio if it
        // were counted.
        const int here = epoch < 20 ? total / 20 + (epoch < total % 20 ? 1 : 0) : 50;
        for (int k = 0; k < here; ++k) text += std::string(1, letter) + "05  20000000.000 1\n";
      }
    }
    return write("rover.obs", text);
  }
  std::string write(const std::string& name, const std::string& text) { return temp_.write(name, text).string(); }
  const parsers::test_support::TempFolder temp_;
  const fs::path folder_ = temp_.path();
  // The flight day passed to every check; navigation records dated 2024 05 01 match it.
  const parsers::CalendarDate flight_day_{2024, 5, 1};
};

TEST_F(NavCoverage, MissingConstellationTheWorkedExample) {
  // Rover records: G 120, R 60, E 8, so T = 188. Only GPS ephemerides: R is missing (600 >= 188), E is
  // not (80 < 188).
  const std::string rover_path = rover({{'G', 120}, {'R', 60}, {'E', 8}});
  const std::vector<std::string> navs = {nav("brdc.nav", {{'G', "2024 05 01", 12}})};
  const auto checked = check_nav_coverage(rover_path, flight_day_, navs);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(),
            "В навигационных файлах не хватает созвездий\n\n"
            "  ГЛОНАСС — ровер видит 60 спутников, эфемерид нет\n\n"
            "Загруженные NAV-файлы:\n"
            "  brdc.nav — 12 эфемерид за 2024-05-01, созвездия: GPS\n\n"
            "RTKLIB не сможет вычислить орбиты этих спутников, и решение не будет получено. Добавьте навигационный "
            "файл базовой станции — обычно он содержит все созвездия. Файлы можно добавлять из разных папок кнопкой "
            "«Добавить ещё».");

  // Three GLONASS records for the flight day are enough to pass. count_nav_system_records adds up
  // the records of one letter across all the files.
  const std::vector<std::string> with_glonass = {navs[0], nav("glo.nav", {{'R', "2024 05 01", 3}})};
  EXPECT_TRUE(check_nav_coverage(rover_path, flight_day_, with_glonass).has_value());
  EXPECT_EQ(count_nav_system_records(with_glonass, 'G'), 12u);
  EXPECT_EQ(count_nav_system_records(with_glonass, 'R'), 3u);
  EXPECT_EQ(count_nav_system_records(with_glonass, 'E'), 0u);
}

TEST_F(NavCoverage, NoEphemeridesForTheFlightDay) {
  const std::string rover_path = rover({{'G', 100}});
  // The count of 8 for day_before.nav covers all its records, including the one dated 2024 05 02,
  // while the listing shows the earlier date. The missing file is listed as unreadable and does
  // not stop the check.
  const std::vector<std::string> navs = {
      nav("day_before.nav", {{'G', "2024 04 30", 5}, {'R', "2024 04 30", 2}, {'G', "2024 05 02", 1}}),
      (folder_ / "missing.nav").string(),
      nav("day_after.nav", {{'E', "2024 05 02", 4}}),
  };
  const auto checked = check_nav_coverage(rover_path, flight_day_, navs);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(),
            "В навигационных файлах нет эфемерид за день полёта\n\n"
            "День полёта: 2024-05-01\n\n"
            "Загруженные NAV-файлы:\n"
            "  day_before.nav — 8 эфемерид за 2024-04-30, созвездия: GPS, ГЛОНАСС\n"
            "  missing.nav — не удалось прочитать эфемериды\n"
            "  day_after.nav — 4 эфемерид за 2024-05-02, созвездия: Galileo\n\n"
            "Обработка невозможна: без эфемерид на дату полёта RTKLIB не сможет вычислить орбиты спутников. "
            "Загрузите навигационный файл за 2024-05-01.");
}

TEST_F(NavCoverage, ShareThresholdAndLetterCase) {
  const std::string only_gps = nav("gps.nav", {{'G', "2024 05 01", 4}});
  const std::vector<std::string> navs = {only_gps, only_gps};  // listed (and scanned) twice

  // The rover total is 100, with 10 QZSS records. 10 × 10 = 100 reaches the total, so QZSS is
  // reported. With 9 of 100 records, 90 stays below and the check passes, which fixes the boundary
  // at exactly one tenth.
  const auto tenth = check_nav_coverage(rover({{'G', 90}, {'J', 10}}), flight_day_, navs);
  ASSERT_FALSE(tenth.has_value());
  EXPECT_NE(tenth.error().find("  QZSS — ровер видит 10 спутников, эфемерид нет\n\nЗагруженные NAV-файлы:\n"
                               "  gps.nav — 4 эфемерид за 2024-05-01, созвездия: GPS\n"
                               "  gps.nav — 4 эфемерид за 2024-05-01, созвездия: GPS\n\n"),
            std::string::npos)
      << tenth.error();
  EXPECT_TRUE(check_nav_coverage(rover({{'G', 91}, {'J', 9}}), flight_day_, navs).has_value());

  // Letters are case-sensitive. Lowercase g is a separate system with the unknown display name,
  // and only a navigation record with letter g covers it.
  const auto lower = check_nav_coverage(rover({{'G', 50}, {'g', 50}}), flight_day_, navs);
  ASSERT_FALSE(lower.has_value());
  EXPECT_NE(lower.error().find("  неизвестная система — ровер видит 50 спутников"), std::string::npos);
  const std::vector<std::string> lower_too = {only_gps, nav("lower.nav", {{'g', "2024 05 01", 1}})};
  EXPECT_TRUE(check_nav_coverage(rover({{'G', 50}, {'g', 50}}), flight_day_, lower_too).has_value());
}

TEST_F(NavCoverage, UnreadableFilesAloneDoNotFailTheCheck) {
  const std::vector<std::string> navs = {(folder_ / "missing.nav").string(), nav("gps.nav", {{'G', "2024 05 01", 4}})};
  // A rover file that does not exist gives success, not an error. An unreadable navigation file
  // next to a readable one does not fail a run that the GPS file covers.
  EXPECT_TRUE(check_nav_coverage(folder_ / "no_rover.obs", flight_day_, navs).has_value());
  EXPECT_TRUE(check_nav_coverage(rover({{'G', 20}}), flight_day_, navs).has_value());
}

TEST(NavCoverageNames, SystemDisplayNames) {
  const std::pair<std::uint32_t, std::string_view> names[] = {
      {'C', "BeiDou"}, {'E', "Galileo"}, {'G', "GPS"}, {'I', "NavIC"}, {'J', "QZSS"}, {'R', "ГЛОНАСС"},
      {'S', "SBAS"},   {'g', "неизвестная система"}, {'X', "неизвестная система"}, {0x0416, "неизвестная система"},
  };
  // Display names go by the exact letter. Lowercase letters, unlisted letters and values above the
  // ASCII range all give the same unknown-system text.
  for (const auto& [letter, name] : names) EXPECT_EQ(system_display_name(letter), name) << letter;
}

}  // namespace
}  // namespace kestrivon::processing
