/*
 * Tests the licence-agreement commands against a fresh temporary tree per test. eula_state reports
 * the installed agreement text and whether it is accepted, eula_accept writes a JSON acceptance
 * record into the data folder, and legal_notices gathers the shipped texts. Acceptance holds only
 * while the record's hash matches the hash of the text installed now, so a changed text, a
 * malformed record or an unusable path reads as not accepted. Several cases use FIFOs, device
 * links, oversized and deeply nested records to check that the commands answer rather than block,
 * read forever or fail.
 */
#include "eula.hpp"

#include <kestrivon/app/eula.hpp>
#include <kestrivon/parsers/test_support/temp_files.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

namespace kestrivon::commands {
namespace {

using namespace std::chrono;

// The agreement SetUp installs; a record counts only if it carries the hash of exactly these
// bytes.
const std::string agreement = "Лицензионное соглашение\nТекст.\n";

// The text given in place of a shipped file that is missing or not a regular file, with the file's
// name inside the resource folder; tests compare it whole.
std::string fallback(std::string_view name) {
  return "Файл «" + std::string(name) + "» не найден в поставке. Это ошибка сборки — сообщите в поддержку.";
}

// A resource folder with the agreement and an empty application data folder, both removed afterwards.
class EulaCommands : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must live in a writable
    // buffer; its returned pointer becomes the root path.
    std::string name = (std::filesystem::temp_directory_path() / "kestrivon-eula-XXXXXX").string();
    root_ = ::mkdtemp(name.data());
    resources_ = root_ / "resources";
    // Only named, never created here, so each test starts with no data folder and eula_accept must
    // create it.
    data_ = root_ / "data" / "com.kestrivon.ppk";
    std::filesystem::create_directories(resources_);
    write(resources_ / "EULA-ru.txt", agreement);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Binary mode keeps the bytes unchanged, which the byte-for-byte record checks rely on; the
  // temporary stream is flushed and closed at the end of the statement.
  static void write(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }
  std::filesystem::path record() const { return data_ / "eula-accepted.json"; }
  // value() throws if eula_state fails, so every "not accepted" check also proves the state
  // command itself still answers.
  bool accepted() const { return eula_state(resources_, data_).value()["accepted"].get<bool>(); }

  std::filesystem::path root_, resources_, data_;
};

TEST_F(EulaCommands, StateBeforeAndAfterAcceptance) {
  auto before = eula_state(resources_, data_);
  ASSERT_TRUE(before);
  // Dumps of ordered_json are compared, so the key order accepted, text is checked too, not only
  // the values.
  EXPECT_EQ(before->dump(), nlohmann::ordered_json({{"accepted", false}, {"text", agreement}}).dump());

  auto accepted_answer = eula_accept(resources_, data_);
  ASSERT_TRUE(accepted_answer) << accepted_answer.error();
  // A successful acceptance answers JSON null.
  EXPECT_TRUE(accepted_answer->is_null());
  EXPECT_TRUE(accepted());

  // A new installation with one byte changed asks again, without touching the record.
  const std::string stored = read(record());
  // Three variants of the text: last byte dropped, a line feed added, a byte order mark in front;
  // each has another hash, so the old record no longer counts.
  for (std::string changed : {agreement.substr(0, agreement.size() - 1), agreement + "\n",
                              std::string("\xEF\xBB\xBF") + agreement}) {
    write(resources_ / "EULA-ru.txt", changed);
    EXPECT_FALSE(accepted());
  }
  // The record is byte-identical afterwards: asking for the state never rewrites it.
  EXPECT_EQ(read(record()), stored);
}

TEST_F(EulaCommands, RecordWrittenByteForByte) {
  // A time with a half-second part: the record writes milliseconds when they are nonzero, and the
  // next acceptance, on a whole second, drops the fraction entirely.
  const sys_time<nanoseconds> half_second = sys_days{2025y / June / 1} + 12h + 30min + 15s + 500ms;
  ASSERT_TRUE(eula_accept(resources_, data_, time_point_cast<system_clock::duration>(half_second)));
  // The record is two-space-indented JSON with keys in the order text_hash, accepted_at,
  // app_version, the offset written as +00:00, and no final line feed.
  EXPECT_EQ(read(record()), "{\n  \"text_hash\": \"" + app::eula_text_hash(agreement) +
                                "\",\n  \"accepted_at\": \"2025-06-01T12:30:15.500+00:00\",\n"
                                "  \"app_version\": \"0.3.0\"\n}");

  // A second acceptance overwrites the record with the new time.
  ASSERT_TRUE(eula_accept(resources_, data_, time_point_cast<system_clock::duration>(half_second + 500ms)));
  EXPECT_NE(read(record()).find("\"2025-06-01T12:30:16+00:00\""), std::string::npos);
}

// Which records count: another app version still counts, an uppercased hash does not (the
// comparison is exact), an extra key is ignored, a missing app_version is refused, a three-element
// array counts but a two-element one does not, and cut JSON, an invalid byte and an empty file are
// refused.
TEST_F(EulaCommands, RecordsWrittenByHandOrByOthers) {
  const std::string hash = app::eula_text_hash(agreement);
  std::string upper = hash;
  // The cast to unsigned char keeps std::toupper defined for bytes above 127.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string record;
    bool accepted;
  } cases[] = {
      {R"({"text_hash":")" + hash + R"(","accepted_at":"x","app_version":"0.1.0"})", true},
      {R"({"text_hash":")" + upper + R"(","accepted_at":"x","app_version":"0.3.0"})", false},
      {R"({"user":"me","text_hash":")" + hash + R"(","accepted_at":"x","app_version":"0.3.0"})", true},
      {R"({"text_hash":")" + hash + R"(","accepted_at":"x"})", false},
      {R"([")" + hash + R"(","x","y"])", true},
      {R"([")" + hash + R"(","x"])", false},
      {R"({"text_hash":")" + hash + R"(","accepted_at":"x","app_version":"0.3.0",)", false},
      {"\xFF", false},
      {"", false},
  };
  // Created here because write() does not create the parent folder of the record.
  std::filesystem::create_directories(data_);
  for (const auto& c : cases) {
    write(record(), c.record);
    EXPECT_EQ(accepted(), c.accepted) << c.record;
  }
  std::filesystem::remove(record());
  // A folder standing at the record's path is not an acceptance either.
  std::filesystem::create_directory(record());
  EXPECT_FALSE(accepted());
}

// Depth opening brackets followed by as many closing ones, e.g. depth 3 gives "[[[]]]"; parsing it
// nests once per bracket.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Records that once ended or stopped the program at every start (the page asks for the state on its
// own): none holds the command or ends the program, and none counts as an acceptance.
TEST_F(EulaCommands, HostileRecordsAreNotAcceptances) {
  const std::string hash = app::eula_text_hash(agreement);
  const std::string good = R"({"text_hash":")" + hash + R"(","accepted_at":"x","app_version":"0.3.0"})";
  std::filesystem::create_directories(data_);
  using parsers::test_support::returns_without_waiting;
  const struct {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
    bool accepted;
  } cases[] = {
      {"a good record", [&](const auto& path) { write(path, good); }, true},
      {"250,000 nested arrays", [&](const auto& path) { write(path, nested_arrays(250'000)); }, false},
      {"a good record with a deep extra key",
       [&](const auto& path) { write(path, good.substr(0, good.size() - 1) + R"(,"x":)" + nested_arrays(100'000) + "}"); },
       false},
      {"a FIFO without a writer", [&](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, false},
      {"a link to /dev/zero", [&](const auto& path) { std::filesystem::create_symlink("/dev/zero", path); }, false},
      {"a good record padded past 64 KiB",
       [&](const auto& path) { write(path, good + std::string(app::max_acceptance_bytes, ' ')); }, false},
  };
  for (const auto& c : cases) {
    // Removed before each case so every maker starts from no file at the record's path.
    std::filesystem::remove(record());
    c.make(record());
    EXPECT_EQ(returns_without_waiting([&] { return accepted(); }, {record()}), c.accepted) << c.name;
  }

  // Accepting over a FIFO or a link to a device fails at once and writes nothing into them.
  std::filesystem::remove(record());
  ASSERT_EQ(::mkfifo(record().c_str(), 0600), 0);
  // The expected text is the system message for ENXIO, which POSIX gives when a FIFO with no
  // reader is opened for writing without blocking.
  EXPECT_EQ(returns_without_waiting([&] { return eula_accept(resources_, data_); }, {record()}).error(),
            "No such device or address (os error 6)");
  std::filesystem::remove(record());
  std::filesystem::create_symlink("/dev/null", record());
  // The link leads to a device, so the regular-file check refuses it, and the text names the
  // link's path, not its target.
  EXPECT_EQ(eula_accept(resources_, data_).error(),
            "Файл не является обычным файлом (это устройство): " + record().string());
}

// A FIFO as the agreement and a link to /dev/urandom as the third-party notice both give the
// fallback text instead of being read.
TEST_F(EulaCommands, InstalledTextsThatAreNoRegularFilesGiveTheFallback) {
  std::filesystem::remove(resources_ / "EULA-ru.txt");
  ASSERT_EQ(::mkfifo((resources_ / "EULA-ru.txt").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/urandom", resources_ / "THIRD-PARTY.md");
  const auto notices =
      parsers::test_support::returns_without_waiting([&] { return legal_notices(resources_); }, {resources_ / "EULA-ru.txt"});
  ASSERT_TRUE(notices);
  EXPECT_EQ((*notices)["eula"], fallback("EULA-ru.txt"));
  EXPECT_EQ((*notices)["third_party"], fallback("THIRD-PARTY.md"));
}

// With the agreement missing, the fallback text is shown and its hash is what gets recorded;
// without a resource folder at all the fallback is used too, so that record still counts;
// reinstalling the real agreement makes it lapse.
TEST_F(EulaCommands, MissingAgreementIsShownAndAcceptedAsTheFallbackText) {
  std::filesystem::remove(resources_ / "EULA-ru.txt");
  EXPECT_EQ(eula_state(resources_, data_).value()["text"], fallback("EULA-ru.txt"));
  ASSERT_TRUE(eula_accept(resources_, data_));
  EXPECT_NE(read(record()).find(app::eula_text_hash(fallback("EULA-ru.txt"))), std::string::npos);
  EXPECT_TRUE(accepted());
  EXPECT_TRUE(eula_state(std::nullopt, data_).value()["accepted"].get<bool>());

  write(resources_ / "EULA-ru.txt", agreement);
  EXPECT_FALSE(accepted());
}

// A leading byte order mark is neither stripped from the shown text nor from the hashed bytes.
TEST_F(EulaCommands, ByteOrderMarkIsShownAndHashed) {
  const std::string marked = "\xEF\xBB\xBF" + agreement;
  write(resources_ / "EULA-ru.txt", marked);
  EXPECT_EQ(eula_state(resources_, data_).value()["text"], marked);
  ASSERT_TRUE(eula_accept(resources_, data_));
  EXPECT_NE(read(record()).find(app::eula_text_hash(marked)), std::string::npos);
}

// An unknown data folder makes the state "not accepted" rather than a failure, while accepting
// fails with its own text.
TEST_F(EulaCommands, DataFolderUnknownOrUnusable) {
  EXPECT_FALSE(eula_state(resources_, std::nullopt).value()["accepted"].get<bool>());
  EXPECT_EQ(eula_accept(resources_, std::nullopt).error(), "Не удалось определить каталог данных программы");

  // The data folder exists as a file.
  std::filesystem::create_directories(data_.parent_path());
  write(data_, "not a folder");
  // The data folder's path is a regular file, so creating the folder fails with EEXIST, and a
  // folder below it fails with ENOTDIR.
  EXPECT_EQ(eula_accept(resources_, data_).error(), "File exists (os error 17)");
  EXPECT_EQ(eula_accept(resources_, data_ / "below").error(), "Not a directory (os error 20)");
  EXPECT_FALSE(accepted());

  // The record's path is a folder.
  std::filesystem::remove(data_);
  std::filesystem::create_directories(record());
  // The record's path is a folder, so opening it for writing fails with EISDIR.
  EXPECT_EQ(eula_accept(resources_, data_).error(), "Is a directory (os error 21)");
}

TEST_F(EulaCommands, LegalNoticesInOrderWithFallbacks) {
  write(resources_ / "THIRD-PARTY.md", "# Компоненты\n");
  auto notices = legal_notices(resources_);
  ASSERT_TRUE(notices);
  // Keys come in the order version, third_party, rtklib_license, eula; a file absent from the
  // resource folder gives its fallback text.
  EXPECT_EQ(notices->dump(), nlohmann::ordered_json({{"version", "0.3.0"},
                                                     {"third_party", "# Компоненты\n"},
                                                     {"rtklib_license", fallback("RTKLIB-LICENSE.txt")},
                                                     {"eula", agreement}})
                                 .dump());
  // Without a resource folder every notice is its fallback text.
  auto without_folder = legal_notices(std::nullopt);
  ASSERT_TRUE(without_folder);
  EXPECT_EQ((*without_folder)["third_party"], fallback("THIRD-PARTY.md"));
  EXPECT_EQ((*without_folder)["eula"], fallback("EULA-ru.txt"));
}

}  // namespace
}  // namespace kestrivon::commands
