/*
 * Tests for hex and SHA-256 digests, timestamp formatting, the record layout and its reading
 * rules, UTF-8 checks, reading resource texts and file errors. Folder gives a test its own
 * temporary directory and removes it with everything in it at the end. Most checks are case tables
 * run in a loop, and each failure prints the case that failed.
 */
#include <kestrivon/app/eula.hpp>
#include <kestrivon/app/files.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace kestrivon::app {
namespace {

using namespace std::chrono;

// mkdtemp replaces the XXXXXX in place, so the name has to be a writable buffer and not the
// temporary path object.
class Folder {
 public:
  Folder() {
    std::string name = (std::filesystem::temp_directory_path() / "kestrivon-eula-XXXXXX").string();
    path_ = ::mkdtemp(name.data());
  }
  ~Folder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  // Binary mode keeps the bytes as given, so a byte-order mark and "\r\n" reach the file
  // unchanged.
  void write(std::string_view name, std::string_view bytes) const {
    std::ofstream(path_ / name, std::ios::binary) << bytes;
  }

 private:
  std::filesystem::path path_;
};

TEST(Digest, HexIsLowercaseTwoDigitsPerByteInByteOrder) {
  const std::array<unsigned char, 5> bytes{0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(digest_to_hex(bytes), "000fa0ff5c");
  // An empty span gives empty text.
  EXPECT_EQ(digest_to_hex({}), "");
}

TEST(Digest, Sha256OfPublishedVectors) {
  EXPECT_EQ(eula_text_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(eula_text_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The byte-order mark belongs to the text: it changes the digest.
  EXPECT_NE(eula_text_hash("\xEF\xBB\xBF" "abc"), eula_text_hash("abc"));
}

TEST(AcceptanceTime, FractionHasThreeSixOrNineDigitsOrNone) {
  // A whole second, so each offset in the table alone decides the fraction.
  const sys_time<nanoseconds> second = sys_days{2024y / March / 5} + 7h + 8min + 9s;
  const struct {
    nanoseconds offset;
    const char* text;
  } cases[] = {
      {0ns, "2024-03-05T07:08:09+00:00"},
      {500ms, "2024-03-05T07:08:09.500+00:00"},
      {1ms, "2024-03-05T07:08:09.001+00:00"},
      {1500us, "2024-03-05T07:08:09.001500+00:00"},
      {7us, "2024-03-05T07:08:09.000007+00:00"},
      {123456700ns, "2024-03-05T07:08:09.123456700+00:00"},
      {1ns, "2024-03-05T07:08:09.000000001+00:00"},
  };
  // The offset count is printed when a case fails. 123456700ns is not a multiple of 1000, so all
  // nine digits are kept, trailing zeros included.
  for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(second + c.offset), c.text) << c.offset.count();
  // The epoch itself has no fraction.
  EXPECT_EQ(rfc3339_utc(sys_time<nanoseconds>{}), "1970-01-01T00:00:00+00:00");
  // 999 ms just before midnight keeps its date and does not roll over into the next year.
  EXPECT_EQ(rfc3339_utc(sys_days{1999y / December / 31} + 23h + 59min + 59s + 999ms), "1999-12-31T23:59:59.999+00:00");
}

TEST(AcceptanceRecord, WrittenIndentedWithoutFinalLineBreak) {
  const Acceptance record{"ab01", "2024-03-05T07:08:09.500+00:00", "0.3.0"};
  // Checked byte for byte: two-space indent, keys in declaration order, no line break after the
  // closing brace.
  EXPECT_EQ(acceptance_json(record),
            "{\n"
            "  \"text_hash\": \"ab01\",\n"
            "  \"accepted_at\": \"2024-03-05T07:08:09.500+00:00\",\n"
            "  \"app_version\": \"0.3.0\"\n"
            "}");
  // The written form must read back to equal fields.
  auto back = parse_acceptance(acceptance_json(record));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text_hash, "ab01");
  EXPECT_EQ(back->accepted_at, record.accepted_at);
  EXPECT_EQ(back->app_version, "0.3.0");
}

// Accepted: any key order, extra keys with any value, and an array of three strings with
// surrounding whitespace. Refused: missing or repeated keys, non-string values, arrays of the
// wrong length, trailing content, a byte-order mark, a bare string and empty input.
TEST(AcceptanceRecord, ReadingRules) {
  const struct {
    const char* json;
    const char* hash;  // null: the record is refused
  } cases[] = {
      {R"({"text_hash":"h","accepted_at":"t","app_version":"v"})", "h"},
      {R"({"app_version":"v","text_hash":"h","accepted_at":"t"})", "h"},
      {R"({"text_hash":"h","accepted_at":"t","app_version":"v","note":{"any":[1,2]}})", "h"},
      {" \n\t[\"h\", \"t\", \"v\"] \r\n", "h"},
      {R"({"text_hash":"h","accepted_at":"t"})", nullptr},
      {R"({"text_hash":"h","accepted_at":"t","app_version":"v","text_hash":"h"})", nullptr},
      {R"({"text_hash":"h","accepted_at":1,"app_version":"v"})", nullptr},
      {R"({"text_hash":null,"accepted_at":"t","app_version":"v"})", nullptr},
      {R"(["h","t"])", nullptr},
      {R"(["h","t","v","w"])", nullptr},
      {R"(["h","t",3])", nullptr},
      {R"({"text_hash":"h","accepted_at":"t","app_version":"v"} x)", nullptr},
      {R"({"text_hash":"h","accepted_at":"t","app_version":"v"}{})", nullptr},
      {"\xEF\xBB\xBF[\"h\",\"t\",\"v\"]", nullptr},
      {R"("h")", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto record = parse_acceptance(c.json);
    if (c.hash == nullptr) {
      EXPECT_FALSE(record) << c.json;
    } else {
      ASSERT_TRUE(record) << c.json << ": " << record.error();
      EXPECT_EQ(record->text_hash, c.hash);
    }
  }
  EXPECT_EQ(parse_acceptance(R"({"text_hash":"h","accepted_at":"t"})").error(), "missing field `app_version`");
  // The duplicate is reported although two fields are also missing.
  EXPECT_EQ(parse_acceptance(R"({"text_hash":"h","text_hash":"h"})").error(), "duplicate field `text_hash`");
}

TEST(Utf8, WellFormedOnly) {
  const struct {
    std::string_view bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ASCII", true},
      {"Соглашение «текст» — ✓", true},
      {"\xF0\x9F\x9B\xB0", true},      // U+1F6F0 satellite
      {"\xEF\xBB\xBF", true},          // byte-order mark
      {"\xC3", false},                 // cut short
      {"\xC0\xAF", false},             // overlong
      {"\xE0\x80\xAF", false},         // overlong
      {"\xED\xA0\x80", false},         // surrogate
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\x80", false},                 // lone continuation
      {"\xD0\xA1\xFF", false},         // invalid byte after a good character
      {"\xFE\xFF", false},
  };
  // Overlong forms, surrogates, values above U+10FFFF, cut-short sequences and stray bytes all
  // fail.
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(ResourceText, WholeContentOrTheFallback) {
  Folder resources;
  resources.write("EULA-ru.txt", "\xEF\xBB\xBFСоглашение\r\n");
  resources.write("bad.txt", "\xD0");
  std::filesystem::create_directory(resources.path() / "folder.txt");
  // The fallback with "{}" where the file name goes. The lambda fills it in for each expected
  // case.
  const std::string missing = "Файл «{}» не найден в поставке. Это ошибка сборки — сообщите в поддержку.";
  auto fallback = [&](std::string_view name) {
    std::string text = missing;
    return text.replace(text.find("{}"), 2, name);
  };

  // The whole content comes back unchanged, with the byte-order mark and "\r\n" kept.
  EXPECT_EQ(read_resource_text(resources.path(), "EULA-ru.txt"), "\xEF\xBB\xBFСоглашение\r\n");
  EXPECT_EQ(read_resource_text(resources.path(), "THIRD-PARTY.md"), fallback("THIRD-PARTY.md"));
  EXPECT_EQ(read_resource_text(resources.path(), "bad.txt"), fallback("bad.txt"));
  // A folder with the file's name gives the same fallback as a missing file.
  EXPECT_EQ(read_resource_text(resources.path(), "folder.txt"), fallback("folder.txt"));
  EXPECT_EQ(read_resource_text(std::nullopt, "EULA-ru.txt"), fallback("EULA-ru.txt"));
}

// The expected texts assume the system's English messages and these error numbers.
TEST(Files, OsErrorsCarryTheSystemMessageAndCode) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  Folder base;
  base.write("file", "x");
  // mkdir under a regular file fails with ENOTDIR, not ENOENT, so no parent is created.
  EXPECT_EQ(create_folders(base.path() / "file" / "sub").error(), "Not a directory (os error 20)");
  // An existing regular file gives EEXIST, and because it is not a folder that error is returned.
  EXPECT_EQ(create_folders(base.path() / "file").error(), "File exists (os error 17)");
  EXPECT_EQ(read_whole_file(base.path() / "none").error(), "No such file or directory (os error 2)");
  // Opening a directory for writing fails before the regular-file check.
  EXPECT_EQ(write_whole_file(base.path(), "x").error(), "Is a directory (os error 21)");

  // The three missing levels are made by recursing on ENOENT. The next call passes because the
  // folder already exists.
  ASSERT_TRUE(create_folders(base.path() / "a" / "b" / "c"));
  ASSERT_TRUE(create_folders(base.path() / "a" / "b"));
  ASSERT_TRUE(write_whole_file(base.path() / "a" / "f", "longer content"));
  // The shorter second write must not leave the tail of "longer content" behind, which the
  // truncation before writing ensures.
  ASSERT_TRUE(write_whole_file(base.path() / "a" / "f", "short"));
  EXPECT_EQ(read_whole_file(base.path() / "a" / "f").value(), "short");
}

}  // namespace
}  // namespace kestrivon::app
