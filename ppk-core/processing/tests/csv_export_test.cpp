#include <kestrivon/processing/csv_export.hpp>
#include <kestrivon/parsers/test_support/temp_files.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kestrivon::processing {
namespace {

namespace fs = std::filesystem;

CameraPosEntry position(std::string filename, double lat, double lon, double height, double std_n, double std_e,
                        double std_d) {
  return {1, std::move(filename), lat, lon, height, std_n, std_e, std_d, "Fix", std::nullopt, std::nullopt, std::nullopt};
}

std::string read(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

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
  const std::vector<CameraPosEntry> plain = {position("IMG_0001.JPG", 55.75, 37.6, 150.0, 0.003, 0.004, 0.0125)};
  EXPECT_EQ(positions_csv(plain), encode_cp1251(";Широта;Долгота;Высота;Горизонтальная точность;Вертикальная точность") +
                                      "\r\nIMG_0001.JPG;55.75000000000000;37.60000000000000;150.0000;0.005;0.013\r\n");

  std::vector<CameraPosEntry> mixed = {position("a", 1, 2, 3, 0, 0, 0), position("b", -1, -2, -3, 0, 0, 0.1)};
  mixed[1].pitch = 12.34;
  EXPECT_EQ(positions_csv(mixed),
            encode_cp1251(";Широта;Долгота;Высота;Yaw;Pitch;Roll;Горизонтальная точность;Вертикальная точность") +
                "\r\na;1.00000000000000;2.00000000000000;3.0000;;;;0.000;0.000\r\n"
                "b;-1.00000000000000;-2.00000000000000;-3.0000;;12.3;;0.000;0.100\r\n");
}

class CsvExportFile : public testing::Test {
 protected:
  const parsers::test_support::TempFolder temp_;
  const fs::path folder_ = temp_.path();
};

TEST_F(CsvExportFile, WritesAndAnswersWithTheCount) {
  const fs::path path = folder_ / "позиции.csv";
  std::ofstream(path) << "an older, longer content that must disappear entirely\n";
  std::vector<CameraPosEntry> positions(250, position("Снимок №1 é.JPG", 55.75, 37.6, 150.0, 0.003, 0.004, 0.0125));
  positions[1].fix_quality = "None";
  auto answer = export_positions_csv({path.string(), positions});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, "Экспортировано 250 позиций в " + path.string());
  const std::string bytes = read(path);
  EXPECT_EQ(bytes, positions_csv(positions));
  const std::string line = "\xD1\xED\xE8\xEC\xEE\xEA ?1 ?.JPG;55.75000000000000;37.60000000000000;150.0000;0.005;0.013\r\n";
  EXPECT_TRUE(bytes.ends_with(line));
}

TEST_F(CsvExportFile, Failures) {
  EXPECT_EQ(export_positions_csv({(folder_ / "x.csv").string(), {}}).error(), "Нет позиций для экспорта.");
  EXPECT_FALSE(fs::exists(folder_ / "x.csv"));
  const std::vector<CameraPosEntry> one = {position("a", 1, 2, 3, 0, 0, 0)};
  EXPECT_EQ(export_positions_csv({(folder_ / "missing" / "x.csv").string(), one}).error(),
            "Не удалось создать файл: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(folder_ / "missing"));
  EXPECT_EQ(export_positions_csv({folder_.string(), one}).error(), "Не удалось создать файл: Is a directory (os error 21)");
  const std::string cut = (folder_ / "a.csv").string() + std::string(1, '\0') + ".txt";
  EXPECT_EQ(export_positions_csv({cut, one}).error(), "Не удалось создать файл: Invalid argument (os error 22)");
  EXPECT_FALSE(fs::exists(folder_ / "a.csv"));
  if (fs::exists("/dev/full")) {
    EXPECT_EQ(export_positions_csv({"/dev/full", one}).error(), "Ошибка записи: No space left on device (os error 28)");
  }
}

TEST(ExportRequestReader, Forms) {
  const auto object = read_export_request(*json::parse(
      R"({"positions": [[1, "a", 1, 2, 3, 0.1, 0.2, 0.3, "Fix"]], "extra": true, "path": "/tmp/out.csv"})"));
  ASSERT_TRUE(object.has_value()) << object.error();
  EXPECT_EQ(object->path, "/tmp/out.csv");
  ASSERT_EQ(object->positions.size(), 1u);
  EXPECT_EQ(object->positions[0].std_d, 0.3);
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
  for (const auto& c : cases) {
    auto read = read_export_request(*json::parse(c.json));
    ASSERT_FALSE(read.has_value()) << c.json;
    EXPECT_EQ(read.error(), c.error);
  }
}

}  // namespace
}  // namespace kestrivon::processing
