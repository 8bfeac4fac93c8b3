/*
 * Tests the processing commands that the front end calls. read_export_request turns the request
 * JSON into an export request and accepts each position either as an object or as a positional
 * array. export_csv writes the file byte for byte and answers with a summary text. The failures of
 * both steps are compared as the exact texts shown to the user.
 */
#include "processing.hpp"

#include <kestrivon/parsers/test_support/temp_files.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kestrivon::commands {
namespace {

namespace fs = std::filesystem;

// Opened in binary mode so the file's "\r\n" line ends reach the comparison unchanged.
std::string read_bytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// The request as the front end sends it: the positions a run answered, one with an attitude value.
TEST(ExportCsvCommand, WritesTheFileTheRequestDescribes) {
  const parsers::test_support::TempFolder folder;
  // The path has Cyrillic letters and a space; the answer text must repeat it as given.
  const fs::path path = folder.path() / "Полёт 1.csv";
  // The second position is an array whose fields follow the object's key order: index, filename,
  // latitude, longitude, height, std_n, std_e, std_d, fix_quality, yaw, pitch, roll.
  const std::string request_text = R"({"path": ")" + path.string() + R"(", "positions": [
      {"index": 1, "filename": "DJI_0001.JPG", "latitude": 55.75, "longitude": 37.6, "height": 150,
       "std_n": 0.003, "std_e": 0.004, "std_d": 0.0125, "fix_quality": "Fix", "yaw": null, "pitch": null, "roll": null},
      [2, "Снимок №2", -33.865143, 151.2099, -0.0001, 0.01, 0, 0.25, "Float", 0.25, null, -0.35]]})";
  const auto value = json::parse(request_text);
  ASSERT_TRUE(value.has_value());
  const auto request = read_export_request(*value);
  ASSERT_TRUE(request.has_value()) << request.error();

  const Answer answer = export_csv(*request);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->dump(), nlohmann::ordered_json("Экспортировано 2 позиций в " + path.string()).dump());
  // Horizontal accuracy is hypot(std_n, std_e) with three decimals: hypot(0.003, 0.004) = 0.005,
  // and hypot(0.01, 0) = 0.010. Vertical is std_d, so 0.0125 gives 0.013. Height has four decimals
  // and angles one, so 0.25 gives 0.2 and -0.35 gives -0.3. A null angle leaves its field empty,
  // and the "№" of the second filename is written as "?".
  EXPECT_EQ(read_bytes(path),
            // ;Широта;Долгота;Высота;Yaw;Pitch;Roll;Горизонтальная точность;Вертикальная точность
            ";\xD8\xE8\xF0\xEE\xF2\xE0;\xC4\xEE\xEB\xE3\xEE\xF2\xE0;\xC2\xFB\xF1\xEE\xF2\xE0;Yaw;Pitch;Roll;"
            "\xC3\xEE\xF0\xE8\xE7\xEE\xED\xF2\xE0\xEB\xFC\xED\xE0\xFF \xF2\xEE\xF7\xED\xEE\xF1\xF2\xFC;"
            "\xC2\xE5\xF0\xF2\xE8\xEA\xE0\xEB\xFC\xED\xE0\xFF \xF2\xEE\xF7\xED\xEE\xF1\xF2\xFC\r\n"
            "DJI_0001.JPG;55.75000000000000;37.60000000000000;150.0000;;;;0.005;0.013\r\n"
            "\xD1\xED\xE8\xEC\xEE\xEA ?2;-33.86514300000000;151.20990000000000;-0.0001;0.2;;-0.3;0.010;0.250\r\n");
}

TEST(ExportCsvCommand, FailuresAreTheUsersTexts) {
  // With no positions the text is returned whatever the path is.
  const processing::ExportRequest empty{"/tmp/never.csv", {}};
  EXPECT_EQ(export_csv(empty).error(), "Нет позиций для экспорта.");
  const auto request = read_export_request(
      *json::parse(R"(["/nonexistent-folder/out.csv", [[1, "a", 1, 2, 3, 0, 0, 0, "Fix"]]])"));
  ASSERT_TRUE(request.has_value());
  // The system's message is followed by its error number in parentheses.
  EXPECT_EQ(export_csv(*request).error(), "Не удалось создать файл: No such file or directory (os error 2)");
}

TEST(ProcessingCommandReaders, RequestErrorsAreTheReadersTexts) {
  // An object without `path` is refused with the reader's own text.
  EXPECT_EQ(read_export_request(*json::parse(R"({"positions": []})")).error(), "missing field `path`");
  // In array form a PPK request must have exactly 10 elements.
  EXPECT_EQ(read_ppk_request(*json::parse(R"([1])")).error(), "invalid length 1, expected struct PpkRequest with 10 elements");
  // In object form the fields not shown here may be left out; the four inputs alone are read
  // successfully.
  const auto request = read_ppk_request(*json::parse(R"({"rover_obs": "r", "base_obs": "b", "nav_files": ["n"], "mrk_file": "m"})"));
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->nav_files.size(), 1u);
}

}  // namespace
}  // namespace kestrivon::commands
