/*
 * Tests the CSV export of camera positions. fixed_decimals writes a number with a set count of
 * decimals, encode_cp1251 turns UTF-8 text into single bytes of code page 1251, and positions_csv
 * builds the whole file with CRLF line ends. export_positions_csv writes that file to a path and
 * answers with a message or an error text. The file tests show that it replaces the target only
 * once the new content is complete, refuses devices and FIFOs, follows symbolic links and keeps
 * the target's permissions. read_export_request reads the same request from JSON, either as an
 * object or as a two-element array.
 */
#include <kestrivon/processing/csv_export.hpp>
#include <kestrivon/parsers/test_support/temp_files.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/resource.h>

namespace kestrivon::processing {
namespace {

namespace fs = std::filesystem;

// Builds an entry with 1 as its first field, quality "Fix" and the optional fields empty, so a
// file made only from these entries has no Yaw, Pitch or Roll columns unless a test sets one.
CameraPosEntry position(std::string filename, double lat, double lon, double height, double std_n, double std_e,
                        double std_d) {
  return {1, std::move(filename), lat, lon, height, std_n, std_e, std_d, "Fix", std::nullopt, std::nullopt, std::nullopt};
}

// Reads the whole file as raw bytes, so CRLF line ends and single-byte text are compared
// unchanged.
std::string read(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// Rounding goes by the double's exact binary value, not its decimal spelling, and exact ties go to
// the even digit; large values print all their integer digits.
TEST(CsvExport, FixedDecimalsFromTheExactValue) {
  struct Case {
    double value;
    int decimals;
    std::string_view text;
  } cases[] = {
      {55.75, 14, "55.75000000000000"},
      {150.0, 4, "150.0000"},
      {12.34, 1, "12.3"},
      {0.0125, 3, "0.013"},   // its double lies just above the tie
      {0.25, 1, "0.2"},       // an exact tie goes to the even digit
      {0.35, 1, "0.3"},       // its double lies below 0.35
      {-0.0001, 3, "-0.000"}, // the sign stays
      {-37.5, 1, "-37.5"},
      {1e20, 1, "100000000000000000000.0"},
      {0.1, 14, "0.10000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed_decimals(c.value, c.decimals), c.text) << c.value;
}

// ASCII passes unchanged and mapped Cyrillic letters become one byte each; every character without
// a mapping becomes a single '?', whatever its UTF-8 length.
TEST(CsvExport, Cp1251) {
  struct Case {
    std::string_view text, bytes;
  } cases[] = {
      {"IMG_0001.JPG;\t", "IMG_0001.JPG;\t"},
      {"АБВ абв Яя", "\xC0\xC1\xC2 \xE0\xE1\xE2 \xDF\xFF"},
      {"Ёж ёж", "\xA8\xE6 \xB8\xE6"},
      {"№5 «x» 10° a\xC2\xA0" "b", "?5 ?x? 10? a?b"},  // characters the code page has but we don't map
      {"café Ґ Ї", "caf? ? ?"},
      {"\xF0\x9F\x93\xB7", "?"},  // one character, one byte
  };
  for (const auto& c : cases) EXPECT_EQ(encode_cp1251(c.text), c.bytes) << c.text;
}

TEST(CsvExport, LinesAndColumns) {
  // Horizontal accuracy comes from the north and east deviations: sqrt(0.003² + 0.004²) = 0.005.
  // Vertical accuracy is std_d, with 0.0125 rounded to 0.013 by the rule tested above. Latitude
  // and longitude take 14 decimals, height 4 and accuracies 3.
  const std::vector<CameraPosEntry> plain = {position("IMG_0001.JPG", 55.75, 37.6, 150.0, 0.003, 0.004, 0.0125)};
  // The header starts with an empty first column and is the only part that needs encoding; the
  // data row is plain ASCII.
  EXPECT_EQ(positions_csv(plain), encode_cp1251(";Широта;Долгота;Высота;Горизонтальная точность;Вертикальная точность") +
                                      "\r\nIMG_0001.JPG;55.75000000000000;37.60000000000000;150.0000;0.005;0.013\r\n");

  std::vector<CameraPosEntry> mixed = {position("a", 1, 2, 3, 0, 0, 0), position("b", -1, -2, -3, 0, 0, 0.1)};
  // A single set pitch adds Yaw, Pitch and Roll columns to every row; the unset values stay empty,
  // and the set one is written with one decimal, so 12.34 gives 12.3.
  mixed[1].pitch = 12.34;
  EXPECT_EQ(positions_csv(mixed),
            encode_cp1251(";Широта;Долгота;Высота;Yaw;Pitch;Roll;Горизонтальная точность;Вертикальная точность") +
                "\r\na;1.00000000000000;2.00000000000000;3.0000;;;;0.000;0.000\r\n"
                "b;-1.00000000000000;-2.00000000000000;-3.0000;;12.3;;0.000;0.100\r\n");
}

// temp_ is declared before folder_, so the folder exists when its path is copied; swapping the two
// would read an unconstructed member.
class CsvExportFile : public testing::Test {
 protected:
  const parsers::test_support::TempFolder temp_;
  const fs::path folder_ = temp_.path();
};

TEST_F(CsvExportFile, WritesAndAnswersWithTheCount) {
  const fs::path path = folder_ / "позиции.csv";
  // The old content is longer than nothing here, so the check below shows that none of it survives
  // past the new end.
  std::ofstream(path) << "an older, longer content that must disappear entirely\n";
  std::vector<CameraPosEntry> positions(250, position("Снимок №1 é.JPG", 55.75, 37.6, 150.0, 0.003, 0.004, 0.0125));
  // An entry marked "None" is still exported and counted, so the answer reports all 250.
  positions[1].fix_quality = "None";
  auto answer = export_positions_csv({path.string(), positions});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, "Экспортировано 250 позиций в " + path.string());
  const std::string bytes = read(path);
  EXPECT_EQ(bytes, positions_csv(positions));
  // In the file name of the last row, characters outside the mapping become '?' while the Cyrillic
  // letters become single bytes.
  const std::string line = "\xD1\xED\xE8\xEC\xEE\xEA ?1 ?.JPG;55.75000000000000;37.60000000000000;150.0000;0.005;0.013\r\n";
  EXPECT_TRUE(bytes.ends_with(line));
}

TEST_F(CsvExportFile, Failures) {
  // With no positions nothing is created; a missing parent folder is not created either, and each
  // error text carries the system's message and number.
  EXPECT_EQ(export_positions_csv({(folder_ / "x.csv").string(), {}}).error(), "Нет позиций для экспорта.");
  EXPECT_FALSE(fs::exists(folder_ / "x.csv"));
  const std::vector<CameraPosEntry> one = {position("a", 1, 2, 3, 0, 0, 0)};
  EXPECT_EQ(export_positions_csv({(folder_ / "missing" / "x.csv").string(), one}).error(),
            "Не удалось создать файл: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(folder_ / "missing"));
  EXPECT_EQ(export_positions_csv({folder_.string(), one}).error(), "Не удалось создать файл: Is a directory (os error 21)");
  // A NUL inside the path is refused as an invalid argument, and no file a.csv appears, so the
  // name is not shortened at the NUL.
  const std::string cut = (folder_ / "a.csv").string() + std::string(1, '\0') + ".txt";
  EXPECT_EQ(export_positions_csv({cut, one}).error(), "Не удалось создать файл: Invalid argument (os error 22)");
  EXPECT_FALSE(fs::exists(folder_ / "a.csv"));
  // A device or a FIFO is never written into, nor replaced by a file; a FIFO is not waited for.
  if (fs::exists("/dev/full")) {
    EXPECT_EQ(export_positions_csv({"/dev/full", one}).error(),
              "Файл не является обычным файлом (это устройство): /dev/full");
  }
  const fs::path fifo = temp_.fifo("pipe.csv");
  // The export runs through returns_without_waiting with the FIFO's path; the expected answer
  // names it a named pipe, and the FIFO must remain in place afterwards.
  EXPECT_EQ(parsers::test_support::returns_without_waiting([&] { return export_positions_csv({fifo.string(), one}); },
                                                           {fifo})
                .error(),
            "Файл не является обычным файлом (это именованный канал): " + fifo.string());
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// Sorted names in the folder, so the expected list compares in a fixed order and any leftover
// temporary file shows up.
std::vector<fs::path> folder_entries(const fs::path& folder) {
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path().filename());
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The old file stays whole until the new one is complete: a write that fails half-way (here the
// process's file size limit plays a full disk) leaves it as it was, and no temporary file behind.
TEST_F(CsvExportFile, AFailedWriteLeavesTheOldFileWhole) {
  const fs::path path = folder_ / "positions.csv";
  const std::string old_content = "the previous export, complete\r\n";
  std::ofstream(path) << old_content;
  const std::vector<CameraPosEntry> many(2000, position("DJI_0001.JPG", 55.75, 37.6, 150.0, 0.003, 0.004, 0.0125));

  // With SIGXFSZ ignored, a write past the size limit fails with an error instead of ending the
  // process.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Each row is 71 bytes, "DJI_0001.JPG;55.75000000000000;37.60000000000000;150.0000;0.005;0.013"
  // plus CRLF, so 2000 rows come to about 142000 bytes, far past the 4096-byte limit, and the
  // write stops partway.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto answer = export_positions_csv({path.string(), many});
  // The limit is restored before the results are checked, so the tests that follow run without it.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);

  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Ошибка записи: File too large (os error 27)");
  EXPECT_EQ(read(path), old_content);
  // Only the target remains, so the temporary file was removed after the failed write.
  EXPECT_EQ(folder_entries(folder_), std::vector<fs::path>{"positions.csv"});
}

// Any name the folder takes is a name the export can write, the longest (255 bytes) included, and one
// in Cyrillic of 250 bytes; the temporary file beside it fits too and does not stay behind.
TEST_F(CsvExportFile, TheLongestNamesAFolderTakes) {
  const std::vector<CameraPosEntry> positions(3, position("DJI_0001.JPG", 55.75, 37.6, 150.0, 0.003, 0.004, 0.0125));
  std::string cyrillic;
  while (cyrillic.size() < 246) cyrillic += "ж";
  for (const std::string& name : {std::string(240, 'a') + ".csv", std::string(251, 'b') + ".csv", cyrillic + ".csv"}) {
    SCOPED_TRACE(name.size());
    const fs::path path = folder_ / name;
    auto answer = export_positions_csv({path.string(), positions});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(read(path), positions_csv(positions));
    // After each export the folder holds only the target, so no temporary file stays behind even
    // at 255 bytes.
    EXPECT_EQ(folder_entries(folder_), std::vector<fs::path>{name});
    fs::remove(path);
  }
}

// A link chosen as the target: the file it points to gets the new content and the link stays a
// link; the replaced file keeps its permissions.
TEST_F(CsvExportFile, ALinkTargetReplacesTheFileItPointsTo) {
  // The link's target path is relative, so it resolves from the link's folder to
  // real/positions.csv.
  fs::create_directory(folder_ / "real");
  const fs::path real = folder_ / "real" / "positions.csv";
  std::ofstream(real) << "old\n";
  // Owner read-write and group read; the check below expects exactly these on the replaced file.
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const fs::path link = folder_ / "link.csv";
  fs::create_symlink(fs::path("real") / "positions.csv", link);
  const std::vector<CameraPosEntry> one = {position("a", 1, 2, 3, 0, 0, 0)};

  ASSERT_TRUE(export_positions_csv({link.string(), one}).has_value());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read(real), positions_csv(one));
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // No temporary file stays in the folder of the link's target, where the new content is written.
  EXPECT_EQ(folder_entries(folder_ / "real"), std::vector<fs::path>{"positions.csv"});

  // A link to a file that does not exist yet creates it where the link points.
  const fs::path dangling = folder_ / "new-link.csv";
  fs::create_symlink(fs::path("real") / "new.csv", dangling);
  // The link's target does not exist yet; the export creates real/new.csv and leaves the link
  // itself in place.
  ASSERT_TRUE(export_positions_csv({dangling.string(), one}).has_value());
  EXPECT_EQ(read(folder_ / "real" / "new.csv"), positions_csv(one));
  EXPECT_TRUE(fs::is_symlink(dangling));
}

TEST(ExportRequestReader, Forms) {
  // The object form ignores an unknown field and takes fields in any order; a 9-element position
  // row is accepted here, while the error below for a 2-element row names 12 elements.
  const auto object = read_export_request(*json::parse(
      R"({"positions": [[1, "a", 1, 2, 3, 0.1, 0.2, 0.3, "Fix"]], "extra": true, "path": "/tmp/out.csv"})"));
  ASSERT_TRUE(object.has_value()) << object.error();
  EXPECT_EQ(object->path, "/tmp/out.csv");
  ASSERT_EQ(object->positions.size(), 1u);
  EXPECT_EQ(object->positions[0].std_d, 0.3);
  // The array form is [path, positions], and an empty positions array reads here even though
  // export_positions_csv refuses empty positions.
  EXPECT_TRUE(read_export_request(*json::parse(R"(["/tmp/out.csv", []])"))->positions.empty());

  struct Case {
    std::string_view json, error;
  } cases[] = {
      {R"({"path": "a"})", "missing field `positions`"},
      {R"({"path": "a", "positions": [], "path": "b"})", "duplicate field `path`"},
      {R"(["a"])", "invalid length 1, expected struct ExportRequest with 2 elements"},
      {R"(["a", [], 3])", "invalid length 3, expected fewer elements in array"},
      {R"({"path": 5, "positions": []})", "invalid type: integer `5`, expected a string"},
      {R"({"path": "a", "positions": {}})", "invalid type: map, expected a sequence"},
      {R"({"path": "a", "positions": [[1, "a"]]})", "invalid length 2, expected struct CameraPosEntry with 12 elements"},
      {R"(null)", "invalid type: null, expected struct ExportRequest"},
  };
  // Each malformed request gives a fixed error text naming the field, type or length that is
  // wrong.
  for (const auto& c : cases) {
    auto read = read_export_request(*json::parse(c.json));
    ASSERT_FALSE(read.has_value()) << c.json;
    EXPECT_EQ(read.error(), c.error);
  }
}

}  // namespace
}  // namespace kestrivon::processing
