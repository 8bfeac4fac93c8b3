/*
 * Tests the RINEX scans through their text and path entry points with GoogleTest. Helpers build
 * header lines padded to the label column, RINEX 3 epochs and RINEX 2 navigation texts, and shared
 * texts serve several tests. Table-driven cases pair an input with its expected result and name
 * each through SCOPED_TRACE. The tests cover header times, epoch-limited constellation counts,
 * navigation summaries per day and system, record-time columns, date texts, file streaming with
 * UTF-8 rejection, and sample files found through an environment variable.
 */
#include <kestrivon/parsers/rinex_scan.hpp>
#include <kestrivon/parsers/test_support/temp_files.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kestrivon::parsers {

// Declared in the type's namespace so GoogleTest finds it and prints a failing RinexTime as a
// date-time text instead of raw bytes.
void PrintTo(const RinexTime& t, std::ostream* out) { *out << format_date_time(t); }

namespace {

using test_support::TempFolder;

// A header line: the content padded to column 61, then its label.
std::string header(const std::string& content, const std::string& label) {
  std::string line = content;
  // Longer content is cut at 60 bytes, so the label always starts at column 61, where
  // ObsSystemScan looks for capitals.
  line.resize(60, ' ');
  return line + label + "\n";
}

// Empty content gives 60 spaces and then the label; the line ends the header for every scan.
const std::string kEnd = header("", "END OF HEADER");

// The default first time has seconds 30.5, which the scan truncates to 30; an empty last leaves
// out the TIME OF LAST OBS line.
std::string obs3_header(const std::string& first = "  2024     5     1    10    20   30.5000000     GPS",
                        const std::string& last = "  2024     5     1    11     5    2.0000000     GPS") {
  return header("     3.04           OBSERVATION DATA    M", "RINEX VERSION / TYPE") +
         header("G    4 C1C L1C D1C S1C", "SYS / # / OBS TYPES") + header(first, "TIME OF FIRST OBS") +
         (last.empty() ? "" : header(last, "TIME OF LAST OBS")) + kEnd;
}

// One RINEX 3 epoch with a record line per satellite.
std::string obs3_epoch(int second, const std::vector<std::string>& satellites) {
  // The epoch line starts with '>', so ObsSystemScan counts it as an epoch.
  std::string epoch = "> 2024 05 01 10 20 " + std::to_string(second) + ".0000000  0 " + std::to_string(satellites.size()) + "\n";
  // Each record is 65 bytes, but from column 61 it holds only "5.000", no capital, so it is never
  // taken for a header line.
  for (const auto& sat : satellites) epoch += sat + "  21345678.123   112233445.123 7      -123.456          45.000\n";
  return epoch;
}

RinexTime at(std::uint32_t y, std::uint32_t mo, std::uint32_t d, std::uint32_t h, std::uint32_t mi, std::uint32_t s) {
  return {y, mo, d, h, mi, s};
}

TEST(ObsTimeRange, HeaderTimes) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<ObsTimeRange> range;
  };
  // The 30.5 seconds of the default header truncate to 30 here.
  const RinexTime first = at(2024, 5, 1, 10, 20, 30);
  // Cases show two-digit years widened, fields not range-checked, seconds truncated and clamped, a
  // failed last falling back to the first, and a later unreadable first clearing an earlier one.
  const std::vector<Case> cases = {
      {"first and last", obs3_header(), ObsTimeRange{first, at(2024, 5, 1, 11, 5, 2)}},
      {"no last: last is first", obs3_header("  2024     5     1    10    20   30.5000000     GPS", ""), ObsTimeRange{first, first}},
      {"two-digit year 24", obs3_header("  24 5 1 10 20 30.5", ""), ObsTimeRange{first, first}},
      {"two-digit year 95", obs3_header("  95 5 1 0 0 0", ""), ObsTimeRange{at(1995, 5, 1, 0, 0, 0), at(1995, 5, 1, 0, 0, 0)}},
      {"year 124 stays", obs3_header("  124 5 1 0 0 0", ""), ObsTimeRange{at(124, 5, 1, 0, 0, 0), at(124, 5, 1, 0, 0, 0)}},
      {"no range test on the fields", obs3_header("  2024 13 40 25 61 99.9", ""), ObsTimeRange{at(2024, 13, 40, 25, 61, 99), at(2024, 13, 40, 25, 61, 99)}},
      {"negative seconds give 0", obs3_header("  2024 5 1 10 20 -3.5", ""), ObsTimeRange{at(2024, 5, 1, 10, 20, 0), at(2024, 5, 1, 10, 20, 0)}},
      {"huge seconds are held", obs3_header("  2024 5 1 10 20 1e20", ""), ObsTimeRange{at(2024, 5, 1, 10, 20, 4294967295u), at(2024, 5, 1, 10, 20, 4294967295u)}},
      {"five numbers: no range", obs3_header("  2024     5     1    10    20", ""), std::nullopt},
      {"a minus sign: no range", obs3_header("  2024 -5 1 10 20 0.0", ""), std::nullopt},
      {"unreadable last: last is first", obs3_header("  2024 5 1 10 20 30.5", "  2024 5 x 10 20 30"), ObsTimeRange{first, first}},
      {"a later unreadable first clears the earlier",
       header("  2024 5 1 10 20 30.5", "TIME OF FIRST OBS") + header("  2024 5 1 10 20", "TIME OF FIRST OBS") + kEnd,
       std::nullopt},
      {"after END OF HEADER it is never seen",
       header("     2.11           OBSERVATION DATA    G", "RINEX VERSION / TYPE") + kEnd +
           header("  2024 5 1 10 20 30", "TIME OF FIRST OBS"),
       std::nullopt},
      {"no header at all", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_obs_time_range_text(c.text), c.range);
  }
}

TEST(ObsSystems, CountsRecordsOfTheFirstEpochs) {
  // The G99 line follows the header but precedes any '>' line, so it counts for G under every
  // limit, even 0.
  std::string text = obs3_header() + "G99 a record before the first epoch\n";
  // Each of the 25 epochs holds G05, R12, E03 and a lowercase g07; the blank line after each is
  // passed over.
  for (int epoch = 0; epoch < 25; ++epoch) text += obs3_epoch(epoch, {"G05", "R12", "E03", "g07"}) + "\n";
  const ObsSystemCounts twenty = count_obs_systems_text(text, 20);
  // Limit 20: one record per letter in each of 20 epochs, plus G99, gives G 21; lowercase 'g'
  // sorts after 'R' by code.
  EXPECT_EQ(twenty, (ObsSystemCounts{{'E', 20}, {'G', 21}, {'R', 20}, {'g', 20}}));
  // A limit above 25 reads every epoch: 25 for each letter, 26 for G.
  EXPECT_EQ(count_obs_systems_text(text, 100), (ObsSystemCounts{{'E', 25}, {'G', 26}, {'R', 25}, {'g', 25}}));
  // Limit 0 stops at the first '>' line, leaving only G99.
  EXPECT_EQ(count_obs_systems_text(text, 0), (ObsSystemCounts{{'G', 1}}));

  // RINEX 2 epochs and records begin with neither ">" nor a letter; no header end means no body.
  const std::string rinex2 = header("     2.11           OBSERVATION DATA    M", "RINEX VERSION / TYPE") + kEnd +
                             " 24  5  1 10 20 30.0000000  0  2G05R12\n  21345678.123   112233445.123\n";
  // The RINEX 2 epoch line starts with a space and its continuation with spaces, so no record
  // counts.
  EXPECT_TRUE(count_obs_systems_text(rinex2, 20).empty());
  // Without END OF HEADER the scan never leaves the header state, so nothing counts.
  EXPECT_TRUE(count_obs_systems_text(obs3_epoch(0, {"G05"}), 20).empty());

  // An event record inside the body carries header lines (label from column 61); they are no records.
  const std::string event = obs3_header() + obs3_epoch(0, {"G05"}) + "\n" +
                            "> 2024 05 01 10 20 31.0000000  3  2\n" +
                            header("RINEX FILE SPLICE", "COMMENT") + header("SITE 2", "MARKER NAME") +
                            obs3_epoch(1, {"E11"}) + "\n";
  // The COMMENT and MARKER NAME lines start with R and S but hold capitals from column 61, so they
  // are skipped; the '>' line with flag 3 still counts as an epoch.
  EXPECT_EQ(count_obs_systems_text(event, 20), (ObsSystemCounts{{'E', 1}, {'G', 1}}));
}

// RINEX 3 record lines and RINEX 2 record lines of each constellation, with continuation lines.
const std::string kNav3 = header("     3.04           N: GNSS NAV DATA    M", "RINEX VERSION / TYPE") + kEnd +
                          "G05 2024 05 01 10 00 00 4.123456789012E-04-1.136868377216E-12 0.000000000000E+00\n"
                          "     8.300000000000E+01 2.318750000000E+01 4.613763615400E-09 1.844135436320E+00\n"
                          "     1.230000000000E+01 2.318750000000E+01 4.613763615400E-09 1.844135436320E+00\n"
                          "R12 2024 05 01 09 45 00-1.234567890123E-05 0.000000000000E+00 3.420000000000E+05\n"
                          "    -1.481416162109E+04-1.577367782593E+00 0.000000000000E+00 0.000000000000E+00\n"
                          "E03 2024 04 30 23 50 00 1.000000000000E-04 0.000000000000E+00 0.000000000000E+00\n"
                          "G07 2024 05 01 12 00 00 4.123456789012E-04-1.136868377216E-12 0.000000000000E+00\n";

// The type line comes first and so sets the letterless constellation; each record gets its clock
// values appended and two space-indented continuation lines.
std::string nav2(const std::string& type_line, const std::vector<std::string>& records) {
  std::string text = header(type_line, "RINEX VERSION / TYPE") + header("teqc", "PGM / RUN BY / DATE") + kEnd;
  for (const auto& record : records) {
    text += record + " 0.123456789012D-03 0.125055521494D-11 0.000000000000D+00\n";
    text += "    0.830000000000D+02 0.231875000000D+02 0.461376361540D-08 0.184413543632D+01\n";
    text += "   -0.159087973633E+05 0.239853191376E+01 0.186264514923E-08 0.100000000000E+01\n";
  }
  return text;
}

TEST(NavScan, Rinex3RecordsByDayAndSystem) {
  const auto summary = scan_nav_text(kNav3);
  ASSERT_TRUE(summary.has_value());
  // Four first lines count; the three continuation lines fail the record-time parse.
  EXPECT_EQ(summary->total, 4u);
  // Days keep first-seen order: May 1 from G05 before April 30 from E03.
  EXPECT_EQ(summary->days, (std::vector<NavDayCount>{{2024, 5, 1, 3}, {2024, 4, 30, 1}}));
  // Systems keep first-seen order too, G counted twice from G05 and G07.
  EXPECT_EQ(summary->systems, (std::vector<SystemCount>{{'G', 2}, {'R', 1}, {'E', 1}}));
  EXPECT_EQ(summary->first, at(2024, 4, 30, 23, 50, 0));  // out of file order
  EXPECT_EQ(summary->last, at(2024, 5, 1, 12, 0, 0));
  EXPECT_EQ(nav_day_count(*summary, {2024, 5, 1}), 3u);
  EXPECT_EQ(nav_day_count(*summary, {2024, 5, 2}), 0u);
  EXPECT_EQ(nav_system_count(*summary, 'R'), 1u);
  EXPECT_EQ(nav_system_count(*summary, 'C'), 0u);
  // copy_systems sorts by code, unlike summary->systems.
  EXPECT_EQ(copy_systems(*summary), (std::vector<std::uint32_t>{'E', 'G', 'R'}));
  // May 1 wins with 3 records against 1.
  EXPECT_EQ(dominant_nav_day(*summary), (CalendarDate{2024, 5, 1}));
}

TEST(NavScan, Rinex2ConstellationComesFromTheFileType) {
  struct Case {
    std::string type_line;
    std::uint32_t letter;
  };
  // The letter comes from byte 20 of the type line: 'N' and unknown letters give G, 'G' gives R,
  // 'H' gives S, and a too-short line gives G.
  const std::vector<Case> cases = {
      {"     2.10           N: GPS NAV DATA", 'G'},
      {"     2.11           G: GLONASS NAV DATA", 'R'},
      {"     2.01           GLONASS NAV DATA", 'R'},  // as CDDIS writes it: the letter is the word's
      {"     2.10           H: GEO NAV MSG DATA", 'S'},
      {"     2              NAVIGATION DATA", 'G'},
      {"     2.10           X: SOMETHING ELSE", 'G'},
      {"short", 'G'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type_line);
    // One record starts with a space and one with a digit; both are letterless RINEX 2 lines.
    const auto summary = scan_nav_text(nav2(c.type_line, {" 5 24  5  1 10  0  0.0", "12 24  5  1 12  0 30.0"}));
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->total, 2u);
    EXPECT_EQ(summary->systems, (std::vector<SystemCount>{{c.letter, 2}}));
    EXPECT_EQ(summary->days, (std::vector<NavDayCount>{{2024, 5, 1, 2}}));
    EXPECT_EQ(summary->first, at(2024, 5, 1, 10, 0, 0));
    EXPECT_EQ(summary->last, at(2024, 5, 1, 12, 0, 30));
  }
  // A record line that carries a letter keeps it, whatever the file type says.
  const auto mixed = scan_nav_text(nav2("     2.11           G: GLONASS NAV DATA", {"E05 2024 05 01 10 00 00", " 3 24  5  1 10  0  0.0"}));
  ASSERT_TRUE(mixed.has_value());
  // First-seen order: the E05 record comes before the letterless one.
  EXPECT_EQ(mixed->systems, (std::vector<SystemCount>{{'E', 1}, {'R', 1}}));
}

TEST(NavScan, RecordsThatDoNotCount) {
  const std::string type = "     2.10           N: GPS NAV DATA";
  const std::vector<std::string> bad = {
      " 5 79  5  1 10  0  0.0",  // a two-digit 79 is 2079
      "G05 1979 05 01 10 00 00", "G05 2024 13 01 10 00 00", "G05 2024 05 00 10 00 00", "G05 2024 05 32 10 00 00",
  };
  // Only 2079 counts; the others fail the date test.
  const auto summary = scan_nav_text(nav2(type, bad));
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->total, 1u);
  EXPECT_EQ(summary->first.year, 2079u);

  // With only rejected records the summary is absent, never one with total 0.
  EXPECT_FALSE(scan_nav_text(nav2(type, {"G05 1979 05 01 10 00 00", "G05 2024 13 01 10 00 00"})).has_value());
  // Without END OF HEADER even a well-formed record stays in the header and is not counted.
  EXPECT_FALSE(scan_nav_text(header(type, "RINEX VERSION / TYPE") + "G05 2024 05 01 10 00 00 1.0\n").has_value());
  EXPECT_FALSE(scan_nav_text("").has_value());
}

TEST(NavScan, EqualDaysGoToTheLaterEntry) {
  // May 1 and May 2 get two records each; May 2 is the later entry in first-seen order, so the tie
  // goes to it.
  const auto summary = scan_nav_text(nav2("     2.10           N: GPS NAV DATA",
                                          {" 1 24  5  1 10  0  0.0", " 2 24  5  2 10  0  0.0", " 3 24  5  2 11  0  0.0",
                                           " 4 24  5  1 11  0  0.0"}));
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(dominant_nav_day(*summary), (CalendarDate{2024, 5, 2}));
  // A summary with no days gives nothing.
  EXPECT_EQ(dominant_nav_day(NavScanSummary{}), std::nullopt);
}

TEST(NavRecordTime, ColumnsOfRinex2And3) {
  // RINEX 3 lines need 23 bytes; the RINEX 2 seconds stop before the point, so 59.9 gives 59;
  // continuation lines and leads other than a letter, space or digit give nothing.
  const std::vector<std::pair<std::string, std::optional<RinexTime>>> cases = {
      {"G05 2024 05 01 10 00 00 4.1E-04", at(2024, 5, 1, 10, 0, 0)},
      {"G05 2024 05 01 10 00 00", at(2024, 5, 1, 10, 0, 0)},  // 23 bytes
      {"G05 2024 05 01 10 00 0", std::nullopt},                // 22 bytes
      {"c05 2024  5  1  8  3  7 x", at(2024, 5, 1, 8, 3, 7)},
      {" 5 24  5  1 10  0  0.0 0.1D-03", at(2024, 5, 1, 10, 0, 0)},
      {"12 95 12 31 23 59 59.9 0.1D-03", at(1995, 12, 31, 23, 59, 59)},
      {" 5 24  5  1 10  0 30.0 0.1D-03", at(2024, 5, 1, 10, 0, 30)},
      {" 5 24  5  1 10  0 30.0", std::nullopt},  // 22 bytes
      {"    0.830000000000D+02 0.231875000000D+02", std::nullopt},
      {"   -0.159087973633E+05 0.239853191376E+01", std::nullopt},
      {"#05 2024 05 01 10 00 00 4.1E-04", std::nullopt},
      {"\xC3\xA9" "5 2024 05 01 10 00 00 4.1E-04", std::nullopt},
      {"G05 2024 05 01 10 00 \xC3\xA9 4.1E-04", std::nullopt},       // the second column cuts the character
      {"G05 \xC2\xA0" "24 05 01 10 00 00 4.1E-04", at(24, 5, 1, 10, 0, 0)},  // a no-break space is trimmed
      {"G05 2024 -5 01 10 00 00 4.1E-04", std::nullopt},
      {"G05 2024    01 10 00 00 4.1E-04", std::nullopt},
  };
  // The line is printed with each failure so the table case can be found.
  for (const auto& [line, time] : cases) EXPECT_EQ(parse_nav_record_time(line), time) << line;

  // Bytes 2 to 5 are " 12", trimmed to 12.
  EXPECT_EQ(parse_uint_columns("ab 12 cd", 2, 5), 12u);
  EXPECT_EQ(parse_uint_columns("ab 12 cd", 2, 3), std::nullopt);  // blank
  EXPECT_EQ(parse_uint_columns("ab", 1, 5), std::nullopt);        // past the end
  // A leading plus is accepted, while a minus gives nothing in the cases above.
  EXPECT_EQ(parse_uint_columns("+7", 0, 2), 7u);
}

TEST(DateTexts, PaddedNeverCut) {
  EXPECT_EQ(format_date({2024, 5, 1}), "2024-05-01");
  // Widths are minimums: a five-digit year and a three-digit month print whole.
  EXPECT_EQ(format_date({12345, 123, 7}), "12345-123-07");
  // Zeros pad a year of 5 and a month and day of 0.
  EXPECT_EQ(format_date({5, 0, 0}), "0005-00-00");
  EXPECT_EQ(format_date_time(at(2024, 5, 1, 8, 3, 7)), "2024-05-01 08:03:07");
  // Hour 100 and the largest uint32_t seconds print in full.
  EXPECT_EQ(format_date_time(at(12345, 12, 31, 100, 0, 4294967295u)), "12345-12-31 100:00:4294967295");
}

TEST(PathScans, ReadFilesAndRejectNonUtf8) {
  TempFolder folder;
  std::string obs = obs3_header();
  for (int epoch = 0; epoch < 3; ++epoch) obs += obs3_epoch(epoch, {"G05", "R12"});
  std::string crlf;
  // CRLF line ends must give the same period and counts as LF ones.
  for (char c : obs) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const auto obs_path = folder.write("rover.24o", crlf);
  EXPECT_EQ(read_obs_time_range(obs_path), (ObsTimeRange{at(2024, 5, 1, 10, 20, 30), at(2024, 5, 1, 11, 5, 2)}));
  // Three epochs of G05 and R12 give 3 each, under the limit of 20.
  EXPECT_EQ(count_obs_systems(obs_path, 20), (ObsSystemCounts{{'G', 3}, {'R', 3}}));
  // Scanning a file must equal scanning the same bytes as text.
  EXPECT_EQ(scan_nav_file(folder.write("brdc.24p", kNav3)), scan_nav_text(kNav3));

  // A byte that is not UTF-8 anywhere in the file, even far past the header, voids every scan.
  const auto bad_obs = folder.write("bad.24o", obs + "G05 caf\xE9\n");
  // 0xE9 alone is not UTF-8, so the streamed read fails and each scan returns its failed value,
  // nullopt or an empty list.
  EXPECT_EQ(read_obs_time_range(bad_obs), std::nullopt);
  EXPECT_TRUE(count_obs_systems(bad_obs, 20).empty());
  EXPECT_EQ(scan_nav_file(folder.write("bad.24p", kNav3 + "\xFF")), std::nullopt);
  // A missing file and a directory passed as a file both end in the failed value.
  EXPECT_EQ(read_obs_time_range(folder.path() / "missing.24o"), std::nullopt);
  EXPECT_EQ(scan_nav_file(folder.path()), std::nullopt);
}

TEST(PathScans, RtklibSampleFiles) {
  // Runs only when KESTRIVON_TEST_DATA is set; its rinex subfolder must hold the named sample
  // files.
  const char* data = std::getenv("KESTRIVON_TEST_DATA");
  if (!data) GTEST_SKIP() << "KESTRIVON_TEST_DATA is not set";
  const std::filesystem::path rinex = std::filesystem::path(data) / "rinex";

  // All 912 records are expected as 'R', which letterless records get only from a 'G' at byte 20
  // of the type line.
  const auto glonass = scan_nav_file(rinex / "brdc0910.09g");
  ASSERT_TRUE(glonass.has_value());
  EXPECT_EQ(glonass->total, 912u);
  EXPECT_EQ(glonass->systems, (std::vector<SystemCount>{{'R', 912}}));
  EXPECT_EQ(glonass->days, (std::vector<NavDayCount>{{2009, 4, 1, 912}}));
  EXPECT_EQ(glonass->first, at(2009, 4, 1, 0, 15, 0));
  EXPECT_EQ(glonass->last, at(2009, 4, 1, 23, 45, 0));

  // The records span three days, from just before midnight into April 2 up to midnight into April
  // 3; April 2 dominates with 151 of 162.
  const auto gps = scan_nav_file(rinex / "07590920.05n");
  ASSERT_TRUE(gps.has_value());
  EXPECT_EQ(gps->total, 162u);
  EXPECT_EQ(gps->systems, (std::vector<SystemCount>{{'G', 162}}));
  EXPECT_EQ(nav_day_count(*gps, {2005, 4, 2}), 151u);
  EXPECT_EQ(dominant_nav_day(*gps), (CalendarDate{2005, 4, 2}));
  EXPECT_EQ(gps->first, at(2005, 4, 1, 23, 59, 44));
  EXPECT_EQ(gps->last, at(2005, 4, 3, 0, 0, 0));

  const auto rover = rinex / "07590920.05o";
  // Equal first and last times: either both header lines hold the same time or the last one is
  // absent or unreadable.
  EXPECT_EQ(read_obs_time_range(rover), (ObsTimeRange{at(2005, 4, 2, 0, 0, 0), at(2005, 4, 2, 0, 0, 0)}));
  // RINEX 2 records begin with no letter; the three comment lines of its event records ("RINEX FILE
  // SPLICE ... COMMENT") are header lines, not satellites of GLONASS.
  EXPECT_TRUE(count_obs_systems(rover, 20).empty());
}

}  // namespace
}  // namespace kestrivon::parsers
