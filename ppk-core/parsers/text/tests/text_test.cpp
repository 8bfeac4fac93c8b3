/*
 * Tests for the text readers: line splitting and its carriage-return rule, UTF-8 checking, Unicode
 * white-space trimming and splitting, both number parsers, whole-file reads, and streamed reads
 * with their line cuts and early stops. The Collect sink records what it is handed and can stop
 * after a chosen count, so one sink drives split_lines, stream_utf8_lines and stream_lines alike.
 * File tests write into a TempFolder and run each read through returns_without_waiting, so a read
 * blocked on a FIFO fails the test instead of hanging it.
 */
#include <kestrivon/parsers/text.hpp>
#include <kestrivon/parsers/test_support/temp_files.hpp>

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace kestrivon::parsers {
namespace {

using test_support::TempFolder;

// Copies every line into a string, because the views it receives point into the reader's buffer or
// gathered line, both reused after the call.
class Collect final : public LineSink {
public:
  explicit Collect(std::size_t stop_after = SIZE_MAX) : stop_after_(stop_after) {}
  bool line(std::string_view text) override {
    lines.emplace_back(text);
    // With stop_after 2, the first line returns 1 < 2 (go on) and the second 2 < 2 (stop); the
    // default SIZE_MAX never stops.
    return lines.size() < stop_after_;
  }
  std::vector<std::string> lines;

private:
  std::size_t stop_after_;
};

TEST(SplitLines, BreaksAtLineFeedsAndDropsOnlyTheCarriageReturnBeforeOne) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // A final line feed starts no line, so "\n" gives one empty line; only a carriage return
  // directly before a line feed goes, so "a\r\r\n" keeps one.
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"\n", {""}},
      {"a\rb\n", {"a\rb"}},
      {"a\r", {"a\r"}},  // no line feed after it: the carriage return stays
      {"a\r\r\n", {"a\r"}},
  };
  for (const Case& c : cases) {
    Collect sink;
    split_lines(c.text, sink);
    EXPECT_EQ(sink.lines, c.lines) << ::testing::PrintToString(c.text);
  }
}

TEST(Utf8, AcceptsWellFormedTextOnly) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // The 40-byte runs around 0xFF put the bad byte inside the second 32-byte block, so the
  // word-at-a-time ASCII skip breaks off there and the byte-by-byte check must catch it; "ab\xD0"
  // passes feed but fails complete.
  const std::vector<Case> cases = {
      {"", true},
      {"plain ASCII", true},
      {"Файл \xE2\x80\x94 \xF0\x9F\x93\xB7", true},
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},              // lone continuation byte
      {"ab\xD0", false},            // cut short
      {std::string(40, 'a') + "\xFF" + std::string(40, 'a'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim(" \t\r\n\v\f x y \t"), "x y");
  EXPECT_EQ(trim("\xC2\xA0x\xE2\x80\x83\xE3\x80\x80"), "x");  // no-break, em and ideographic spaces
  EXPECT_EQ(trim("\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");          // a byte-order mark is not white space
  EXPECT_EQ(trim_start("  x  "), "x  ");
  EXPECT_EQ(trim_end("  x  "), "  x");
  // Two bytes of a three-byte space cannot match: leading_space_length needs all three before it
  // counts one.
  EXPECT_EQ(trim("\xE2\x80"), "\xE2\x80");  // a cut sequence is not mistaken for white space
}

TEST(SplitWhitespace, SplitsAtRunsOfAnyWhiteSpace) {
  // The literal is split after "\xC2\xA0" because a hexadecimal escape would otherwise swallow the
  // following "3".
  EXPECT_EQ(split_whitespace("  1\t 2\xC2\xA0" "3  "), (std::vector<std::string_view>{"1", "2", "3"}));
  EXPECT_TRUE(split_whitespace(" \t ").empty());
}

TEST(ParseUnsigned, DigitsWithOptionalPlusUpToU32) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"0", 0u},          {"+17", 17u},       {"0042", 42u},         {"4294967295", 4294967295u},
      {"4294967296", {}}, {"-1", {}},         {"-0", {}},            {"", {}},
      {"+", {}},          {" 1", {}},         {"1 ", {}},            {"1.0", {}},
      {"++1", {}},        {"99999999999999999999", {}},
  };
  // "-0" fails because only "+" is accepted; the twenty nines fail at the tenth digit, when the
  // value passes 4294967295, long before a 64-bit overflow.
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_unsigned(text), value) << text;
}

TEST(ParseDecimal, DecimalFormsOnly) {
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"0", 0.0},        {"-12.5", -12.5},   {"+3", 3.0},    {"1.", 1.0},       {".5", 0.5},
      {"1e3", 1000.0},   {"2.5E-2", 0.025},  {"1.e2", 100.0}, {"-0.0", -0.0},   {"1e-400", 0.0},
      {"", {}},          {".", {}},          {"-", {}},       {"e5", {}},       {"1e", {}},
      {"1e+", {}},       {"0x10", {}},       {" 1", {}},      {"1 ", {}},       {"1,5", {}},
      {"inf", {}},       {"NaN", {}},        {"infinity", {}}, {"1e400", {}},   {"--1", {}},
      {"1.2.3", {}},
  };
  // "1e-400" and "1e400" leave the exact path (scale outside ±22); when from_chars reports them
  // out of range, the first significant digit has order 1, so 1 - 400 <= 0 gives zero and 1 + 400
  // refuses.
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_decimal(text), value) << text;
  // -0.0 compares equal to 0.0, so only the sign bit shows that the negative underflow keeps its
  // sign.
  EXPECT_TRUE(std::signbit(*parse_decimal("-1e-400")));
}

TEST(ParseDecimal, RoundsExactlyAsTheStandardReader) {
  // The quick path for short numbers must give the same bits as a full decimal conversion.
  std::mt19937_64 random(20240501);
  // Up to 11 integer and 19 fraction digits with exponents from -30 to 29 hit both the exact path
  // (at most 15 digits and a scale within ±22) and the from_chars path; the fixed seed repeats any
  // failing text.
  for (int n = 0; n < 200000; ++n) {
    std::string text = random() % 4 == 0 ? "-" : "";
    const int integer_digits = static_cast<int>(random() % 12);
    const int fraction_digits = static_cast<int>(random() % 20);
    for (int i = 0; i < integer_digits; ++i) text += static_cast<char>('0' + random() % 10);
    // A number without integer digits always gets at least one fraction digit, so the text is
    // never "." or empty, which parse_decimal refuses.
    if (fraction_digits > 0 || integer_digits == 0) {
      text += '.';
      for (int i = 0; i < std::max(fraction_digits, 1); ++i) text += static_cast<char>('0' + random() % 10);
    }
    if (random() % 3 == 0) text += "e" + std::to_string(static_cast<int>(random() % 60) - 30);
    double expected = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), expected);
    const auto value = parse_decimal(text);
    ASSERT_TRUE(value.has_value()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*value), std::bit_cast<std::uint64_t>(expected)) << text;
  }
}

TEST(ReadUtf8File, GivesTheTextOrTheSystemError) {
  TempFolder folder;
  EXPECT_EQ(read_utf8_file(folder.write("ok.txt", "Метка\r\n")).value(), "Метка\r\n");
  EXPECT_EQ(read_utf8_file(folder.path() / "missing.txt").error().message, "No such file or directory (os error 2)");
  EXPECT_EQ(read_utf8_file(folder.path()).error().message, "Is a directory (os error 21)");
  EXPECT_EQ(read_utf8_file(folder.write("latin1.txt", "caf\xE9")).error().message, "stream did not contain valid UTF-8");
}

// The system's words stay English on a Russian desktop ("Это каталог" there otherwise).
TEST(OsErrorText, EnglishWhateverTheUsersLocale) {
  // The strerror_l call uses its own C locale, so the words stay English even with the process
  // locale set to Russian; the C locale is set back for the tests that follow.
  ASSERT_NE(std::setlocale(LC_ALL, "ru_RU.UTF-8"), nullptr) << "the ru_RU.UTF-8 locale is missing (scripts/setup.sh makes it)";
  EXPECT_EQ(os_error_text(EISDIR), "Is a directory (os error 21)");
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  std::setlocale(LC_ALL, "C");
}

// Every way of opening a file for reading: only regular files are read, nothing waits, a NUL never
// cuts the path short, and the size limit holds.
TEST(RegularFile, RefusesWhatIsNotARegularFileWithoutWaiting) {
  TempFolder folder;
  const auto fifo = folder.fifo("x.pmtiles");
  const auto good = folder.write("ok.mrk", "12345");
  using Kind = TextReadError::Kind;
  // System errors keep file_kind at its Regular default; the NUL case fails with EINVAL from
  // file_kind_of before any open, so the path is never cut short to name ok.mrk.
  struct Case {
    std::string name;
    std::filesystem::path path;
    std::uint64_t limit;
    Kind kind;
    FileKind file_kind;
    std::string message;
  } cases[] = {
      {"FIFO without a writer", fifo, kUnlimited, Kind::NotRegular, FileKind::Fifo, "not a regular file: a FIFO"},
      {"link to a FIFO", folder.link("fifo-link", fifo), kUnlimited, Kind::NotRegular, FileKind::Fifo,
       "not a regular file: a FIFO"},
      {"folder", folder.path(), kUnlimited, Kind::NotRegular, FileKind::Folder, "Is a directory (os error 21)"},
      {"/dev/zero", "/dev/zero", kUnlimited, Kind::NotRegular, FileKind::Device, "not a regular file: a device"},
      {"link to /dev/urandom", folder.link("random.mrk", "/dev/urandom"), kUnlimited, Kind::NotRegular,
       FileKind::Device, "not a regular file: a device"},
      {"NUL inside the path", std::filesystem::path(good.native() + std::string("\0tail", 5)), kUnlimited,
       Kind::System, FileKind::Regular, "Invalid argument (os error 22)"},
      {"missing", folder.path() / "none", kUnlimited, Kind::System, FileKind::Regular,
       "No such file or directory (os error 2)"},
      {"above the limit", good, 4, Kind::TooLarge, FileKind::Regular, "file larger than 4 bytes"},
  };
  for (const Case& c : cases) {
    // Listing the FIFO lets returns_without_waiting give it a writer if a read does block, so the
    // test program can end.
    const auto read = test_support::returns_without_waiting([&] { return read_utf8_file(c.path, c.limit); }, {fifo});
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().kind, c.kind) << c.name;
    EXPECT_EQ(read.error().file_kind, c.file_kind) << c.name;
    EXPECT_EQ(read.error().message, c.message) << c.name;
    Collect sink;
    const auto streamed = test_support::returns_without_waiting([&] { return stream_utf8_lines(c.path, sink); }, {fifo});
    // stream_utf8_lines opens without a size limit, so the above-the-limit case reads the file
    // normally and is not checked for failure.
    if (c.kind != Kind::TooLarge) {
      EXPECT_FALSE(streamed.has_value()) << c.name;
    }
  }
  EXPECT_EQ(read_utf8_file(good, 5).value(), "12345");
  // The error carries the size found, 5 bytes, not the limit of 4.
  EXPECT_EQ(read_utf8_file(good, 4).error().size, 5u);
  EXPECT_EQ(file_kind_of(fifo).value(), FileKind::Fifo);
  EXPECT_EQ(file_kind_of(std::filesystem::path(good.native() + std::string("\0", 1))).error(), EINVAL);
}

TEST(RegularFile, TellsTheUserWhatThePathNames) {
  EXPECT_EQ(not_regular_file_text("Файл", FileKind::Folder, "/data/flight"),
            "Файл не является обычным файлом (это папка): /data/flight");
  EXPECT_EQ(not_regular_file_text("Файл MRK", FileKind::Fifo, "/tmp/p"),
            "Файл MRK не является обычным файлом (это именованный канал): /tmp/p");
  EXPECT_EQ(not_regular_file_text("Файл", FileKind::Device, "/dev/zero"),
            "Файл не является обычным файлом (это устройство): /dev/zero");
}

TEST(StreamUtf8Lines, DeliversTheSameLinesAsTheWholeText) {
  TempFolder folder;
  // Many short lines crossing buffer ends, a line of exactly the longest length, CR LF endings and no
  // final line feed.
  std::string text = std::string(kMaxLineBytes, 'y') + "\r\n";
  for (int i = 0; i < 100000; ++i) text += "line " + std::to_string(i) + " \xD0\x96\r\n";
  text += "last\r";
  // A line of exactly kMaxLineBytes is delivered whole, since the cut applies only above it;
  // 100000 short lines cross the 256 KiB buffer ends many times; "last\r" has no line feed, so
  // both readers keep its carriage return.
  const auto path = folder.write("lines.txt", text);
  Collect streamed;
  ASSERT_TRUE(stream_utf8_lines(path, streamed).has_value());
  Collect whole;
  split_lines(text, whole);
  EXPECT_EQ(streamed.lines, whole.lines);
}

TEST(StreamUtf8Lines, CutsOverlongLinesAtACharacterAndGoesOn) {
  TempFolder folder;
  // 4 MiB in one line (what a file of zeros or a damaged file looks like), with a two-byte letter
  // straddling the cut, then ordinary lines; the last one, without a line feed, is overlong too.
  const std::string long_line = std::string(kMaxLineBytes - 1, 'x') + "\xD0\x96" + std::string(4 << 20, 'z');
  const std::string text = "first\n" + long_line + "\r\nnext\n" + std::string(kMaxLineBytes + 10, 'q');
  Collect streamed;
  ASSERT_TRUE(stream_utf8_lines(folder.write("long.txt", text), streamed).has_value());
  const std::vector<std::string> expected = {"first", std::string(kMaxLineBytes - 1, 'x'), "next",
                                             std::string(kMaxLineBytes, 'q')};
  EXPECT_EQ(streamed.lines, expected);
}

TEST(StreamUtf8Lines, ChecksTheWholeFileAfterTheSinkHasStopped) {
  TempFolder folder;
  // The 5 MiB body is far beyond one 256 KiB buffer, so after the first line every read only
  // serves the UTF-8 check that Collect's default needs_rest_checked asks for.
  const std::string body = "header\n" + std::string(5 << 20, 'a') + "\n";
  Collect first_only(1);
  ASSERT_TRUE(stream_utf8_lines(folder.write("good.txt", body), first_only).has_value());
  EXPECT_EQ(first_only.lines, std::vector<std::string>{"header"});

  Collect sink(1);
  // A trailing lead byte 0xD0 is caught only at finish, when the validator is still waiting for a
  // continuation byte.
  EXPECT_EQ(stream_utf8_lines(folder.write("bad-end.txt", body + "\xD0"), sink).error().message,
            "stream did not contain valid UTF-8");
  Collect sink2(1);
  EXPECT_FALSE(stream_utf8_lines(folder.write("bad-middle.txt", body + "\xFF" + body), sink2).has_value());
  Collect sink3;
  EXPECT_EQ(stream_utf8_lines(folder.path() / "missing", sink3).error().message, "No such file or directory (os error 2)");
}

TEST(StreamUtf8Lines, StopsWhereASettledSinkNeedsNoMore) {
  // A first line with no line feed for 4 MiB, then a byte that is not UTF-8: a sink that has its
  // answer from the (cut) first line ends the reading before the bad byte is reached.
  struct FirstLineOnly final : LineSink {
    bool line(std::string_view text) override {
      lines.emplace_back(text);
      return false;
    }
    bool needs_rest_checked() const override { return false; }
    std::vector<std::string> lines;
  };
  TempFolder folder;
  // NUL bytes are valid ASCII with no line feed, so the first line is cut to "head" plus 65532
  // NULs; the sink then stops and says no more checking is needed, so the 0xFF at 4 MiB is never
  // read.
  const auto path = folder.write("no-newline.bin", "head" + std::string(4 << 20, '\0') + "\xFF\n");
  FirstLineOnly settled;
  ASSERT_TRUE(stream_utf8_lines(path, settled).has_value());
  EXPECT_EQ(settled.lines, std::vector<std::string>{"head" + std::string(kMaxLineBytes - 4, '\0')});
  Collect checking(1);
  // Collect keeps needs_rest_checked true, so reading goes on to the 0xFF and fails.
  EXPECT_FALSE(stream_utf8_lines(path, checking).has_value());
}

TEST(StreamLines, DeliversLinesOfAnyBytesAndStopsWithTheSink) {
  TempFolder folder;
  // stream_lines passes the Latin-1 byte 0xE9 unchecked, cuts the long line to kMaxLineBytes, and
  // delivers "fourth" from finish since no line feed follows it.
  const auto path = folder.write("latin1.txt", "caf\xE9\r\n" + std::string(kMaxLineBytes + 5, 'x') + "\nthird\nfourth");
  Collect all;
  ASSERT_TRUE(stream_lines(path, all).has_value());
  const std::vector<std::string> expected = {"caf\xE9", std::string(kMaxLineBytes, 'x'), "third", "fourth"};
  EXPECT_EQ(all.lines, expected);
  Collect two(2);
  // Stopping the sink early still counts as success for stream_lines, which only reports open and
  // read errors.
  ASSERT_TRUE(stream_lines(path, two).has_value());
  EXPECT_EQ(two.lines.size(), 2u);
  Collect none;
  EXPECT_EQ(stream_lines(folder.path() / "missing", none).error().message, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kestrivon::parsers
