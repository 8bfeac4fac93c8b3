/*
 * Checks how UnpackedInputs::prepare turns a list of input paths into paths a reader can open.
 * Gzip content is recognised by its bytes, not its name, and unpacked as a copy into a work
 * folder, while plain content is handed back under its own path. Any other recognised compression
 * or archive is refused with an UnpackError, which unpack_error_text turns into the user's text
 * naming the file. The prepared object owns its copies: they last as long as it does and are
 * removed with it, and a failed prepare leaves the work folder empty even when an earlier input
 * would have unpacked.
 */
#include <kestrivon/parsers/test_support/temp_files.hpp>
#include <kestrivon/parsers/text.hpp>
#include <kestrivon/processing/compressed_inputs.hpp>
#include <kestrivon/processing/test_support/gzip.hpp>

#include <gtest/gtest.h>

#include <set>

namespace kestrivon::processing {
namespace {

namespace fs = std::filesystem;
using parsers::test_support::TempFolder;
using namespace test_support;

// Collects the names of the folder's direct entries into a set, so comparisons do not depend on
// the order the directory lists them in.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().native());
  return names;
}

// What a file holds decides, whatever its name: gzip is unpacked under any name, a file a browser has
// already unpacked is read as it is under its .gz name, and every other compression or archive is
// refused by its opening bytes, also inside a gzip file.
TEST(CompressedInputs, TheContentDecidesNotTheName) {
  TempFolder folder;
  const fs::path work = folder.path() / "work";
  fs::create_directory(work);
  const std::string rinex = "     2.11           OBSERVATION DATA    G (GPS)             RINEX VERSION / TYPE\n";
  // Copy names in the cases follow the input's index and inner extension: "rover.obs" at index 0
  // gives input0.obs, a .gz suffix is dropped, "13N" becomes lower case, and a name without an
  // extension gets .dat.
  struct Case {
    std::string name;
    std::string content;
    std::string refusal;  // the start of the text; empty: read, unpacked or as it is
    std::string copy;     // the unpacked copy's name; empty: read as it is
  } cases[] = {
      {"rover.obs", gzip_member(rinex), "", "input0.obs"},
      {"BRDC0150.13N", gzip_member(rinex), "", "input0.13n"},
      {"rover", gzip_member(rinex), "", "input0.dat"},
      {"rover.obs.gz", gzip_member(rinex), "", "input0.obs"},
      {"brdc0150.25n.gz", rinex, "", ""},
      {"nav.Z", rinex, "", ""},
      {"base.12d", rinex, "", ""},
      {"flight.zip", rinex, "", ""},
      {"rover.obs.bz2", bzip2_start(), "Файл сжат (bzip2), его нужно сначала распаковать: ", ""},
      {"rover.obs", bzip2_start(), "Файл сжат (bzip2), его нужно сначала распаковать: ", ""},
      {"rover.obs.xz", xz_start(), "Файл сжат (xz), его нужно сначала распаковать: ", ""},
      {"rover.obs.zst", zstd_start(), "Файл сжат (Zstandard), его нужно сначала распаковать: ", ""},
      {"rover.obs", compress_start(), "Файл сжат (compress, .Z), его нужно сначала распаковать: ", ""},
      {"flight.obs", zip_start(), "Файл сжат (ZIP), его нужно сначала распаковать: ", ""},
      {"flight.7z", seven_zip_start(), "Файл сжат (7-Zip), его нужно сначала распаковать: ", ""},
      {"flight.rar", rar_start(), "Файл сжат (RAR), его нужно сначала распаковать: ", ""},
      {"flight.obs", tar_of("rover.obs", rinex), "Файл сжат (TAR), его нужно сначала распаковать: ", ""},
      {"flight.tgz", gzip_member(tar_of("rover.obs", rinex)), "Файл сжат (TAR), его нужно сначала распаковать: ", ""},
      {"base.obs", compact_rinex_start(), "Файл сжат (Hatanaka, Compact RINEX), его нужно сначала распаковать: ", ""},
      {"base.obs.gz", gzip_member(compact_rinex_start()),
       "Файл сжат (Hatanaka, Compact RINEX), его нужно сначала распаковать: ", ""},
      {"rover.obs.gz", gzip_member(bzip2_start()), "Файл сжат (bzip2), его нужно сначала распаковать: ", ""},
      {"twice.obs.gz", gzip_member(gzip_member(rinex)), "Файл сжат (gzip), его нужно сначала распаковать: ", ""},
  };
  for (const Case& c : cases) {
    // Each failure is reported with the file name and the first 8 content bytes, where the kinds
    // of content differ.
    SCOPED_TRACE(c.name + " holding " + c.content.substr(0, 8));
    const fs::path path = folder.write(c.name, c.content);
    const std::vector<std::string> paths = {path.native()};
    auto inputs = UnpackedInputs::prepare(paths, work);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(inputs);
      // The refusal text is the case's opening, then the full path, then one fixed closing
      // sentence after a blank line.
      EXPECT_EQ(unpack_error_text(inputs.error()),
                c.refusal + path.native() + "\n\nРаспакуйте файл и выберите распакованный RINEX-файл.");
    } else {
      ASSERT_TRUE(inputs) << unpack_error_text(inputs.error());
      // An unpacked input is replaced by its copy in the work folder; a plain one keeps its
      // original path, whatever its name suggests.
      EXPECT_EQ(inputs->paths()[0], c.copy.empty() ? path.native() : (work / c.copy).native());
      // Either way the bytes read back are exactly the plain RINEX header, so a plain file under a
      // .gz, .Z or .zip name is read unaltered.
      EXPECT_EQ(parsers::read_file_bytes(inputs->paths()[0]).value(), rinex);
    }
    // inputs goes out of scope at the end of each iteration and its copy goes with it, so every
    // case starts with an empty work folder; the original is removed here as well.
    fs::remove(path);
  }
}

TEST(CompressedInputs, GzipUnpackedIntoTheRunsFolderAndGoneWithTheRun) {
  TempFolder folder;
  const fs::path work = folder.path() / "work";
  fs::create_directory(work);
  const std::string plain = "     2.11           OBSERVATION DATA    G (GPS)             RINEX VERSION / TYPE\n";
  // A 300000-byte second member makes the unpacked result much longer than the first member alone,
  // so the check below sees whether both members were read.
  const std::string second = std::string(300000, 'x') + "\n";
  // Two members, as concatenated gzip files are, then trailing zero padding that gzip ignores too.
  const fs::path gz = folder.write("rover.obs.gz", gzip_member(plain) + gzip_member(second) + std::string(16, '\0'));
  const fs::path untouched = folder.write("base.05o", "base");
  const fs::path nav = folder.write("BRDC0150.13N.GZ", gzip_member("nav"));
  const std::vector<std::string> paths = {gz.native(), untouched.native(), nav.native()};
  {
    auto inputs = UnpackedInputs::prepare(paths, work);
    ASSERT_TRUE(inputs) << unpack_error_text(inputs.error());
    // sources() keeps the paths as given and in order, while paths() holds what to open.
    EXPECT_EQ(inputs->sources(), paths);
    EXPECT_TRUE(inputs->unpacked(0));
    EXPECT_FALSE(inputs->unpacked(1));
    EXPECT_TRUE(inputs->unpacked(2));
    EXPECT_EQ(inputs->paths()[1], untouched.native());
    // Copy names use the input's position: index 0 gives input0 and index 2 gives input2, and the
    // untouched index 1 gets no copy.
    EXPECT_EQ(inputs->paths()[0], (work / "input0.obs").native());
    // "BRDC0150.13N.GZ" loses its upper-case .GZ suffix just as a lower-case one would, and its
    // extension is lowered to .13n.
    EXPECT_EQ(inputs->paths()[2], (work / "input2.13n").native());
    EXPECT_EQ(parsers::read_file_bytes(inputs->paths()[0]).value(), plain + second);
    EXPECT_EQ(parsers::read_file_bytes(inputs->paths()[2]).value(), "nav");
    // Moving the object keeps both copies in place; they disappear only when the block ends and
    // the objects are destroyed, as the check after the block shows.
    UnpackedInputs moved = std::move(*inputs);
    EXPECT_EQ(names_in(work), (std::set<std::string>{"input0.obs", "input2.13n"}));
  }
  EXPECT_TRUE(names_in(work).empty());
  // The originals and the work folder itself are left as they were.
  EXPECT_EQ(names_in(folder.path()), (std::set<std::string>{"rover.obs.gz", "base.05o", "BRDC0150.13N.GZ", "work"}));
}

TEST(CompressedInputs, EveryFaultIsAClearTextNamingTheFile) {
  TempFolder folder;
  const fs::path work = folder.path() / "work";
  fs::create_directory(work);
  const std::string member = gzip_member(std::string(100000, 'r'));
  // Content that starts with the gzip signature but does not unpack gives NotGzip, even under a
  // name without .gz; a recognised compression or archive gives Compressed, also when it is found
  // inside a gzip.
  struct Case {
    std::string name;
    std::string content;
    UnpackError::Kind kind;
    std::string text_start;
  } cases[] = {
      {"plain.obs.gz", std::string("\x1f\x8b", 2) + "     2.11           OBSERVATION DATA\n", UnpackError::Kind::NotGzip,
       "Файл сжат (gzip), но не распаковывается: "},
      {"magic-only.nav.gz", "\x1f\x8b", UnpackError::Kind::NotGzip, "Файл сжат (gzip), но не распаковывается: "},
      {"cut.nav.gz", member.substr(0, member.size() / 2), UnpackError::Kind::NotGzip,
       "Файл сжат (gzip), но не распаковывается: "},
      {"cut.nav", member.substr(0, 12), UnpackError::Kind::NotGzip, "Файл сжат (gzip), но не распаковывается: "},
      {"nav.Z", "\x1f\x9d", UnpackError::Kind::Compressed, "Файл сжат (compress, .Z), его нужно сначала распаковать: "},
      {"base.12d", compact_rinex_start(), UnpackError::Kind::Compressed,
       "Файл сжат (Hatanaka, Compact RINEX), его нужно сначала распаковать: "},
      {"base.crx.gz", gzip_member(compact_rinex_start() + std::string(100000, 'r')), UnpackError::Kind::Compressed,
       "Файл сжат (Hatanaka, Compact RINEX), его нужно сначала распаковать: "},
      {"all.zip", zip_start(), UnpackError::Kind::Compressed, "Файл сжат (ZIP), его нужно сначала распаковать: "},
      {"all.tar", tar_of("base.obs", ""), UnpackError::Kind::Compressed, "Файл сжат (TAR), его нужно сначала распаковать: "},
  };
  for (const Case& c : cases) {
    const fs::path path = folder.write(c.name, c.content);
    const std::vector<std::string> paths = {path.native()};
    auto inputs = UnpackedInputs::prepare(paths, work);
    ASSERT_FALSE(inputs) << c.name;
    EXPECT_EQ(inputs.error().kind, c.kind) << c.name;
    const std::string text = unpack_error_text(inputs.error());
    EXPECT_EQ(text.substr(0, c.text_start.size()), c.text_start) << c.name;
    // Besides the fixed opening, the text must contain the full path somewhere.
    EXPECT_NE(text.find(path.native()), std::string::npos) << text;
    // A copy begun is gone with the failure.
    EXPECT_TRUE(names_in(work).empty()) << c.name;
  }
  // Every case used a distinct name, so the folder holds one file per case plus the work folder.
  EXPECT_EQ(names_in(folder.path()).size(), std::size(cases) + 1);
}

// The first input is a gzip that would unpack and the second is Compact RINEX: prepare fails on
// the second, reports its path, and no copy made for the first is left behind.
TEST(CompressedInputs, ARefusedInputLeavesNothingUnpacked) {
  TempFolder folder;
  const fs::path nav = folder.write("nav.05n.gz", gzip_member("nav"));
  const fs::path hatanaka = folder.write("base.05d", compact_rinex_start());
  const std::vector<std::string> paths = {nav.native(), hatanaka.native()};
  const fs::path work = folder.path() / "work";
  fs::create_directory(work);
  auto inputs = UnpackedInputs::prepare(paths, work);
  ASSERT_FALSE(inputs);
  EXPECT_EQ(inputs.error().kind, UnpackError::Kind::Compressed);
  EXPECT_EQ(inputs.error().path, hatanaka.native());
  EXPECT_TRUE(names_in(work).empty());
}

}  // namespace
}  // namespace kestrivon::processing
