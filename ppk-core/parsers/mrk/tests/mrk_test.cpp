/*
 * Exercises the MRK parser with GoogleTest through its public functions: the DJI tab layout, the
 * whitespace column layout, error kinds and line numbers, header keys, the lever arm, and
 * camera-name model mapping. Further tests cover suffixed numbers, reading from disk and the
 * events-only wrapper. Test lines come from fixed strings or from dji_with, which swaps or cuts
 * one field of an eleven-field template. Most tests run tables of cases under SCOPED_TRACE so a
 * failure names its input.
 */
#include <kestrivon/parsers/mrk.hpp>
#include <kestrivon/parsers/test_support/temp_files.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrivon::parsers {
namespace {

using test_support::TempFolder;

}  // namespace

// Defined in the parser namespace so gtest finds it by argument-dependent lookup and prints a
// failing MrkError as its formatted message.
void PrintTo(const MrkError& error, std::ostream* out) { *out << fmt_mrk_error(error); }

namespace {

// Lines as DJI drones write them: tab-separated, offsets padded to a fixed width, the three standard
// deviations in one field, the week in brackets, CR LF endings.
const std::string kDjiLine1 =
    "1\t196508.849312\t[2156]\t    -4,N\t    13,E\t   183,V\t43.63211245,Lat\t-79.38421883,Lon\t38.446,Ellh\t"
    "1.112569, 1.211863, 2.918694\t50,Q";
const std::string kDjiLine2 =
    "2\t196510.849306\t[2156]\t    19,N\t   -17,E\t   194,V\t43.63215007,Lat\t-79.38426231,Lon\t38.512,Ellh\t"
    "0.009789, 0.009023, 0.017778\t16,Q";

// Joins with tabs and leaves no trailing tab, so the last field ends the line.
std::string dji_line(const std::vector<std::string>& fields) {
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) line += (i ? "\t" : "") + fields[i];
  return line;
}

// A DJI line with some of its fields replaced, or cut to `count` fields.
std::string dji_with(std::size_t field, const std::string& value, std::size_t count = 11) {
  // Read back, this template gives week 2156, offset {0.01, -0.012, 0.185} after the divide by
  // 1000, deviations 0.01, 0.02, 0.03 and 50 satellites. These are the values FieldRules expects
  // wherever a case leaves them alone.
  std::vector<std::string> fields = {"7",        "196508.8",  "[2156]",      "10,N",     "-12,E",
                                     "185,V",    "43.6,Lat",  "-79.3,Lon",   "38.4,Ellh", "0.01, 0.02, 0.03",
                                     "50,Q"};
  // An index past the end such as 99 changes nothing, so dji_with(99, "", n) only cuts the
  // template to n fields.
  if (field < fields.size()) fields[field] = value;
  fields.resize(count);
  return dji_line(fields);
}

// Contains "Index", so the sorter drops it as a title line.
const std::string kColumnTitle = "Index Week TOW Lat Lon Height X Y Z StdN StdE StdD Filename Sats";
const std::string kColumnLine =
    "12 2245 345600.25 55.75 37.61 180.5 2846000.1 2200000.2 5250000.3 0.01 0.02 0.03 DJI_0012.JPG 21";

// Records a non-fatal failure unless there is exactly one event, and passes any parse error
// through.
std::expected<MrkEvent, MrkError> only_event(const std::string& text) {
  auto file = parse_mrk_core(text);
  if (!file) return std::unexpected(file.error());
  EXPECT_EQ(file->events.size(), 1u);
  return file->events.front();
}

TEST(MrkDjiLayout, ReadsEveryFieldOfRealLines) {
  // CR LF endings plus a final line ending must still give exactly two events.
  auto file = parse_mrk_core(kDjiLine1 + "\r\n" + kDjiLine2 + "\r\n");
  ASSERT_TRUE(file.has_value()) << fmt_mrk_error(file.error());
  ASSERT_EQ(file->events.size(), 2u);
  const MrkEvent& e = file->events[0];
  EXPECT_EQ(e.index, 1u);
  EXPECT_EQ(e.gps_week, 2156u);
  EXPECT_DOUBLE_EQ(e.gps_tow, 196508.849312);
  EXPECT_DOUBLE_EQ(e.latitude, 43.63211245);
  EXPECT_DOUBLE_EQ(e.longitude, -79.38421883);
  EXPECT_DOUBLE_EQ(e.height, 38.446);
  EXPECT_DOUBLE_EQ(e.std_n, 1.112569);
  EXPECT_DOUBLE_EQ(e.std_e, 1.211863);
  EXPECT_DOUBLE_EQ(e.std_d, 2.918694);
  ASSERT_TRUE(e.antenna_offset.has_value());
  // "-4,N" divided by 1000.
  EXPECT_DOUBLE_EQ(e.antenna_offset->north, -0.004);
  EXPECT_DOUBLE_EQ(e.antenna_offset->east, 0.013);
  EXPECT_DOUBLE_EQ(e.antenna_offset->vertical, 0.183);
  EXPECT_EQ(e.satellites, 50u);
  // The DJI layout has no file name or ECEF columns, and with no camera header the model falls
  // back to OtherModel.
  EXPECT_FALSE(e.filename.has_value());
  EXPECT_FALSE(e.ecef.has_value());
  EXPECT_EQ(file->events[1].index, 2u);
  EXPECT_DOUBLE_EQ(file->events[1].std_d, 0.017778);
  EXPECT_EQ(file->model, DjiModel::OtherModel);
  EXPECT_FALSE(file->camera_model_name.has_value());
}

TEST(MrkDjiLayout, FieldRules) {
  struct Case {
    std::string line;
    std::uint32_t week;
    std::optional<AntennaOffset> offset;
    double std_n, std_e, std_d;
    std::optional<std::uint32_t> satellites;
  };
  const AntennaOffset offset{0.01, -0.012, 0.185};
  // The rows cover brackets and spaces around the week, and a lower-case or comma-broken offset
  // suffix that drops the whole offset without failing the line. They also cover deviation pieces
  // that are skipped or padded with zero, satellite counts that read or fall to nullopt, and lines
  // cut to nine or ten fields or followed by extra tabs.
  const std::vector<Case> cases = {
      {dji_with(2, "[2245]"), 2245, offset, 0.01, 0.02, 0.03, 50u},
      {dji_with(2, "2245"), 2245, offset, 0.01, 0.02, 0.03, 50u},
      {dji_with(2, "[[2245]]"), 2245, offset, 0.01, 0.02, 0.03, 50u},
      {dji_with(2, " [2245] "), 2245, offset, 0.01, 0.02, 0.03, 50u},
      {dji_with(5, "185,v"), 2156, std::nullopt, 0.01, 0.02, 0.03, 50u},
      {dji_with(3, "1,0,N"), 2156, std::nullopt, 0.01, 0.02, 0.03, 50u},
      {dji_with(4, "-12"), 2156, offset, 0.01, 0.02, 0.03, 50u},  // a bare number needs no suffix
      {dji_with(9, "x, 0.02, 0.03"), 2156, offset, 0.02, 0.03, 0.0, 50u},
      {dji_with(9, "0.5,,0.6,0.7,0.8"), 2156, offset, 0.5, 0.6, 0.7, 50u},
      {dji_with(9, ""), 2156, offset, 0.0, 0.0, 0.0, 50u},
      {dji_with(10, "50"), 2156, offset, 0.01, 0.02, 0.03, 50u},
      {dji_with(10, " 50 , Q "), 2156, offset, 0.01, 0.02, 0.03, 50u},
      {dji_with(10, "50,q"), 2156, offset, 0.01, 0.02, 0.03, std::nullopt},
      {dji_with(10, "-5,Q"), 2156, offset, 0.01, 0.02, 0.03, std::nullopt},
      {dji_with(99, "", 9), 2156, offset, 0.0, 0.0, 0.0, std::nullopt},
      {dji_with(99, "", 10), 2156, offset, 0.01, 0.02, 0.03, std::nullopt},
      {dji_with(99, "", 11) + "\textra\t\t", 2156, offset, 0.01, 0.02, 0.03, 50u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto event = only_event(c.line);
    ASSERT_TRUE(event.has_value()) << fmt_mrk_error(event.error());
    EXPECT_EQ(event->gps_week, c.week);
    // Presence is asserted first so the value checks run only when an offset was expected.
    ASSERT_EQ(event->antenna_offset.has_value(), c.offset.has_value());
    if (c.offset) {
      EXPECT_DOUBLE_EQ(event->antenna_offset->north, c.offset->north);
      EXPECT_DOUBLE_EQ(event->antenna_offset->east, c.offset->east);
      EXPECT_DOUBLE_EQ(event->antenna_offset->vertical, c.offset->vertical);
    }
    EXPECT_DOUBLE_EQ(event->std_n, c.std_n);
    EXPECT_DOUBLE_EQ(event->std_e, c.std_e);
    EXPECT_DOUBLE_EQ(event->std_d, c.std_d);
    EXPECT_EQ(event->satellites, c.satellites);
  }
}

TEST(MrkColumnLayout, ReadsColumnsFileNamesAndOptionalSatellites) {
  const std::string text = "# Camera Model Name: ZENMUSE P1\n" + kColumnTitle + "\n" + kColumnLine + "\n" +
                           "13 2245 345602.25 55.76 37.62 181.5 1 2 3 0.1 0.2 0.3 DJI_0013.JPG\n" +
                           "14 2245 345604.25 55.77 37.63 182.5 1 2 3 0.1 0.2 0.3 DJI_0014.JPG x extra\n" +
                           "15\t2245  345606.25\t55.78 37.64 183.5 1 2 3 0.1 0.2 0.3 Index_01.jpg 9\n";
  auto file = parse_mrk_core(text);
  ASSERT_TRUE(file.has_value()) << fmt_mrk_error(file.error());
  ASSERT_EQ(file->events.size(), 3u);  // the line with "Index" in its file name is a title line
  const MrkEvent& e = file->events[0];
  EXPECT_EQ(e.index, 12u);
  EXPECT_EQ(e.gps_week, 2245u);
  EXPECT_DOUBLE_EQ(e.gps_tow, 345600.25);
  EXPECT_DOUBLE_EQ(e.latitude, 55.75);
  EXPECT_DOUBLE_EQ(e.longitude, 37.61);
  EXPECT_DOUBLE_EQ(e.height, 180.5);
  ASSERT_TRUE(e.ecef.has_value());
  EXPECT_DOUBLE_EQ(e.ecef->ecef_x, 2846000.1);
  EXPECT_DOUBLE_EQ(e.ecef->ecef_y, 2200000.2);
  EXPECT_DOUBLE_EQ(e.ecef->ecef_z, 5250000.3);
  EXPECT_DOUBLE_EQ(e.std_n, 0.01);
  EXPECT_DOUBLE_EQ(e.std_e, 0.02);
  EXPECT_DOUBLE_EQ(e.std_d, 0.03);
  EXPECT_EQ(e.filename, "DJI_0012.JPG");
  EXPECT_EQ(e.satellites, 21u);
  EXPECT_FALSE(e.antenna_offset.has_value());
  EXPECT_EQ(file->events[1].satellites, std::nullopt);
  EXPECT_EQ(file->events[2].satellites, std::nullopt);
  EXPECT_EQ(file->events[2].filename, "DJI_0014.JPG");
  EXPECT_EQ(file->model, DjiModel::Matrice300Rtk);
  EXPECT_EQ(file->camera_model_name, "ZENMUSE P1");
}

TEST(MrkErrors, FirstBadDataLineEndsTheParse) {
  const std::string good_columns = kColumnLine;
  // Builds a 13-column line with one column swapped, each column followed by a space.
  auto column_with = [&](std::size_t column, const std::string& value) {
    std::vector<std::string> columns = {"12", "2245", "345600.25", "55.75", "37.61", "180.5", "1", "2", "3",
                                        "0.01", "0.02", "0.03", "a.jpg"};
    columns[column] = value;
    std::string line;
    for (const auto& c : columns) line += c + " ";
    return line;
  };
  struct Case {
    std::string text;
    MrkError error;
  };
  // Everything from empty text and headers plus a title, through short lines and each failing DJI
  // field, to layout mix-ups and bad column values, must report the exact line and message. " -1 "
  // is quoted as trimmed, and "38.4,Ellh,x" fails because the text after its last comma is x.
  // After a DJI line, kColumnLine has no tab and splits into one field. After a column line,
  // kDjiLine1 splits on whitespace into 13 tokens and fails at its ToW, which sits in the week
  // column.
  const std::vector<Case> cases = {
      {"", MrkError::empty()},
      {"\r\n\n   \t\n", MrkError::empty()},
      {"# Camera Model Name: FC6310\n#no colon\nIndex\tToW\tWeek\n", MrkError::empty()},
      {dji_with(99, "", 7), MrkError::at_line(1, "expected at least 8 tab-separated fields, got 7")},
      {dji_with(99, "", 8), MrkError::at_line(1, "missing height")},
      {dji_with(0, " -1 "), MrkError::at_line(1, "invalid index: '-1'")},
      {dji_with(0, "4294967296"), MrkError::at_line(1, "invalid index: '4294967296'")},
      {dji_with(1, "12:30"), MrkError::at_line(1, "invalid ToW: '12:30'")},
      {dji_with(1, "nan"), MrkError::at_line(1, "invalid ToW: 'nan'")},
      {dji_with(2, " [22x5] "), MrkError::at_line(1, "invalid GPS week: '[22x5]'")},
      {dji_with(2, "[]"), MrkError::at_line(1, "invalid GPS week: '[]'")},
      {dji_with(6, "43.6,lat"), MrkError::at_line(1, "missing latitude")},
      {dji_with(7, ""), MrkError::at_line(1, "missing longitude")},
      {dji_with(8, "38.4,Ellh,x"), MrkError::at_line(1, "missing height")},
      // Several faults: the first in field order is reported.
      {dji_with(1, "x") + "\n", MrkError::at_line(1, "invalid ToW: 'x'")},
      {kDjiLine1 + "\n" + kDjiLine2 + "\n" + dji_with(6, "", 11), MrkError::at_line(3, "missing latitude")},
      // The first data line fixes the layout for the whole file.
      {kDjiLine1 + "\n" + kColumnLine + "\n", MrkError::at_line(2, "expected at least 8 tab-separated fields, got 1")},
      {kColumnLine + "\n" + kDjiLine1 + "\n", MrkError::at_line(2, "invalid gps_week at field 1")},
      {kColumnLine + "\n1\t2\t[3]\t4,Lat\n", MrkError::at_line(2, "expected at least 13 fields, got 4")},
      {"1 2 3 4 5 6 7 8 9 10 11 12", MrkError::at_line(1, "expected at least 13 fields, got 12")},
      {column_with(0, "+"), MrkError::at_line(1, "invalid index at field 0")},
      {column_with(1, "-2245"), MrkError::at_line(1, "invalid gps_week at field 1")},
      {column_with(2, "345600,25"), MrkError::at_line(1, "invalid gps_tow at field 2")},
      {column_with(3, "N55"), MrkError::at_line(1, "invalid latitude at field 3")},
      {column_with(5, "0x10"), MrkError::at_line(1, "invalid height at field 5")},
      {column_with(8, "inf"), MrkError::at_line(1, "invalid ecef_z at field 8")},
      {column_with(11, "-"), MrkError::at_line(1, "invalid std_d at field 11")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto file = parse_mrk_core(c.text);
    // ASSERT stops at a case that unexpectedly parses, before error() is called on a value.
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error(), c.error);
  }
}

TEST(MrkErrors, LineNumbersCountEveryPhysicalLine) {
  // Header, blank and title lines count; CR LF and a missing final line feed change nothing.
  const std::string lines = "# Firmware Version: 10.01.05.29\n\n   \n# Lever arm: X=1 Y=2 Z=3\n"
                            "Index\tToW\n#\n\n\t\n# Datum only\n";
  for (const std::string& ending : {std::string("\n"), std::string("\r\n")}) {
    std::string text = lines + dji_with(2, "[22x5]");
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? ending : std::string(1, c);
    for (const std::string& tail : {std::string(), ending}) {
      auto file = parse_mrk_core(crlf + tail);
      ASSERT_FALSE(file.has_value());
      EXPECT_EQ(file.error(), MrkError::at_line(10, "invalid GPS week: '[22x5]'"));
      EXPECT_EQ(fmt_mrk_error(file.error()), "Failed to parse line 10: invalid GPS week: '[22x5]'");
    }
  }
}

TEST(MrkHeader, KeysValuesAndModel) {
  // The first camera line has doubled '#', spaces around the key and a lower-case value. "FIRMWARE
  // VERSION" and "#File Version" read because keys are lower-cased, and header lines after the
  // data line still apply.
  const std::string text =
      "  ## Camera Model Name :  zenmuse p1  \n"
      "# FIRMWARE VERSION: 01.02:03\n"
      "#File Version: 1.0\n" +
      kDjiLine1 +
      "\n# GPS Datum: WGS84\n"
      "# Camera Model Name: Phantom FC6310R\n"
      "# unknown key: 5\n";
  auto file = parse_mrk_core(text);
  ASSERT_TRUE(file.has_value()) << fmt_mrk_error(file.error());
  EXPECT_EQ(file->camera_model_name, "Phantom FC6310R");  // the later line wins; case is kept
  EXPECT_EQ(file->model, DjiModel::Phantom4Rtk);
  // Only the first colon splits key from value.
  EXPECT_EQ(file->firmware_version, "01.02:03");
  EXPECT_EQ(file->file_version, "1.0");
  EXPECT_EQ(file->gps_datum, "WGS84");
  EXPECT_FALSE(file->lever_arm.has_value());
}

TEST(MrkHeader, LeverArmNeedsAllThreeAxesOfTheLastLine) {
  struct Case {
    std::vector<std::string> headers;
    std::optional<std::array<double, 3>> arm;
  };
  // Axis order and junk tokens do not matter, and lower-case x fails. A later partial line clears
  // an earlier complete one, while "(mm)" still matches the key prefix. A repeated axis keeps its
  // last value, which must read, and comma-joined axes form one token and fail.
  const std::vector<Case> cases = {
      {{"# Lever Arm: X=0.1 Y=-0.2 Z=0.3"}, std::array{0.1, -0.2, 0.3}},
      {{"# lever arm (m): Z=3 junk Y=2 X=1"}, std::array{1.0, 2.0, 3.0}},
      {{"# Lever Arm: x=0.1 Y=-0.2 Z=0.3"}, std::nullopt},
      {{"# Lever Arm: X=0.1 Y=-0.2 Z=0.3", "# Lever Arm: X=1"}, std::nullopt},
      {{"# Lever Arm: X=0.1 Y=-0.2 Z=0.3", "# Lever Arm (mm): X=1 Y=2 Z=3"}, std::array{1.0, 2.0, 3.0}},
      {{"# Lever Arm: X=5 X=1 Y=2 Z=3"}, std::array{1.0, 2.0, 3.0}},
      {{"# Lever Arm: X=1 X=a Y=2 Z=3"}, std::nullopt},
      {{"# Lever Arm: X=1,Y=2,Z=3"}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string text;
    for (const auto& h : c.headers) text += h + "\n";
    SCOPED_TRACE(text);
    // kDjiLine1 gives the file a data line, so it is not rejected as empty.
    auto file = parse_mrk_core(text + kDjiLine1);
    ASSERT_TRUE(file.has_value());
    ASSERT_EQ(file->lever_arm.has_value(), c.arm.has_value());
    if (c.arm) {
      EXPECT_DOUBLE_EQ(file->lever_arm->x, (*c.arm)[0]);
      EXPECT_DOUBLE_EQ(file->lever_arm->y, (*c.arm)[1]);
      EXPECT_DOUBLE_EQ(file->lever_arm->z, (*c.arm)[2]);
    }
  }
}

TEST(MrkModel, CameraNamesSelectModelsInOrder) {
  // The rows check null and empty names, case folding, codes inside longer names, table order when
  // two codes appear, exact spacing, non-ASCII folding, and a name with no known code.
  const std::vector<std::pair<std::optional<std::string>, DjiModel>> cases = {
      {std::nullopt, DjiModel::OtherModel},
      {"", DjiModel::OtherModel},
      {"fc6310r", DjiModel::Phantom4Rtk},
      {"ZENMUSE P1", DjiModel::Matrice300Rtk},
      {"Zenmuse H20T", DjiModel::Matrice300Rtk},
      {"ZENMUSE H30T", DjiModel::Matrice400},
      {"M4E FC9100", DjiModel::Matrice4},
      {"FC8382", DjiModel::Mavic3Enterprise},
      {"FC8482", DjiModel::Mavic3Multispectral},
      {"Zenmuse L2", DjiModel::ZenmuseL2},
      {"ZENMUSE L3", DjiModel::ZenmuseL3},
      {"ZENMUSE P1 FC6310", DjiModel::Phantom4Rtk},  // the first hit in the fixed order decides
      {"ZENMUSE  P1", DjiModel::OtherModel},
      {"zenmu\xC5\xBF" "e p1", DjiModel::Matrice300Rtk},  // long s upper-cases to S
      {"\xEF\xAC\x80" "c6310", DjiModel::Phantom4Rtk},    // the ligature ff upper-cases to FF
      {"Mavic 3", DjiModel::OtherModel},
  };
  for (const auto& [name, model] : cases) EXPECT_EQ(model_from_camera_name(name), model) << name.value_or("(none)");

  const std::vector<std::pair<DjiModel, std::string>> names = {
      {DjiModel::Phantom4Rtk, "Phantom 4 RTK"},          {DjiModel::Matrice300Rtk, "Matrice 300 RTK"},
      {DjiModel::Matrice350Rtk, "Matrice 350 RTK"},      {DjiModel::Matrice400, "Matrice 400"},
      {DjiModel::Matrice4, "Matrice 4"},                 {DjiModel::Mavic3Enterprise, "Mavic 3 Enterprise"},
      {DjiModel::Mavic3Multispectral, "Mavic 3 Multispectral"}, {DjiModel::ZenmuseL2, "Zenmuse L2"},
      {DjiModel::ZenmuseL3, "Zenmuse L3"},               {DjiModel::OtherModel, "Unknown DJI Model"},
  };
  // Every enumerator, OtherModel included, has its display name checked.
  for (const auto& [model, name] : names) EXPECT_EQ(model_display_name(model), name);
}

TEST(MrkSuffixedNumbers, SuffixAfterTheLastCommaOrABareNumber) {
  // The rows cover trimming on both sides, a case-sensitive suffix, only the last comma counting,
  // a suffix with no number, and a wrong suffix leaving the whole field to fail.
  const std::vector<std::tuple<std::string, std::string, std::optional<double>>> cases = {
      {"    -12,N", "N", -12.0}, {"14", "N", 14.0},      {" 7 , N ", "N", 7.0},   {"14,n", "N", std::nullopt},
      {"1,5,N", "N", std::nullopt}, {",N", "N", std::nullopt}, {"43.5,Lat", "Lat", 43.5}, {"43.5,Lon", "Lat", std::nullopt},
  };
  for (const auto& [field, suffix, value] : cases) EXPECT_EQ(parse_suffixed_field(field, suffix), value) << field;
  EXPECT_EQ(parse_suffixed_count("50,Q"), 50u);
  // A leading plus reads for counts, but a decimal count does not.
  EXPECT_EQ(parse_suffixed_count("+50"), 50u);
  EXPECT_EQ(parse_suffixed_count("5.0,Q"), std::nullopt);
}

TEST(MrkFileRead, ReadsTextFilesOnly) {
  TempFolder folder;
  // The path folder.write returns is read back through parse_mrk_file, so this covers the disk
  // path end to end.
  auto file = parse_mrk_file(folder.write("Timestamp.MRK", kDjiLine1 + "\r\n" + kDjiLine2 + "\r\n"));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->events.size(), 2u);

  // The single high byte in the header is not valid UTF-8, so reading fails before any parsing.
  auto latin1 = parse_mrk_file(folder.write("latin1.MRK", "# Camera Model Name: caf\xE9\n" + kDjiLine1));
  ASSERT_FALSE(latin1.has_value());
  EXPECT_EQ(fmt_mrk_error(latin1.error()), "Failed to read MRK file: stream did not contain valid UTF-8");
  auto missing = parse_mrk_file(folder.path() / "none.MRK");
  ASSERT_FALSE(missing.has_value());
  // The OS error text is passed through as the Read message.
  EXPECT_EQ(missing.error(), MrkError::read("No such file or directory (os error 2)"));
  EXPECT_EQ(fmt_mrk_error(MrkError::empty()), "Empty MRK file");
}

TEST(MrkText, KeepsOnlyTheEvents) {
  // Header values are parsed and then dropped; only the events come back. The last line has no
  // final line ending.
  auto events = parse_mrk_text("# Camera Model Name: FC6310\n" + kDjiLine1 + "\n" + kDjiLine2);
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[1].index, 2u);
  // A lone line feed holds no data line, so the Empty error passes through the wrapper.
  EXPECT_EQ(parse_mrk_text("\n").error(), MrkError::empty());
}

}  // namespace
}  // namespace kestrivon::parsers
