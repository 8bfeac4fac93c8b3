/*
 * Tests validate_file, which answers one input file with JSON {valid, file_type, info, warnings},
 * and parse_mrk, which previews a camera-event file's marks, on sample RINEX observation,
 * navigation and camera-event texts written into temporary folders. Files are judged by content
 * rather than name: gzip is unpacked just as processing::UnpackedInputs::prepare does for the run,
 * other compressions and paths that are no regular file are refused with their own texts, and the
 * verdict must equal the run's. Further cases bound the work done: sparse files of many gigabytes,
 * oversized unpacked output, a NUL inside a path and a locale with a decimal comma.
 */
#include "files.hpp"

#include <kestrivon/parsers/test_support/temp_files.hpp>
#include <kestrivon/processing/compressed_inputs.hpp>
#include <kestrivon/processing/test_support/gzip.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <locale>
#include <string>

#include <unistd.h>

namespace kestrivon::commands {
namespace {

namespace fs = std::filesystem;
using parsers::test_support::TempFolder;
using namespace processing::test_support;

// Two camera events in the tab-separated layout, each line ending in CR LF; the standard
// deviations sit in one comma-separated field and the satellite count in the last.
const std::string kDjiMrk =
    "1\t196508.849312\t[2156]\t    -4,N\t    13,E\t   183,V\t43.63211245,Lat\t-79.38421883,Lon\t38.446,Ellh\t"
    "1.112569, 1.211863, 2.918694\t50,Q\r\n"
    "2\t196510.849306\t[2156]\t    19,N\t   -17,E\t   194,V\t43.63215007,Lat\t-79.38426231,Lon\t38.512,Ellh\t"
    "0.009789, 0.009023, 0.017778\t16,Q\r\n";

// Pads the content to 60 columns and puts the label after it, as RINEX header lines do; header("",
// "END OF HEADER") gives 60 spaces, the 13-character label and a line feed, 74 bytes.
std::string header(const std::string& content, const std::string& label) {
  std::string line = content;
  line.resize(60, ' ');
  return line + label + "\n";
}

// A minimal RINEX 3.04 observation file: version line, first and last observation times, end of
// header, and one epoch with one satellite. Its version line is 60 + 20 + 1 = 81 bytes.
const std::string kObs = header("     3.04           OBSERVATION DATA    M", "RINEX VERSION / TYPE") +
                         header("  2024     5     1    10    20   30.5000000     GPS", "TIME OF FIRST OBS") +
                         header("  2024     5     1    11     5    2.0000000     GPS", "TIME OF LAST OBS") +
                         header("", "END OF HEADER") + "> 2024 05 01 10 20 30.5000000  0  1\nG05  21345678.123\n";

// A navigation file with only the version line and the end of header before its records.
std::string nav(const std::string& type_line, const std::string& records) {
  return header(type_line, "RINEX VERSION / TYPE") + header("", "END OF HEADER") + records;
}

// value() throws if validate_file fails outright; the compact dump is what the expected strings
// below are compared with.
std::string validate_json(const std::filesystem::path& path) { return validate_file(path.string()).value().dump(); }

// Builds the expected compact JSON in the key order valid, file_type, info, warnings. info is
// inserted without escaping, so it must hold no quote, backslash or control character.
std::string validate_answer(bool valid, const std::string& type, const std::string& info, const std::string& warnings = "[]") {
  return std::string("{\"valid\":") + (valid ? "true" : "false") + ",\"file_type\":\"" + type + "\",\"info\":\"" + info +
         "\",\"warnings\":" + warnings + "}";
}

TEST(ValidateFile, RecognisesEachKindOfFile) {
  TempFolder folder;
  const std::string unknown = "[\"Формат файла не распознан как RINEX или MRK\"]";
  struct Case {
    std::string name;
    std::string content;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"empty.24o", "", validate_answer(false, "unknown", "Файл пуст (0 байт)")},
      {"Timestamp.MRK", "# Camera Model Name: FC6310R\n" + kDjiMrk, validate_answer(true, "MRK", "2 меток камеры, модель: Phantom 4 RTK")},
      {"Timestamp.Mrk", kDjiMrk, validate_answer(true, "MRK", "2 меток камеры, модель: Unknown DJI Model")},
      {"flight.mrk", "", validate_answer(false, "unknown", "Файл пуст (0 байт)")},
      {"header-only.mrk", "# Firmware Version: 1\n\n", validate_answer(false, "MRK", "Ошибка парсинга MRK: Empty MRK file")},
      // The content of a .mrk file is never tested for RINEX.
      {"rover.mrk", kObs, validate_answer(false, "MRK", "Ошибка парсинга MRK: Failed to parse line 1: expected at least 13 fields, got 8")},
      // The same camera events under another name are not recognised.
      {"Timestamp.txt", kDjiMrk + std::string(512 - kDjiMrk.size(), ' '), validate_answer(true, "unknown", "0.5 КБ", unknown)},
      {".mrk", kDjiMrk + std::string(1536 - kDjiMrk.size(), '\n'), validate_answer(true, "unknown", "1.5 КБ", unknown)},
      {"rover.24o", kObs, validate_answer(true, "RINEX OBS", "Наблюдения (0.0 МБ). Период: 2024-05-01 10:20:30 — 2024-05-01 11:05:02")},
      {"rover-crlf.24o", "     3.04           OBSERVATION DATA\r\n  2024 5 1 0 0 0.0 GPS TIME OF FIRST OBS\r\n",
       validate_answer(true, "RINEX OBS", "Наблюдения (0.0 МБ). Период: 2024-05-01 00:00:00 — 2024-05-01 00:00:00")},
      {"both.24o", "OBSERVATION DATA NAV DATA\n", validate_answer(true, "RINEX OBS", "Наблюдения (0.0 МБ). Период наблюдений не определён")},
      {"big.24o", header("     2.11           OBSERVATION DATA    G", "RINEX VERSION / TYPE") + std::string(3145728 - 81, 'x'),
       validate_answer(true, "RINEX OBS", "Наблюдения (3.0 МБ). Период наблюдений не определён")},
      {"brdc.24n", nav("     2.10           N: GPS NAV DATA", " 5 24  5  1 10  0  0.0 0.1D-03\n12 24  5  2 10  0  0.0 0.1D-03\n 7 24  5  2 12  0  0.0 0.1D-03\n"),
       validate_answer(true, "RINEX NAV", "3 эфемерид, в основном за 2024-05-02 (0.0 МБ)")},
      {"brdc.24p", nav("     3.04           N: GNSS NAV DATA    M", "G05 2024 05 01 10 00 00 4.1E-04\n"),
       validate_answer(true, "RINEX NAV", "1 эфемерид, в основном за 2024-05-01 (0.0 МБ)")},
      {"old.24n", nav("     2.10           N: GPS NAV DATA", "G05 1979 05 01 10 00 00 4.1E-04\n"),
       validate_answer(true, "RINEX NAV", "Период эфемерид не определён (0.0 МБ)")},
      // Not UTF-8: read as no text at all, so not recognised.
      {"latin1.24o", "     3.04           OBSERVATION DATA\ncaf\xE9\n", validate_answer(true, "unknown", "0.0 КБ", unknown)},
      {"plain", "hello\n", validate_answer(true, "unknown", "0.0 КБ", unknown)},
  };
  // SCOPED_TRACE adds the case's name to any failure inside this iteration.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_json(folder.write(c.name, c.content)), c.answer);
  }
}

// validate_file judges a file as the run does: what the run refuses by its content or fails to unpack
// is invalid with the run's own text, and a file the run unpacks is answered as its unpacked copy is.
// The content decides, whatever the name.
TEST(ValidateFile, AgreesWithTheRun) {
  TempFolder folder;
  const fs::path work = folder.path() / "work";
  fs::create_directory(work);
  const std::string brdc = nav("     2.10           N: GPS NAV DATA", " 5 25  1 15 10  0  0.0 0.1D-03\n");
  // One gzip member of the observation file; ROVER.24O.GZ instead joins two members, which must
  // unpack as one stream.
  const std::string member = gzip_member(kObs);
  struct Case {
    std::string name;
    std::string content;
    bool accepted;
    std::string expected;  // the file type of an accepted file, the start of a refused one's text
  };
  const Case cases[] = {
      {"rover.obs.gz", member, true, "RINEX OBS"},
      {"ROVER.24O.GZ", gzip_member(kObs.substr(0, 100)) + gzip_member(kObs.substr(100)), true, "RINEX OBS"},
      {"brdc0150.25n.gz", gzip_member(brdc), true, "RINEX NAV"},
      {"rover.24o", kObs, true, "RINEX OBS"},
      {"notes.txt.gz", gzip_member("hello\n"), true, "unknown"},
      {"latin1.obs.gz", gzip_member("     3.04           OBSERVATION DATA\ncaf\xE9\n"), true, "unknown"},
      {"empty.obs.gz", gzip_member(""), false, "Файл пуст (0 байт)"},
      // gzip under any name.
      {"rover.obs", member, true, "RINEX OBS"},
      {"brdc0150.25n", gzip_member(brdc), true, "RINEX NAV"},
      // A name that announces a compression the content does not have (a browser unpacked the file and
      // kept its name): read as it is.
      {"rover.obs.gz", kObs, true, "RINEX OBS"},
      {"rover.obs.Z", kObs, true, "RINEX OBS"},
      {"base.12d", kObs, true, "RINEX OBS"},
      // Refused by their content whatever their name.
      {"rover.obs.Z", compress_start(), false, "Файл сжат (compress, .Z)"},
      {"rover.obs", compress_start(), false, "Файл сжат (compress, .Z)"},
      {"rover.zip", zip_start(), false, "Файл сжат (ZIP)"},
      {"rover.tar", tar_of("rover.obs", kObs), false, "Файл сжат (TAR)"},
      {"rover.tar.gz", gzip_member(tar_of("rover.obs", kObs)), false, "Файл сжат (TAR)"},
      {"rover.tgz", gzip_member(tar_of("rover.obs", kObs)), false, "Файл сжат (TAR)"},
      {"base.crx", compact_rinex_start(), false, "Файл сжат (Hatanaka, Compact RINEX)"},
      {"base.crx.gz", gzip_member(compact_rinex_start()), false, "Файл сжат (Hatanaka, Compact RINEX)"},
      {"base.12d", compact_rinex_start(), false, "Файл сжат (Hatanaka, Compact RINEX)"},
      {"base.12D.gz", gzip_member(compact_rinex_start()), false, "Файл сжат (Hatanaka, Compact RINEX)"},
      {"rover.obs.bz2", bzip2_start(), false, "Файл сжат (bzip2)"},
      {"rover.obs.xz", xz_start(), false, "Файл сжат (xz)"},
      {"rover.obs.gz", gzip_member(xz_start()), false, "Файл сжат (xz)"},
      {"flight.7z", seven_zip_start(), false, "Файл сжат (7-Zip)"},
      {"flight.rar", rar_start(), false, "Файл сжат (RAR)"},
      // gzip, but a stream that does not unpack or is cut short.
      {"plain.obs.gz", std::string("\x1f\x8b", 2) + kObs, false, "Файл сжат (gzip), но не распаковывается"},
      {"cut.obs.gz", member.substr(0, member.size() - 6), false, "Файл сжат (gzip), но не распаковывается"},
      {"cut.obs", member.substr(0, member.size() - 6), false, "Файл сжат (gzip), но не распаковывается"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " holding " + c.content.substr(0, 8));
    const fs::path path = folder.write(c.name, c.content);
    const std::vector<std::string> paths = {path.native()};
    // The run's own unpacking of this single file is the reference each verdict is checked
    // against.
    const auto run = processing::UnpackedInputs::prepare(paths, work);
    const auto answer = validate_file(path.native()).value();
    EXPECT_EQ(answer.at("valid").get<bool>(), c.accepted);
    // The run refuses the file: the verdict must be exactly invalid, type unknown, with the run's
    // own unpack_error_text.
    if (!run) {
      EXPECT_FALSE(c.accepted);
      EXPECT_EQ(answer, (nlohmann::ordered_json{{"valid", false},
                                                {"file_type", "unknown"},
                                                {"info", processing::unpack_error_text(run.error())},
                                                {"warnings", nlohmann::ordered_json::array()}}));
      EXPECT_TRUE(answer.at("info").get<std::string>().starts_with(c.expected)) << answer.dump();
    } else if (run->unpacked(0) && fs::file_size(run->paths()[0]) == 0) {
      EXPECT_EQ(answer.dump(), validate_answer(false, "unknown", c.expected));
    } else {
      EXPECT_TRUE(c.accepted);
      EXPECT_EQ(answer.at("file_type"), c.expected);
      // The run accepts it: judging the original must give the same verdict as judging the run's
      // unpacked copy.
      EXPECT_EQ(answer, validate_file(run->paths()[0]).value());
    }
    // Removed so names used by several cases (rover.obs.gz, rover.obs.Z, rover.obs, base.12d)
    // start without the earlier file.
    fs::remove(path);
  }
}

// A sparse file of `size` bytes: as large as a real one to every reader, without the disk space.
std::filesystem::path sparse_file(const TempFolder& folder, const std::string& name, std::uintmax_t size) {
  const auto path = folder.write(name, "# Camera Model Name: FC6310\n");
  std::filesystem::resize_file(path, size);
  return path;
}

// Bytes this process has asked the system to read so far (whatever the page cache held).
std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// A file whose first line names no RINEX kind is "unknown" whatever follows, so the answer is given
// after its first line, even one without a line feed: a 20 GiB sparse file (zeros, no line feed) is
// answered after reading a few pieces of it, as is one whose first line ends in the middle of it.
TEST(ValidateFile, StopsReadingOnceTheAnswerIsSettled) {
  TempFolder folder;
  // 20 << 30 bytes is 20 GiB, shown as 20971520.0 КБ (20 × 1024 × 1024).
  const std::uint64_t size = std::uint64_t{20} << 30;
  const auto zeros = folder.path() / "zeros.bin";
  const auto photo = folder.path() / "photo.dat";
  for (const auto& path : {zeros, photo}) {
    // zeros.bin stays empty and photo.dat gets one line; truncate then extends both to 20 GiB with
    // zeros.
    std::ofstream(path, std::ios::binary) << (path == photo ? "JFIF photo\n" : "");
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
  }
  for (const auto& path : {zeros, photo}) {
    SCOPED_TRACE(path.filename().native());
    const std::uint64_t before = bytes_read_so_far();
    EXPECT_EQ(validate_json(path), validate_answer(true, "unknown", "20971520.0 КБ",
                                                   "[\"Формат файла не распознан как RINEX или MRK\"]"));
    // Each verdict may read less than 16 MiB of its 20 GiB file.
    EXPECT_LT(bytes_read_so_far() - before, std::uint64_t{16} << 20);
  }
}

// Paths that name no readable file of the kind: answered at once with what they are, never read.
TEST(ValidateFile, SaysWhatAPathNamesWhenItIsNoRegularFile) {
  TempFolder folder;
  const auto fifo = folder.fifo("rover.24o");
  const auto good = folder.write("Timestamp.MRK", kDjiMrk);
  const auto mrk_fifo = folder.fifo("Timestamp-fifo.MRK");
  struct Case {
    std::string name;
    std::string path;
    std::string answer;
  } cases[] = {
      {"folder", folder.path().string(),
       validate_answer(false, "unknown", "Файл не является обычным файлом (это папка): " + folder.path().string())},
      {"FIFO", fifo.string(),
       validate_answer(false, "unknown", "Файл не является обычным файлом (это именованный канал): " + fifo.string())},
      {"FIFO named .MRK", mrk_fifo.string(),
       validate_answer(false, "unknown",
                       "Файл не является обычным файлом (это именованный канал): " + mrk_fifo.string())},
      {"device", "/dev/zero", validate_answer(false, "unknown", "Файл не является обычным файлом (это устройство): /dev/zero")},
      {"link to a device", folder.link("random.24o", "/dev/urandom").string(),
       validate_answer(false, "unknown",
                       "Файл не является обычным файлом (это устройство): " + (folder.path() / "random.24o").string())},
      // The NUL would cut the path short at a file that exists.
      {"NUL inside the path", good.string() + std::string(1, '\0') + "x",
       nlohmann::ordered_json{{"valid", false}, {"file_type", "unknown"},
                              {"info", "Файл не найден: " + good.string() + std::string(1, '\0') + "x"},
                              {"warnings", nlohmann::ordered_json::array()}}
           .dump()},
      {"camera-event file larger than any", sparse_file(folder, "huge.MRK", (std::uintmax_t{65} << 20)).string(),
       validate_answer(false, "MRK",
                       "MRK файл слишком велик (65.0 МБ), файл меток камеры не бывает больше 64 МБ. Возможно, это "
                       "неправильный файл.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each call must return promptly; the two FIFO paths are handed to the helper along with the
    // call.
    const auto answer =
        parsers::test_support::returns_without_waiting([&] { return validate_file(c.path); }, {fifo, mrk_fifo});
    EXPECT_EQ(answer.value().dump(), c.answer);
  }
}

TEST(ValidateFile, MissingPathIsQuotedAsReceived) {
  // The path is quoted exactly as received: the space and the "./" are not normalised.
  const std::string path = "/nonexistent folder/./Timestamp.MRK";
  EXPECT_EQ(validate_file(path).value().dump(), validate_answer(false, "unknown", "Файл не найден: " + path));
}

TEST(ValidateFile, SizesKeepAFullStopUnderAnyLocale) {
  struct DecimalComma : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
  };
  // std::locale takes ownership of the facet created with new; the global locale now prints a
  // decimal comma.
  const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new DecimalComma));
  TempFolder folder;
  const std::string answer = validate_json(folder.write("notes.txt", std::string(1536, 'a')));
  // Restored straight after the call so no later test runs under the comma locale.
  std::locale::global(previous);
  EXPECT_NE(answer.find("\"1.5 КБ\""), std::string::npos) << answer;
}

TEST(ParseMrk, PreviewOfTheDjiLayout) {
  TempFolder folder;
  // Marks carry an empty filename in this layout, std_n, std_e and std_d from the comma-separated
  // field and satellites from the last field; with no header the model is unknown and camera and
  // firmware are null.
  const auto answer = parse_mrk(folder.write("Timestamp.MRK", kDjiMrk).string());
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->dump(),
            "{\"count\":2,\"marks\":["
            "{\"index\":1,\"filename\":\"\",\"latitude\":43.63211245,\"longitude\":-79.38421883,\"height\":38.446,"
            "\"std_n\":1.112569,\"std_e\":1.211863,\"std_d\":2.918694,\"satellites\":50},"
            "{\"index\":2,\"filename\":\"\",\"latitude\":43.63215007,\"longitude\":-79.38426231,\"height\":38.512,"
            "\"std_n\":0.009789,\"std_e\":0.009023,\"std_d\":0.017778,\"satellites\":16}],"
            "\"model\":\"Unknown DJI Model\",\"camera\":null,\"firmware\":null}");
}

TEST(ParseMrk, PreviewOfTheColumnLayoutWhateverTheName) {
  TempFolder folder;
  // A column layout with a header row: the second event lacks the last column, so its satellites
  // are null; camera and firmware come from the "#" lines, and the name events.txt does not
  // matter.
  const std::string text =
      "# Camera Model Name: ZENMUSE P1\n# Firmware Version: 04.01.01.06\n"
      "Index Week TOW Lat Lon Height X Y Z StdN StdE StdD Filename Sats\n"
      "12 2245 345600.25 55.75 37.61 180.5 1 2 3 0.01 0.02 0.03 DJI_0012.JPG 21\n"
      "13 2245 345602.25 55.76 37.62 181.5 1 2 3 0.01 0.02 0.03 DJI_0013.JPG\n";
  const auto answer = parse_mrk(folder.write("events.txt", text).string());
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->dump(),
            "{\"count\":2,\"marks\":["
            "{\"index\":12,\"filename\":\"DJI_0012.JPG\",\"latitude\":55.75,\"longitude\":37.61,\"height\":180.5,"
            "\"std_n\":0.01,\"std_e\":0.02,\"std_d\":0.03,\"satellites\":21},"
            "{\"index\":13,\"filename\":\"DJI_0013.JPG\",\"latitude\":55.76,\"longitude\":37.62,\"height\":181.5,"
            "\"std_n\":0.01,\"std_e\":0.02,\"std_d\":0.03,\"satellites\":null}],"
            "\"model\":\"Matrice 300 RTK\",\"camera\":\"ZENMUSE P1\",\"firmware\":\"04.01.01.06\"}");
}

// A camera-event file in gzip is read whatever its name, bounded as a plain one is; another
// compression is refused with its name; the preview, the check and the run read it alike.
TEST(ParseMrk, ACompressedFileIsJudgedByItsContent) {
  TempFolder folder;
  const auto plain = parse_mrk(folder.write("plain.MRK", kDjiMrk).string());
  ASSERT_TRUE(plain.has_value()) << plain.error();
  const std::string events = validate_answer(true, "MRK", "2 меток камеры, модель: Unknown DJI Model");
  const std::string member = gzip_member(kDjiMrk);
  struct Case {
    std::string name;
    std::string content;
    // An empty error means the marks must equal those of the uncompressed file.
    std::string error;  // start of the text; empty: the plain file's marks
  } cases[] = {
      {"Timestamp.MRK", member, ""},
      {"Timestamp.MRK", gzip_member(kDjiMrk.substr(0, 50)) + gzip_member(kDjiMrk.substr(50)), ""},
      {"Timestamp.MRK.gz", member, ""},
      {"Timestamp.MRK", bzip2_start(), "Файл сжат (bzip2), его нужно сначала распаковать: {}\n\nРаспакуйте файл и выберите распакованный файл меток камеры."},
      {"Timestamp.MRK", zip_start(), "Файл сжат (ZIP), его нужно сначала распаковать: {}\n\nРаспакуйте файл и выберите распакованный файл меток камеры."},
      {"Timestamp.MRK", gzip_member(tar_of("Timestamp.MRK", kDjiMrk)), "Файл сжат (TAR), его нужно сначала распаковать: {}"},
      {"Timestamp.MRK", member.substr(0, member.size() - 4),
       "Файл сжат (gzip), но не распаковывается: {}\n\nРаспакуйте его сами или выберите несжатый файл меток камеры."},
      // Unpacked, the text is Windows-1251: now that is the trouble.
      {"Timestamp.MRK", gzip_member("# \xCA\xE0\xEC\xE5\xF0\xE0\n" + kDjiMrk),
       "Не удалось прочитать MRK файл: это не текст в кодировке UTF-8"},
      {"Timestamp.MRK", gzip_member(std::string((std::size_t{64} << 20) + 1, '\n')),
       "Файл после распаковки больше 64 МБ — это не файл меток камеры одного полёта: {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " holding " + c.content.substr(0, 8));
    const std::string path = folder.write(c.name, c.content).native();
    const auto answer = parse_mrk(path);
    const auto checked = validate_file(path).value();
    if (c.error.empty()) {
      ASSERT_TRUE(answer.has_value()) << answer.error();
      EXPECT_EQ(*answer, *plain);
      if (c.name.ends_with(".MRK")) {
        // validate_file's verdict is compared only for names ending in .MRK.
        EXPECT_EQ(checked.dump(), events);
      }
      continue;
    }
    std::string error = c.error;
    // The first "{}" in an expected text stands for the file's path; each text carries at most
    // one.
    if (const auto at = error.find("{}"); at != std::string::npos) error.replace(at, 2, path);
    ASSERT_FALSE(answer.has_value()) << answer->dump();
    EXPECT_TRUE(answer.error().starts_with(error)) << answer.error();
    // A refused camera-event file is invalid but still typed MRK in validate_file's verdict.
    EXPECT_FALSE(checked.at("valid").get<bool>());
    EXPECT_EQ(checked.at("file_type"), "MRK");
  }
}

TEST(ParseMrk, FailureTexts) {
  TempFolder folder;
  std::string tenth_line_bad = "# Camera Model Name: FC6310\n\n\n\n\n\n\n\nIndex\tToW\tWeek\n";
  tenth_line_bad += "1\t196508.8\t[22x5]\t10,N\t-12,E\t185,V\t43.6,Lat\t-79.3,Lon\t38.4,Ellh\n";
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/nonexistent/Timestamp.MRK", "Файл не найден: /nonexistent/Timestamp.MRK"},
      {folder.write("empty.MRK", "").string(), "MRK файл пуст — не содержит меток камеры. Возможно, это неправильный файл."},
      {folder.write("titles.MRK", "# File Version: 1\r\nIndex\r\n").string(),
       "MRK файл пуст — не содержит меток камеры. Возможно, это неправильный файл."},
      {folder.write("bad.MRK", tenth_line_bad).string(),
       "Ошибка в строке 10 MRK файла: invalid GPS week: '[22x5]'. Файл повреждён или имеет нестандартный формат."},
      {folder.write("rover.mrk", kObs).string(),
       "Ошибка в строке 1 MRK файла: expected at least 13 fields, got 8. Файл повреждён или имеет нестандартный формат."},
      // Saved in Windows-1251 ("# Камера"): the encoding is the trouble, not the access rights.
      {folder.write("cp1251.MRK", "# \xCA\xE0\xEC\xE5\xF0\xE0\n" + std::string(kDjiMrk)).string(),
       "Не удалось прочитать MRK файл: это не текст в кодировке UTF-8 (stream did not contain valid UTF-8). Возможно, "
       "файл сохранён в другой кодировке (например, Windows-1251). Возьмите исходный Timestamp.MRK из папки полёта DJI "
       "или сохраните файл в UTF-8."},
      {folder.path().string(), "Не удалось прочитать MRK файл: Is a directory (os error 21). Проверьте права доступа."},
      {folder.fifo("fifo.MRK").string(),
       "Файл не является обычным файлом (это именованный канал): " + (folder.path() / "fifo.MRK").string()},
      {"/dev/zero", "Файл не является обычным файлом (это устройство): /dev/zero"},
      {folder.link("zero.MRK", "/dev/zero").string(),
       "Файл не является обычным файлом (это устройство): " + (folder.path() / "zero.MRK").string()},
      // The NUL would cut the path short at the valid file "ok.MRK".
      {folder.write("ok.MRK", kDjiMrk).string() + std::string(1, '\0') + "tail",
       "Файл не найден: " + (folder.path() / "ok.MRK").string() + std::string(1, '\0') + "tail"},
      {sparse_file(folder, "huge.MRK", std::uintmax_t{1} << 31).string(),
       "MRK файл слишком велик (2048.0 МБ), файл меток камеры не бывает больше 64 МБ. Возможно, это неправильный файл."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Only fifo.MRK is handed to the helper, as the one path whose opening could wait.
    const auto answer = parsers::test_support::returns_without_waiting([&] { return parse_mrk(c.path); },
                                                                       {folder.path() / "fifo.MRK"});
    ASSERT_FALSE(answer.has_value()) << answer->dump();
    EXPECT_EQ(answer.error(), c.error);
  }
}

}  // namespace
}  // namespace kestrivon::commands
