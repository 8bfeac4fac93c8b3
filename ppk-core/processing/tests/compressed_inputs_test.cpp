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
using test_support::gzip_member;

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().native());
  return names;
}

TEST(CompressedInputs, NamesThatAnnounceACompression) {
  const std::pair<const char*, InputCompression> cases[] = {
      {"/d/rover.obs", InputCompression::None},
      {"/d/base.24O", InputCompression::None},
      {"/d/brdc0920.05n", InputCompression::None},
      {"/d/brdc0920.05n.gz", InputCompression::Gzip},
      {"/d/BRDC0920.05N.GZ", InputCompression::Gzip},
      {"/d/nav.Z", InputCompression::UnixCompress},
      {"/d/nav.z", InputCompression::UnixCompress},
      {"/d/flight.zip", InputCompression::Zip},
      {"/d/flight.tar", InputCompression::Tar},
      {"/d/flight.tar.gz", InputCompression::Tar},
      {"/d/base.12d", InputCompression::Hatanaka},
      {"/d/base.12D", InputCompression::Hatanaka},
      {"/d/BASE00RUS_R_20240920000_01D_30S_MO.crx", InputCompression::Hatanaka},
      {"/d/BASE00RUS_R_20240920000_01D_30S_MO.crx.gz", InputCompression::Hatanaka},
      {"/d/base.12d.gz", InputCompression::Hatanaka},
      // Names RTKLIB once sent to the shell but that announce nothing: read as they are.
      {"/d/rover.obd", InputCompression::None},
      {"/d.gz/rover.obs", InputCompression::None},
      {"/d/.gz", InputCompression::None},
      {"/d/gz", InputCompression::None},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(compression_of_name(path), expected) << path;
}

TEST(CompressedInputs, GzipUnpackedIntoTheRunsFolderAndGoneWithTheRun) {
  TempFolder folder;
  const fs::path work = folder.path() / "work";
  fs::create_directory(work);
  const std::string plain = "     2.11           OBSERVATION DATA    G (GPS)             RINEX VERSION / TYPE\n";
  const std::string second = std::string(300000, 'x') + "\n";
  // Two members, as concatenated gzip files are, then trailing zero padding that gzip ignores too.
  const fs::path gz = folder.write("rover.obs.gz", gzip_member(plain) + gzip_member(second) + std::string(16, '\0'));
  const fs::path untouched = folder.write("base.05o", "base");
  const fs::path nav = folder.write("BRDC0150.13N.GZ", gzip_member("nav"));
  const std::vector<std::string> paths = {gz.native(), untouched.native(), nav.native()};
  {
    auto inputs = UnpackedInputs::prepare(paths, work);
    ASSERT_TRUE(inputs) << unpack_error_text(inputs.error());
    EXPECT_EQ(inputs->sources(), paths);
    EXPECT_TRUE(inputs->unpacked(0));
    EXPECT_FALSE(inputs->unpacked(1));
    EXPECT_TRUE(inputs->unpacked(2));
    EXPECT_EQ(inputs->paths()[1], untouched.native());
    EXPECT_EQ(inputs->paths()[0], (work / "input0.obs").native());
    EXPECT_EQ(inputs->paths()[2], (work / "input2.13n").native());
    EXPECT_EQ(parsers::read_file_bytes(inputs->paths()[0]).value(), plain + second);
    EXPECT_EQ(parsers::read_file_bytes(inputs->paths()[2]).value(), "nav");
    UnpackedInputs moved = std::move(*inputs);
    EXPECT_EQ(names_in(work), (std::set<std::string>{"input0.obs", "input2.13n"}));
  }
  EXPECT_TRUE(names_in(work).empty());
  EXPECT_EQ(names_in(folder.path()), (std::set<std::string>{"rover.obs.gz", "base.05o", "BRDC0150.13N.GZ", "work"}));
}

TEST(CompressedInputs, EveryFaultIsAClearTextNamingTheFile) {
  TempFolder folder;
  const fs::path work = folder.path() / "work";
  fs::create_directory(work);
  const std::string member = gzip_member(std::string(100000, 'r'));
  struct Case {
    std::string name;
    std::string content;
    UnpackError::Kind kind;
    std::string text_start;
  } cases[] = {
      {"plain.obs.gz", "     2.11           OBSERVATION DATA\n", UnpackError::Kind::NotGzip,
       "Файл назван как сжатый gzip (.gz), но не распаковывается: "},
      {"empty.nav.gz", "", UnpackError::Kind::NotGzip, "Файл назван как сжатый gzip (.gz), но не распаковывается: "},
      {"cut.nav.gz", member.substr(0, member.size() / 2), UnpackError::Kind::NotGzip,
       "Файл назван как сжатый gzip (.gz), но не распаковывается: "},
      {"nav.Z", "\x1f\x9d", UnpackError::Kind::Compressed, "Файл сжат (compress, .Z), его нужно сначала распаковать: "},
      {"base.12d", "1.0", UnpackError::Kind::Compressed,
       "Файл сжат (Hatanaka, Compact RINEX), его нужно сначала распаковать: "},
      {"base.crx.gz", member, UnpackError::Kind::Compressed,
       "Файл сжат (Hatanaka, Compact RINEX), его нужно сначала распаковать: "},
      {"all.zip", "PK", UnpackError::Kind::Compressed, "Файл сжат (ZIP), его нужно сначала распаковать: "},
      {"all.tar", "", UnpackError::Kind::Compressed, "Файл сжат (TAR), его нужно сначала распаковать: "},
  };
  for (const Case& c : cases) {
    const fs::path path = folder.write(c.name, c.content);
    const std::vector<std::string> paths = {path.native()};
    auto inputs = UnpackedInputs::prepare(paths, work);
    ASSERT_FALSE(inputs) << c.name;
    EXPECT_EQ(inputs.error().kind, c.kind) << c.name;
    const std::string text = unpack_error_text(inputs.error());
    EXPECT_EQ(text.substr(0, c.text_start.size()), c.text_start) << c.name;
    EXPECT_NE(text.find(path.native()), std::string::npos) << text;
    // A copy begun is gone with the failure.
    EXPECT_TRUE(names_in(work).empty()) << c.name;
  }
  EXPECT_EQ(names_in(folder.path()).size(), std::size(cases) + 1);
}

TEST(CompressedInputs, ARefusedInputLeavesNothingUnpacked) {
  TempFolder folder;
  const fs::path nav = folder.write("nav.05n.gz", gzip_member("nav"));
  const fs::path hatanaka = folder.write("base.05d", "1.0");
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
