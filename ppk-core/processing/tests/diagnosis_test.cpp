/*
 * Tests the RTKLIB failure diagnosis in three parts: turning trace text into failure kinds,
 * building the Russian explanation from those kinds, and writing a log of the inputs and the
 * trace. The fixture saves LOCALAPPDATA and TMPDIR and restores them afterwards, so each test can
 * point the log folder at its own temporary directory. Its diagnose() helper calls the log writer
 * with fixed inputs whose navigation paths need escaping. When no owner-only log folder can be
 * used or created, the diagnosis gives the trace file itself as its log path.
 */
#include <kestrivon/processing/diagnosis.hpp>
#include <kestrivon/parsers/test_support/temp_files.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace kestrivon::processing {
namespace {

namespace fs = std::filesystem;
using K = RtklibFailureKind;

// Each expected vector follows a fixed order, not the order of lines in the trace: the first case
// lists the ephemeris kind before the positioning error, though the trace has them the other way
// round. Matching is case-sensitive. Text with no known message, including empty text, yields
// Unknown alone.
TEST(RtklibDiagnosis, TraceMessagesSelectCausesInOrder) {
  struct Case {
    std::string_view trace;
    std::vector<K> kinds;
  } cases[] = {
      {"3 rtk positioning error\n2 no broadcast ephemeris: G05\n", {K::NoEphemeris, K::RtkPositioningError}},
      {"no matching obs data\nno matching base obs data\n", {K::NoMatchingBaseObs}},
      {"no matching base obs data", {K::NoMatchingBaseObs}},
      {"initial base station position error", {K::BasePositionError}},
      {"No obs data", {K::Unknown}},  // case matters
      {"no obs data", {K::NoObsData}},
      {"", {K::Unknown}},
      {"all fine", {K::Unknown}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_rtklib_trace(c.trace), c.kinds) << c.trace;
}

TEST(RtklibDiagnosis, MessageLayout) {
  const std::vector<K> two = {K::NoEphemeris, K::RtkPositioningError};
  // The first kind gives the heading and the advice. Each later kind adds a dash line under the
  // related-problems heading, and the log path closes the text.
  EXPECT_EQ(explain_rtklib_failure(two, "/logs/rtklib_1.log"),
            "Не найдены эфемериды спутников\n\nНавигационный файл не содержит эфемерид на время полёта. Чаще всего это "
            "значит, что NAV-файл записан за другие сутки. Загрузите навигационный файл за день полёта.\n\n"
            "Сопутствующие проблемы:\n— Ошибка RTK-позиционирования\n\nПодробный технический лог: /logs/rtklib_1.log");
  const std::vector<K> unknown = {K::Unknown};
  EXPECT_EQ(explain_rtklib_failure(unknown, "L"),
            "Обработка не дала результатов\n\nRTKLIB не смогла обработать данные. Проверьте совместимость входных "
            "файлов — они должны относиться к одному полёту.\n\nПодробный технический лог: L");
  const std::vector<K> three = {K::BasePositionError, K::NoMatchingBaseObs, K::NoObsData};
  EXPECT_EQ(explain_rtklib_failure(three, "L"),
            "Не определена позиция базовой станции\n\nRTKLIB не смогла вычислить координаты базы. Обычно это следствие "
            "отсутствия эфемерид или несовпадения периодов записи базы и ровера.\n\nСопутствующие проблемы:\n— Нет "
            "совпадающих наблюдений базы\n— Нет данных наблюдений\n\nПодробный технический лог: L");
  // With no kinds there is no heading or advice, only the separator and the log line.
  EXPECT_EQ(explain_rtklib_failure({}, "L"), "\n\nПодробный технический лог: L");
  const std::vector<K> positioning = {K::RtkPositioningError};
  // Only a fragment of the positioning advice is checked, not the whole text.
  EXPECT_NE(explain_rtklib_failure(positioning, "L").find("до 10° или переключить фильтр на Forward."), std::string::npos);
}

class RtklibFailureLog : public testing::Test {
 protected:
  void SetUp() override {
    keep("LOCALAPPDATA");
    keep("TMPDIR");
    trace_ = root_ / "solution.trace";
  }
  // Restores each saved variable, or unsets it when it was absent at SetUp, so a test's setenv
  // calls do not leak into later tests.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  void keep(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    // An absent variable is stored as nullopt, which keeps it distinct from one set to an empty
    // string.
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  static std::string read(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  RtklibDiagnosis diagnose(int result = -1, std::string_view message = "postpos reported an error") {
    // The paths hold a backslash, double quotes and a tab, so the log's nav line shows its
    // escaping. The input count passed is 2 + 3 = 5.
    const std::vector<std::string> nav = {"C:\\data\\a.nav", "b\"q\".nav", "tab\there"};
    return diagnose_rtklib_failure(trace_, result, "/flight/rover.obs", "/flight/base.obs", nav, 2 + nav.size(), message);
  }

  const parsers::test_support::TempFolder folder_;
  const fs::path root_ = folder_.path();
  fs::path trace_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(RtklibFailureLog, WritesTheLogByteForByte) {
  // With LOCALAPPDATA set, the log goes under that folder in "Kestrivon PPK/logs".
  setenv("LOCALAPPDATA", root_.c_str(), 1);
  std::ofstream(trace_, std::ios::binary) << "1 no broadcast ephemeris\n2 rtk positioning error";
  const auto before = std::chrono::system_clock::now();
  const RtklibDiagnosis diagnosis = diagnose();
  const auto after = std::chrono::system_clock::now();

  EXPECT_EQ(diagnosis.kinds, (std::vector<K>{K::NoEphemeris, K::RtkPositioningError}));
  const fs::path log = diagnosis.log_path;
  EXPECT_EQ(log.parent_path(), root_ / "Kestrivon PPK" / "logs");
  const std::string name = log.filename().string();
  ASSERT_TRUE(name.starts_with("rtklib_") && name.ends_with(".log")) << name;
  // The name is "rtklib_" (7 characters), then the seconds, then ".log" (4 characters), so the
  // number starts at offset 7 and runs for size − 11 characters.
  const long seconds = std::stol(name.substr(7, name.size() - 11));
  // The seconds in the name must fall between the clocks read before and after the call.
  EXPECT_GE(seconds, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_LE(seconds, std::chrono::duration_cast<std::chrono::seconds>(after.time_since_epoch()).count());
  // The log lists the message, the status code, each input, the input count and the kinds, then a
  // blank line, the trace heading and the trace copied unchanged.
  EXPECT_EQ(read(log),
            "postpos reported an error\n"
            "postpos returned -1\n"
            "rover: /flight/rover.obs\n"
            "base:  /flight/base.obs\n"
            "nav:   [\"C:\\\\data\\\\a.nav\", \"b\\\"q\\\".nav\", \"tab\\there\"]\n"
            "inputs: 5\n"
            "diagnostics: [NoEphemeris, RtkPositioningError]\n"
            "\n"
            "=== RTKLIB TRACE ===\n"
            "1 no broadcast ephemeris\n2 rtk positioning error");
}

TEST_F(RtklibFailureLog, EmptySolutionAndUnreadableTrace) {
  setenv("LOCALAPPDATA", root_.c_str(), 1);
  std::ofstream(trace_, std::ios::binary) << "no obs data \xFF\n";  // not UTF-8: counts as empty
  // Status 0 with no epochs is still written as a failure.
  const RtklibDiagnosis diagnosis = diagnose(0, "postpos succeeded but produced no solution epochs");
  EXPECT_EQ(diagnosis.kinds, std::vector<K>{K::Unknown});
  const std::string log = read(diagnosis.log_path);
  EXPECT_TRUE(log.starts_with("postpos succeeded but produced no solution epochs\npostpos returned 0\n")) << log;
  // The undecodable trace leaves nothing after the trace heading.
  EXPECT_TRUE(log.ends_with("diagnostics: [Unknown]\n\n=== RTKLIB TRACE ===\n")) << log;

  // A missing trace also classifies as Unknown.
  fs::remove(trace_);
  EXPECT_EQ(diagnose().kinds, std::vector<K>{K::Unknown});
}

TEST_F(RtklibFailureLog, FallsBackToAnOwnerOnlyFolderInTheTemporaryFolder) {
  unsetenv("LOCALAPPDATA");
  setenv("TMPDIR", root_.c_str(), 1);
  std::ofstream(trace_) << "no obs data";
  const RtklibDiagnosis diagnosis = diagnose();
  EXPECT_EQ(fs::path(diagnosis.log_path).parent_path(), root_ / "kestrivon-ppk-logs");
  EXPECT_TRUE(fs::exists(diagnosis.log_path));
  struct stat info {};
  // lstat reports the folder itself rather than what a link points to, and the mode must grant
  // access to the owner alone.
  ASSERT_EQ(::lstat((root_ / "kestrivon-ppk-logs").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  setenv("LOCALAPPDATA", "\xFF", 1);  // not valid Unicode: the temporary folder again
  EXPECT_EQ(fs::path(diagnose().log_path).parent_path(), root_ / "kestrivon-ppk-logs");
}

TEST_F(RtklibFailureLog, RefusesAFolderThatIsALinkOrSomeoneElses) {
  unsetenv("LOCALAPPDATA");
  setenv("TMPDIR", root_.c_str(), 1);
  std::ofstream(trace_) << "no obs data";
  fs::create_directories(root_ / "elsewhere");
  // A link standing where the logs folder goes is refused: the log path falls back to the trace,
  // and nothing is written into the link's target.
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "kestrivon-ppk-logs");
  EXPECT_EQ(diagnose().log_path, trace_.string());
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));

  // Handing the folder to another owner needs root privileges, so this half runs only as root.
  if (::geteuid() == 0) {
    fs::remove(root_ / "kestrivon-ppk-logs");
    fs::create_directory(root_ / "kestrivon-ppk-logs");
    ASSERT_EQ(::chown((root_ / "kestrivon-ppk-logs").c_str(), 65534, 65534), 0);
    EXPECT_EQ(diagnose().log_path, trace_.string());
  }
}

TEST_F(RtklibFailureLog, UnwritableLogPointsAtTheTrace) {
  std::ofstream(root_ / "file") << "x";
  setenv("LOCALAPPDATA", (root_ / "file").c_str(), 1);  // the logs folder cannot be created under a file
  std::ofstream(trace_) << "rtk positioning error";
  // Classification still works when no log can be written.
  const RtklibDiagnosis diagnosis = diagnose();
  EXPECT_EQ(diagnosis.log_path, trace_.string());
  EXPECT_EQ(diagnosis.kinds, std::vector<K>{K::RtkPositioningError});
}

}  // namespace
}  // namespace kestrivon::processing
