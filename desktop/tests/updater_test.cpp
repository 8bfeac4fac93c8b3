/*
 * Exercises the desktop updater end to end: semantic version parsing and ordering, release
 * manifest parsing, minisign verification, installing a gzip tar package over three install
 * layouts, repairing installs killed midway, and the whole check-download-install flow against a
 * loopback HTTPS server. Helpers make real keys and signatures by running the minisign tool at the
 * path the KESTRIVON_MINISIGN macro names, write packages with libarchive, and compare whole
 * folder trees through snapshot maps taken before and after each step. Crash cases fork a child
 * whose rename hook raises SIGKILL at a chosen rename, so the parent sees exactly what a killed
 * install leaves on disk. Tests that touch the disk each make their own temporary folder, so no
 * two share files.
 */
#include "https_test_server.hpp"

#include <kestrivon/desktop/updater.hpp>

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace kestrivon::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using test_support::HttpsTestServer;
using test_support::Reply;

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string rather
// than an exception, so a comparison against expected content simply fails.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Parent folders are created first, so callers can write deep paths into a fresh tree; an existing
// file is truncated and replaced.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string base64(const std::string& bytes) {
  // sodium_base64_encoded_len counts the terminating NUL, so for 3 input bytes it returns 5: four
  // Base64 characters plus the NUL that sodium_bin2base64 writes.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // Drops that trailing NUL so the string holds only the Base64 text, 4 characters in the 3-byte
  // example.
  out.resize(out.size() - 1);
  return out;
}

// Owns a fresh folder under the system temporary folder for one test and deletes it, with
// everything in it, when it goes out of scope.
class Folder {
 public:
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "updater-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer in place with a unique suffix and creates the
    // folder with owner-only access; the pointer it returns is into that same buffer.
    path_ = ::mkdtemp(pattern.data());
  }
  // Recursive removal also deletes anything an install or a repair left inside, so no test sees
  // another test's leftovers.
  ~Folder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A minisign key pair made with the minisign tool itself.
struct SigningKey {
  // Paths of the secret and public key files the minisign tool writes into the test folder.
  fs::path secret, public_file;
  std::string public_base64;  // as the build setting carries it
};

// -G makes a new key pair, -W leaves the secret key without a password so signing needs no prompt,
// and -f overwrites keys of the same name; the tool's output is silenced and only its exit status
// is checked.
SigningKey make_key(const fs::path& folder, const std::string& name) {
  SigningKey key{folder / (name + ".key"), folder / (name + ".pub"), {}};
  const std::string command = std::string(KESTRIVON_MINISIGN) + " -G -W -f -p '" + key.public_file.string() + "' -s '" +
                              key.secret.string() + "' >/dev/null 2>&1";
  // EXPECT rather than ASSERT: on failure the helper still goes on to read the public key file,
  // and the later verification steps fail with their own messages; the command is printed for
  // diagnosis.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  // Encodes the whole public key file, its comment line included, not only the key line.
  key.public_base64 = base64(read_file(key.public_file));
  return key;
}

// Base64 of the signature file minisign writes for `file` (legacy or pre-hashed form).
std::string sign(const SigningKey& key, const fs::path& file, bool legacy = false, const std::string& comment = "release") {
  // The signature is written beside the file under the .minisig suffix, so signing the same file
  // again overwrites the earlier signature.
  const fs::path signature = file.string() + ".minisig";
  // -l selects the legacy form that signs the file bytes directly; without it minisign signs a
  // hash of the file. -t sets the trusted comment, which the signature also covers and which
  // verify_minisign returns on success.
  const std::string command = std::string(KESTRIVON_MINISIGN) + " -S " + (legacy ? "-l " : "") + "-s '" +
                              key.secret.string() + "' -m '" + file.string() + "' -x '" + signature.string() + "' -t '" +
                              comment + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  // Returns the entire signature file Base64-encoded, both comment lines included, which is the
  // form the manifest's signature field carries in these tests.
  return base64(read_file(signature));
}

// One archive member for write_package: kind chooses the entry type and mode becomes the entry's
// permission bits, 0755 unless a case overrides it.
struct Entry {
  std::string name;
  char kind = 'f';  // f file, d folder, s symbolic link, h hard link, p named pipe
  std::string content;  // file content, or the link target
  unsigned mode = 0755;
};

// A gzip-compressed tar archive with exactly these entries.
void write_package(const fs::path& path, const std::vector<Entry>& entries) {
  // The gzip filter and the tar format must both be set on the handle before it is opened, as
  // libarchive requires.
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  // The pax restricted format writes plain ustar headers where they suffice and adds pax extended
  // headers only when an entry needs them.
  archive_write_set_format_pax_restricted(a);
  // ASSERT_EQ in a void function returns from write_package on failure, so the calling test goes
  // on without a package file and fails later at the install.
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case 'd': archive_entry_set_filetype(entry, AE_IFDIR); break;
      // A symbolic link keeps its target in content and carries no data.
      case 's': archive_entry_set_filetype(entry, AE_IFLNK); archive_entry_set_symlink(entry, e.content.c_str()); break;
      // A hard link entry names another path (content) as its target and is given no size, so no
      // data follows its header.
      case 'h': archive_entry_set_filetype(entry, AE_IFREG); archive_entry_set_hardlink(entry, e.content.c_str()); break;
      case 'p': archive_entry_set_filetype(entry, AE_IFIFO); break;
      // The default branch covers 'f' and any unknown kind; the size must be set before the header
      // is written so a reader knows how many data bytes follow.
      default: archive_entry_set_filetype(entry, AE_IFREG); archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, entry);
    // Only regular files get a body; every other kind is a header alone, matching the zero size it
    // was given.
    if (e.kind == 'f') archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing flushes the gzip stream and writes the tar end marker; freeing releases the handle.
  archive_write_close(a);
  archive_write_free(a);
}

// Every path below `root` with its content, to show that nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // std::map keeps keys sorted, so two snapshots compare equal exactly when the same relative
  // paths hold the same contents.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Anything that is not a regular file after following links, such as a folder, a named pipe or
    // a link to a folder, is recorded as "<dir>", so a snapshot notices a path appearing or
    // vanishing but not a folder turning into a pipe.
    files[fs::relative(entry.path(), root).string()] = entry.is_regular_file() ? read_file(entry.path()) : "<dir>";
  }
  return files;
}

// ---------------------------------------------------------------------------------------------

TEST(SemanticVersion, ReadsOnlySemVer) {
  // The last accepted case is the largest 64-bit unsigned value, so each version number must fit
  // in a uint64.
  for (const char* good : {"0.3.0", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x.7.z.92", "1.0.0+20130313144700",
                           "1.0.0-beta+exp.sha.5114f85", "18446744073709551615.0.0"}) {
    EXPECT_TRUE(parse_semantic_version(good)) << good;
  }
  // Rejected: a missing or extra part, leading zeros in a number or in a numeric pre-release
  // identifier, empty pre-release or build parts, a "v" prefix, an empty identifier, a trailing
  // space, a non-ASCII character, a number one past the 64-bit limit, and a leading minus.
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-01", "1.2.3-", "1.2.3+", "v1.2.3", "1.2.3-a..b",
                          "1.2.3 ", "1.2.3-ä", "18446744073709551616.0.0", "-1.2.3"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

TEST(SemanticVersion, OrdersByPrecedence) {
  // Strictly ascending by SemVer precedence: a pre-release sorts before its release, numeric
  // identifiers compare as numbers (beta.2 before beta.11, 0.3.1 before 0.10.0), and a longer
  // identifier list wins when the shared part is equal.
  const std::vector<std::string> ascending{"0.3.0-rc.1", "0.3.0", "0.3.1", "0.10.0", "1.0.0-alpha", "1.0.0-alpha.1",
                                           "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
                                           "1.0.0-rc.1", "1.0.0", "2.0.0", "10.0.0"};
  // Every ordered pair is compared, so both directions and self-comparison are checked; the
  // expected result is exactly -1, 0 or 1, not merely its sign.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      const int order = compare_precedence(*parse_semantic_version(ascending[i]), *parse_semantic_version(ascending[j]));
      EXPECT_EQ(order, i < j ? -1 : (i == j ? 0 : 1)) << ascending[i] << " vs " << ascending[j];
    }
  }
  // Build metadata never takes part in precedence, so two builds of 1.0.0 compare equal.
  EXPECT_EQ(compare_precedence(*parse_semantic_version("1.0.0+build.1"), *parse_semantic_version("1.0.0+build.2")), 0);
}

TEST(ReleaseManifest, RefusesBadManifestsWithClearTexts) {
  // One byte over kMaxNotesBytes; the expected text for that case spells out 65536, so the
  // constant and the message must agree.
  const std::string huge_notes(kMaxNotesBytes + 1, 'x');
  // Each case pairs a manifest text with a substring its error must contain; the specific reason
  // comes with a common prefix that is checked separately below.
  const struct {
    std::string text, expected;
  } cases[] = {
      {"<html>Bad gateway</html>", "это не JSON"},
      {"", "это не JSON"},
      {R"({"version": 4, "platforms": {}})", "`version`: invalid type: integer `4`, expected a string"},
      {R"({"version": "0.4", "platforms": {}})", "не по SemVer 2.0.0"},
      {R"({"version": "0.4.0", "notes": ")" + huge_notes + R"(", "platforms": {}})", "`notes` длиннее 65536 байт"},
      {R"({"version": "0.4.0", "notes": ["a"], "platforms": {}})", "`notes`: invalid type"},
      {R"({"version": "0.4.0", "platforms": []})", "`platforms`: invalid type"},
      {R"({"version": "0.4.0", "version": "0.5.0", "platforms": {}})", "duplicate field `version`"},
      {R"({"platforms": {}})", "missing field `version`"},
      {R"({"version": "0.4.0", "platforms": {"linux-x86_64": {"url": "http://x/p", "signature": "s"}}})", "адрес пакета не https://"},
      {R"({"version": "0.4.0", "platforms": {"linux-x86_64": {"url": "file:///etc/passwd", "signature": "s"}}})", "адрес пакета не https://"},
      {R"({"version": "0.4.0", "platforms": {"linux-x86_64": {"url": 5, "signature": "s"}}})", "`url`: invalid type"},
      {R"({"version": "0.4.0", "platforms": {"linux-x86_64": {"url": "https://x/p"}}})", "missing field `signature`"},
  };
  // Every case is parsed for the linux-x86_64 key; texts are cut to 80 characters in failure
  // messages because one case holds over 64 KiB of notes.
  for (const auto& c : cases) {
    const auto read = parse_release_manifest(c.text, "linux-x86_64");
    ASSERT_FALSE(read) << c.text.substr(0, 80);
    EXPECT_THAT(read.error(), HasSubstr(c.expected)) << c.text.substr(0, 80);
    EXPECT_THAT(read.error(), HasSubstr("Сведения о выпуске на сервере обновлений неверны")) << c.text.substr(0, 80);
  }
  // A valid manifest that lacks this platform fails with its own English text, compared exactly,
  // without the common prefix the malformed cases carry.
  const auto other = parse_release_manifest(R"({"version": "0.4.0", "platforms": {"windows-x86_64": {"url": "https://x", "signature": "s"}}})",
                                            "linux-x86_64");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "no update for platform linux-x86_64 in the release manifest");
  // pub_date is accepted but not checked; the offer keeps the version, notes, package URL and
  // signature text exactly as given.
  const auto good = parse_release_manifest(
      R"({"version": "0.4.0", "notes": "Исправления", "pub_date": "2026-12-01T00:00:00Z", "platforms": {"linux-x86_64": {"url": "https://h/p.tar.gz", "signature": "c2ln"}}})",
      "linux-x86_64");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->version, "0.4.0");
  EXPECT_EQ(good->notes, "Исправления");
  EXPECT_EQ(good->url, "https://h/p.tar.gz");
  EXPECT_EQ(good->signature, "c2ln");
}

// Fixture giving each test a fresh key pair and a small package file; the new Folder per test
// means keys never carry over between tests.
class Signatures : public ::testing::Test {
 protected:
  void SetUp() override {
    key = make_key(folder.path(), "release");
    file = folder.path() / "package.tar.gz";
    write_file(file, "package bytes\n");
  }
  Folder folder;
  SigningKey key;
  fs::path file;
};

// Both signing forms must verify, and the result is the trusted comment text, which later checks
// compare with the offered release.
TEST_F(Signatures, AcceptsLegacyAndPrehashedForms) {
  for (const bool legacy : {true, false}) {
    const auto verified = verify_minisign(key.public_base64, sign(key, file, legacy, "kestrivon-ppk 0.4.0 linux-x86_64"), file);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(*verified, "kestrivon-ppk 0.4.0 linux-x86_64");
  }
}

TEST_F(Signatures, RefusesEverythingThatDoesNotVerify) {
  // The valid signature is decoded back to the raw signature file so single fields can be altered
  // and encoded again.
  const std::string good = sign(key, file);
  std::string signature_file;
  // sodium_init must not fail before libsodium helpers are used; ASSERT_GE also accepts 1, which
  // it returns when already initialised.
  ASSERT_GE(sodium_init(), 0);
  {
    // Decoded bytes are always fewer than their Base64 text, so good.size() bytes is room enough;
    // length receives the real decoded size.
    std::vector<unsigned char> raw(good.size());
    size_t length = 0;
    sodium_base642bin(raw.data(), raw.size(), good.data(), good.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
    signature_file.assign(raw.begin(), raw.begin() + static_cast<long>(length));
  }
  std::string altered_comment = signature_file;
  // "trusted comment: release" is 17 characters of label plus the 7 of the comment, 24 in all; the
  // replacement has the same length and changes only the last letter, so the file still parses and
  // only the comment's signature fails.
  const auto at = altered_comment.find("trusted comment: release");
  ASSERT_NE(at, std::string::npos);
  altered_comment.replace(at, 24, "trusted comment: releasf");
  // A second key pair in the same folder, named differently so its files do not overwrite the
  // release key.
  const SigningKey other = make_key(folder.path(), "other");
  const fs::path other_file = folder.path() / "other.tar.gz";
  write_file(other_file, "other bytes\n");
  const struct {
    std::string name, signature;
  } cases[] = {
      {"signed by another key", sign(other, file)},
      {"signature of another file", sign(key, other_file)},
      {"altered trusted comment", base64(altered_comment)},
      {"not Base64", "%%%"},
      {"empty", ""},
      {"truncated signature file", base64(signature_file.substr(0, signature_file.size() / 2))},
  };
  // Each failure must mention "signature", whichever stage caught it: wrong key, wrong content,
  // altered comment or unparsable input.
  for (const auto& c : cases) {
    const auto verified = verify_minisign(key.public_base64, c.signature, file);
    ASSERT_FALSE(verified) << c.name;
    EXPECT_THAT(verified.error(), HasSubstr("signature")) << c.name;
  }
  // Rewriting the package after signing shows that the earlier valid signature is bound to the
  // file bytes, not only to the key.
  write_file(file, "package bytes, altered\n");
  EXPECT_FALSE(verify_minisign(key.public_base64, good, file));
}

// ---------------------------------------------------------------------------------------------
// Installing: the program's own files change, nothing else.

// The old program and its engine are scripts, so that "still runnable" can be shown by running them.
const std::string kOldProgram = "#!/bin/sh\necho 0.3.0\n";
// The engines print a distinct line, so a mixed install with a new program and an old engine can
// be told apart from either whole version.
const std::string kOldEngine = "#!/bin/sh\necho engine 0.3.0\n";
const std::string kNewEngine = "#!/bin/sh\necho engine 0.4.0\n";

// Runs the file through the shell with stderr folded into stdout and returns everything it
// printed; if popen fails the result is empty, which matches no expected version line.
std::string run_program(const fs::path& program) {
  std::string output;
  if (FILE* pipe = ::popen(("'" + program.string() + "' 2>&1").c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    ::pclose(pipe);
  }
  return output;
}

// An installed program with neighbours that are not its own, in one of the layouts it supports.
struct Installed {
  // layout is the name shown in traces; executable and resources are where this layout keeps the
  // program and its resource folder.
  std::string layout;
  fs::path executable;
  fs::path resources;
  std::map<std::string, std::string> strangers;  // relative to the root: content
};

// Builds all three layouts under one root at once, each with an executable old program and engine,
// an old EULA, a resource file the new release lacks, and strangers; because they share the root,
// a snapshot of it also shows that an install in one layout leaves the others alone.
std::vector<Installed> install_each_layout(const fs::path& root) {
  // Some strangers sit inside the resource folders themselves (a station list, a map); those must
  // be carried into the new resource folder, while strangers beside the program or in sibling
  // folders must stay untouched.
  const std::vector<Installed> layouts{
      {"own folder",
       root / "kestrivon" / "kestrivon-ppk",
       root / "kestrivon" / "resources",
       {{"kestrivon/notes.txt", "мои заметки"}, {"kestrivon/resources/my-base-stations.txt", "BASE 1"}}},
      {"bin and share prefix",
       root / "usr" / "bin" / "kestrivon-ppk",
       root / "usr" / "share" / "kestrivon-ppk",
       {{"usr/bin/gdalinfo", "another program"},
        {"usr/bin/notes.txt", "beside the program"},
        {"usr/share/gdal/data.csv", "another program's data"},
        {"usr/share/kestrivon-ppk/maps/my-region.pmtiles", "a map of my own"}}},
      {"build tree", root / "build" / "bin" / "kestrivon-ppk", root / "build" / "bin" / "resources", {{"build/bin/solution_test", "a test program"}}},
  };
  for (const Installed& installed : layouts) {
    write_file(installed.executable, kOldProgram);
    // owner_all gives the scripts execute permission so run_program can start them.
    fs::permissions(installed.executable, fs::perms::owner_all);
    write_file(installed.executable.parent_path() / "kestrivon-ppk-engine", kOldEngine);
    fs::permissions(installed.executable.parent_path() / "kestrivon-ppk-engine", fs::perms::owner_all);
    write_file(installed.resources / "EULA-ru.txt", "old eula");
    // old-only.txt shows that files the package does not carry survive in the new resource folder,
    // as after_update expects.
    write_file(installed.resources / "old-only.txt", "a file the new release no longer has");
    for (const auto& [name, content] : installed.strangers) write_file(root / name, content);
  }
  return layouts;
}

// The program is entry 1 and the engine entry 2; the failure tests erase or alter those indices,
// so the order must stay. Names carry the "./" prefix, while the GNU tar package in the sparse
// test uses bare names and still installs, so both forms are read.
const std::vector<Entry> kNewRelease{{"./", 'd', ""},
                                     {"./kestrivon-ppk", 'f', "#!/bin/sh\necho 0.4.0\n"},
                                     {"./kestrivon-ppk-engine", 'f', kNewEngine},
                                     {"./resources/", 'd', ""},
                                     {"./resources/EULA-ru.txt", 'f', "new eula", 0644},
                                     {"./resources/maps/", 'd', ""},
                                     {"./resources/maps/overview.pmtiles", 'f', "new overview", 0644}};

// The files below `root` after the release above replaced the program's own ones in `installed`'s
// layout and the next start removed what the install left: `before` with the new program, engine and
// resources (the old resources' files the package does not carry stay).
std::map<std::string, std::string> after_update(const fs::path& root, const Installed& installed,
                                                std::map<std::string, std::string> before) {
  // The resource path is taken from install_layout_of rather than from installed.resources, so the
  // expectation follows whatever folder the installer itself resolves.
  const InstallLayout layout = install_layout_of(installed.executable);
  const std::string resources = fs::relative(layout.resource_dir, root).string();
  before[fs::relative(installed.executable, root).string()] = "#!/bin/sh\necho 0.4.0\n";
  before[fs::relative(layout.program_dir / "kestrivon-ppk-engine", root).string()] = kNewEngine;
  // Only files the package carries are overwritten; old-only.txt and the user's own files stay in
  // the map as they were, which is the carry-over rule, and maps becomes a folder where there was
  // none.
  before[resources + "/EULA-ru.txt"] = "new eula";
  before[resources + "/maps"] = "<dir>";
  before[resources + "/maps/overview.pmtiles"] = "new overview";
  return before;
}

TEST(Install, ResolvesTheResourceFolderOfEachLayout) {
  Folder folder;
  const auto layouts = install_each_layout(folder.path());
  for (const Installed& installed : layouts) {
    // Each layout resolves its resource folder differently: resources beside the program in its
    // own folder, usr/share/kestrivon-ppk for a program in usr/bin, and resources beside the
    // program in the build tree.
    EXPECT_EQ(install_layout_of(installed.executable).resource_dir, installed.resources) << installed.layout;
  }
  // For the bin and share layout the program folder is the bin folder itself and the executable
  // name is the bare file name.
  EXPECT_EQ(install_layout_of(layouts[1].executable).program_dir, folder.path() / "usr" / "bin");
  EXPECT_EQ(install_layout_of(layouts[1].executable).executable_name, "kestrivon-ppk");
}

TEST(Install, ReplacesTheProgramsOwnFilesAndNothingElse) {
  Folder folder;
  const auto layouts = install_each_layout(folder.path());
  const fs::path package = folder.path() / "package.tar.gz";
  write_package(package, kNewRelease);
  // The layouts are updated one after another in the same root, so expected and old_resources are
  // taken inside the loop from the tree as earlier iterations left it.
  for (const Installed& installed : layouts) {
    SCOPED_TRACE(installed.layout);
    const InstallLayout layout = install_layout_of(installed.executable);
    const auto expected = after_update(folder.path(), installed, snapshot(folder.path()));
    // The old resources are snapshotted on their own to compare with the copy the install keeps
    // aside.
    const auto old_resources = snapshot(layout.resource_dir);

    const auto installed_now = install_package(package, layout);
    ASSERT_TRUE(installed_now) << installed_now.error();
    EXPECT_EQ(run_program(installed.executable), "0.4.0\n");
    EXPECT_EQ(run_program(layout.program_dir / "kestrivon-ppk-engine"), "engine 0.4.0\n");
    for (const auto& [name, content] : installed.strangers) EXPECT_EQ(read_file(folder.path() / name), content) << name;
    // Until the next start the old resources stay beside the new ones, whole: the running program
    // reads its texts there.
    std::vector<fs::path> kept;
    // The kept copy is found by its hidden sibling name, "." plus the resource folder's name plus
    // ".update-" and a suffix; exactly one such folder must exist per install.
    for (const auto& entry : fs::directory_iterator(layout.resource_dir.parent_path())) {
      if (entry.path().filename().string().starts_with("." + layout.resource_dir.filename().string() + ".update-")) {
        kept.push_back(entry.path());
      }
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(snapshot(kept[0]), old_resources);
    // Only after remove_install_leftovers, the work of the next start, may the tree equal the
    // expected final state; until then the kept old resources are still there.
    remove_install_leftovers(layout);
    EXPECT_EQ(snapshot(folder.path()), expected);
  }
}

TEST(Install, KeepsALengthThatEndsInAHole) {
  Folder folder;
  // The package is built with GNU tar --sparse instead of write_package so that it holds a real
  // sparse entry.
  const fs::path stage = folder.path() / "stage";
  write_file(stage / "kestrivon-ppk", "#!/bin/sh\necho 0.4.0\n");
  fs::permissions(stage / "kestrivon-ppk", fs::perms::owner_all);
  write_file(stage / "kestrivon-ppk-engine", kNewEngine);
  fs::permissions(stage / "kestrivon-ppk-engine", fs::perms::owner_all);
  write_file(stage / "resources" / "maps" / "sparse.pmtiles", "head");
  // 3 << 20 is 3 MiB, 3145728 bytes: four bytes of data followed by a hole to the end, so an
  // extractor that wrote only the data regions would leave a 4-byte file.
  fs::resize_file(stage / "resources" / "maps" / "sparse.pmtiles", 3 << 20);  // the rest is a hole
  const fs::path package = folder.path() / "package.tar.gz";
  const std::string tar = "tar --sparse -C '" + stage.string() + "' -czf '" + package.string() + "' kestrivon-ppk kestrivon-ppk-engine resources";
  ASSERT_EQ(std::system(tar.c_str()), 0);
  // An old install with no engine and no resource folder; the install must still succeed and
  // create the resources.
  const fs::path program = folder.path() / "kestrivon" / "kestrivon-ppk";
  write_file(program, kOldProgram);
  const auto installed = install_package(package, install_layout_of(program));
  ASSERT_TRUE(installed) << installed.error();
  const fs::path sparse = folder.path() / "kestrivon" / "resources" / "maps" / "sparse.pmtiles";
  // Length and bytes must both match: the hole must read back as zeros up to the full size.
  EXPECT_EQ(fs::file_size(sparse), 3u << 20);
  EXPECT_TRUE(read_file(sparse) == read_file(stage / "resources" / "maps" / "sparse.pmtiles"));
}

// Makes the renames of an install fail where a case says, and tells whether it did.
struct FailingRename {
  // Decides which rename fails; when unset, none does.
  std::function<bool(const fs::path& from, const fs::path& to, bool exchange)> fails_here;
  // errno handed back on an injected failure; EACCES shows as "Permission denied" in the expected
  // error texts.
  int error = EACCES;
  // When false, every exchange request is refused with EINVAL, as by a file system that cannot
  // swap two names in one step, before fails_here is even asked.
  bool exchange_supported = true;
  bool hit = false;
  // The returned step captures this, so the FailingRename must outlive every call the install
  // makes through it.
  RenameStep step() {
    return [this](const fs::path& from, const fs::path& to, bool exchange) {
      if (exchange && !exchange_supported) {
        errno = EINVAL;
        return -1;
      }
      if (fails_here && fails_here(from, to, exchange)) {
        hit = true;
        errno = error;
        return -1;
      }
      // Renames that are not failed go to the real rename_step, so the install's other steps
      // happen on disk and the rollback has real work to undo.
      return rename_step(from, to, exchange);
    };
  }
};

TEST(Install, AFailureAtAnyStepLeavesTheOldVersionAndChangesNothing) {
  // named matches a fragment anywhere in the file name; ".kestrivon-ppk.new-" does not match the
  // engine's ".kestrivon-ppk-engine.new-", since a dot would have to follow "kestrivon-ppk", so
  // onto_program and onto_engine pick different renames.
  const auto named = [](const fs::path& path, const char* part) { return path.filename().string().find(part) != std::string::npos; };
  const auto onto_program = [named](const fs::path& from, const fs::path&, bool) { return named(from, ".kestrivon-ppk.new-"); };
  const auto onto_engine = [named](const fs::path& from, const fs::path&, bool) { return named(from, ".kestrivon-ppk-engine.new-"); };
  const auto onto_resources = [named](const fs::path& from, const fs::path&, bool) { return named(from, ".update-"); };
  const auto engine_aside = [named](const fs::path&, const fs::path& to, bool) { return named(to, ".kestrivon-ppk-engine.old-"); };
  // Matches any destination containing ".old-", so it fails whichever item the install first moves
  // aside when exchange is off.
  const auto aside = [named](const fs::path&, const fs::path& to, bool) { return named(to, ".old-"); };
  // Fails the first exchange of any kind; the expected text of the case using it shows that with
  // exchange supported this is the resource folder's swap.
  const auto swap = [](const fs::path&, const fs::path&, bool exchange) { return exchange; };
  // Package variants: an extra top-level file, the program removed (entry 1), the engine removed
  // (entry 2), and the engine with mode 0644.
  std::vector<Entry> extra_file = kNewRelease;
  extra_file.push_back({"./install.sh", 'f', "rm -rf ~"});
  std::vector<Entry> no_program = kNewRelease;
  no_program.erase(no_program.begin() + 1);
  std::vector<Entry> no_engine = kNewRelease;
  no_engine.erase(no_engine.begin() + 2);
  std::vector<Entry> engine_not_executable = kNewRelease;
  // A non-executable engine is reported like a missing one, as the expected text of that case
  // shows.
  engine_not_executable[2].mode = 0644;
  const struct {
    std::string name;
    std::vector<Entry> package;
    std::string corrupt;  // package bytes instead of an archive, when set
    std::function<bool(const fs::path&, const fs::path&, bool)> fails_here;
    // False drives the path without one-step exchange, where old items are moved aside and new
    // ones moved in separately.
    bool exchange_supported = true;
    std::string fifo;  // a named pipe in the resource folder, when set
    // May hold {resources}, {engine} and {program}, replaced per layout with the real paths before
    // matching.
    std::string expected;
  } cases[] = {
      {"unpack: not an archive", {}, std::string(1000, 'z'), nullptr, true, "", "пакет не открыт"},
      {"unpack: a file outside the program's", extra_file, "", nullptr, true, "", "в пакете лишний файл: install.sh"},
      {"unpack: no program", no_program, "", nullptr, true, "", "в пакете нет программы kestrivon-ppk"},
      {"resource folder swap", kNewRelease, "", swap, true, "", "папка ресурсов {resources} не заменена: Permission denied (os error 13)"},
      {"unpack: no engine", no_engine, "", nullptr, true, "", "в пакете нет программы kestrivon-ppk-engine"},
      {"unpack: engine not executable", engine_not_executable, "", nullptr, true, "", "в пакете нет программы kestrivon-ppk-engine"},
      {"engine cannot be replaced", kNewRelease, "", onto_engine, true, "", "программа расчёта {engine} не заменена: Permission denied"},
      {"program cannot be replaced after the engine was", kNewRelease, "", onto_program, true, "", "программа {program} не заменена: Permission denied"},
      {"no exchange: old resources cannot move aside", kNewRelease, "", aside, false, "", "папка ресурсов {resources} не заменена"},
      {"no exchange: new resources cannot move in", kNewRelease, "", onto_resources, false, "", "папка ресурсов {resources} не заменена"},
      {"no exchange: old engine cannot move aside", kNewRelease, "", engine_aside, false, "", "программа расчёта {engine} не заменена"},
      {"no exchange: new engine cannot move in", kNewRelease, "", onto_engine, false, "", "программа расчёта {engine} не заменена"},
      {"no exchange: program cannot be replaced", kNewRelease, "", onto_program, false, "", "программа {program} не заменена"},
      {"a special file among the resources", kNewRelease, "", nullptr, true, "maps/pipe", "в папке ресурсов особый файл «maps/pipe»"},
  };
  // Each case gets a fresh tree; the package is written once and tried in every layout, and since
  // a failed install must change nothing, later layouts start from the same tree.
  for (const auto& c : cases) {
    Folder folder;
    const auto layouts = install_each_layout(folder.path());
    const fs::path package = folder.path() / "package.tar.gz";
    if (c.corrupt.empty()) {
      write_package(package, c.package);
    } else {
      write_file(package, c.corrupt);
    }
    for (const Installed& installed : layouts) {
      SCOPED_TRACE(c.name + " / " + installed.layout);
      const InstallLayout layout = install_layout_of(installed.executable);
      // The pipe is made before the snapshot, so it belongs to "before" and must still be there
      // after the refusal.
      if (!c.fifo.empty()) {
        fs::create_directories((layout.resource_dir / c.fifo).parent_path());
        ASSERT_EQ(::mkfifo((layout.resource_dir / c.fifo).c_str(), 0600), 0);
      }
      const auto before = snapshot(folder.path());
      // EACCES is errno 13 on Linux, hence "os error 13" in the resource swap case's text.
      FailingRename rename{c.fails_here, EACCES, c.exchange_supported};
      const auto installed_now = install_package(package, layout, rename.step());
      ASSERT_FALSE(installed_now);
      // A failure names the item it could not replace.
      std::string expected = c.expected;
      for (const auto& [field, path] : {std::pair<std::string, fs::path>{"{resources}", layout.resource_dir},
                                        {"{engine}", layout.program_dir / layout.engine_name},
                                        {"{program}", installed.executable}}) {
        // Only the first occurrence of each placeholder is replaced; each expected text holds at
        // most one of each.
        if (const auto at = expected.find(field); at != std::string::npos) expected.replace(at, field.size(), path.string());
      }
      EXPECT_THAT(installed_now.error(), HasSubstr("Обновление не установлено: " + expected));
      // A case with a hook must actually reach the rename it targets; otherwise it would pass
      // without testing the rollback.
      EXPECT_EQ(rename.hit, c.fails_here != nullptr);
      // Whole-tree equality is the rollback check: every new file, moved-aside copy, staging
      // folder and record must be gone and every moved item back at its name.
      EXPECT_EQ(snapshot(folder.path()), before);
      EXPECT_EQ(run_program(installed.executable), "0.3.0\n");
      EXPECT_EQ(run_program(layout.program_dir / "kestrivon-ppk-engine"), "engine 0.3.0\n");
    }
  }
}

// A file in the resource folder that the user cannot read (one that root put there) cannot be carried
// over into the new folder: the failure names it, and nothing changes.
TEST(Install, AFileThatCannotBeCarriedOverIsNamed) {
  // Running the install as another user needs root to switch identity.
  if (::geteuid() != 0) GTEST_SKIP() << "needs another user to run the install as";
  // The uid and gid the child switches to; the whole test tree is given to it first so the install
  // can write there.
  constexpr uid_t kNobody = 65534;
  Folder folder;
  const Installed installed = install_each_layout(folder.path())[0];
  const fs::path package = folder.path() / "package.tar.gz";
  write_package(package, kNewRelease);
  // lchown changes links themselves rather than their targets; the root folder itself is handed
  // over on the next line.
  for (const auto& entry : fs::recursive_directory_iterator(folder.path())) ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(folder.path().c_str(), kNobody, kNobody), 0);
  // Created after the ownership change, so this file stays root's; with owner-only read and write
  // the other user cannot read it.
  const fs::path roots = installed.resources / "maps" / "roots-region.pmtiles";
  write_file(roots, "root's own map");
  fs::permissions(roots, fs::perms::owner_read | fs::perms::owner_write);
  const auto before = snapshot(folder.path());
  int report[2];
  // The child reports its result through a pipe, since test assertions made in a forked child do
  // not reach the parent.
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child ends with _exit so it runs no destructors: its copy of Folder would otherwise delete
  // the test tree while the parent still needs it.
  if (child == 0) {
    std::string text = "could not become another user";
    // setgid must come before setuid, because once the uid is no longer root the process cannot
    // change its group.
    if (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) {
      // Runs as the other user; the success word or the error text becomes the report.
      const auto installed_now = install_package(package, install_layout_of(installed.executable));
      text = installed_now ? std::string("installed") : installed_now.error();
    }
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buffer[512];
  // Reading stops at end of file, which arrives once the child has exited, because the parent
  // closed its own write end above.
  for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  ::close(report[0]);
  // Reaps the child after its report has been read.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  // The error names the unreadable file by its path inside the resource folder.
  EXPECT_EQ(text, "Обновление не установлено: «maps/roots-region.pmtiles» из папки ресурсов не перенесён в новую: Permission denied");
  EXPECT_EQ(snapshot(folder.path()), before);
}

// A version from before the engine had none beside it: the install adds it, and takes it away again
// when the program cannot be replaced.
TEST(Install, AddsTheEngineWhereThereWasNone) {
  // Matches only the new program's scratch name, by prefix.
  const auto onto_program = [](const fs::path& from, const fs::path&, bool) {
    return from.filename().string().starts_with(".kestrivon-ppk.new-");
  };
  // The same setup runs twice: once the install succeeds and adds an engine, once the program's
  // rename fails and the added engine must be removed again.
  for (const bool program_replaced : {true, false}) {
    SCOPED_TRACE(program_replaced ? "success" : "the program cannot be replaced");
    Folder folder;
    const fs::path program = folder.path() / "kestrivon" / "kestrivon-ppk";
    write_file(program, kOldProgram);
    fs::permissions(program, fs::perms::owner_all);
    write_file(program.parent_path() / "resources" / "EULA-ru.txt", "old eula");
    const fs::path package = folder.path() / "package.tar.gz";
    write_package(package, kNewRelease);
    const auto before = snapshot(folder.path());
    FailingRename rename;
    if (!program_replaced) rename.fails_here = onto_program;
    const auto installed = install_package(package, install_layout_of(program), rename.step());
    // Success exactly when no rename is failed.
    ASSERT_EQ(installed.has_value(), program_replaced);
    if (program_replaced) {
      EXPECT_EQ(run_program(program.parent_path() / "kestrivon-ppk-engine"), "engine 0.4.0\n");
    } else {
      EXPECT_THAT(installed.error(), HasSubstr("программа " + program.string() + " не заменена: Permission denied"));
      // Equality with the snapshot taken before shows that the engine the install added is gone
      // again, not merely that the old files are intact.
      EXPECT_EQ(snapshot(folder.path()), before);
    }
  }
}

TEST(Install, RefusesPackagesThatWouldReachOutsideOrHoldNoProgram) {
  // Each package must be refused as a whole; most include a valid program so the refusal comes
  // from the other entry. Covered: absolute and parent paths, a link out, a hard link, a pipe,
  // duplicates of the program, engine or a resource file, type mismatches, a missing or
  // non-executable program, and an empty archive.
  const std::vector<std::pair<std::string, std::vector<Entry>>> cases{
      {"absolute path", {{"kestrivon-ppk", 'f', "x"}, {"/tmp/kestrivon-evil", 'f', "x"}}},
      {"parent folder", {{"kestrivon-ppk", 'f', "x"}, {"../evil", 'f', "x"}}},
      {"parent folder inside", {{"kestrivon-ppk", 'f', "x"}, {"resources/../../evil", 'f', "x"}}},
      {"symbolic link out", {{"kestrivon-ppk", 'f', "x"}, {"resources", 's', "/etc"}}},
      {"hard link", {{"kestrivon-ppk", 'f', "x"}, {"passwd", 'h', "/etc/passwd"}}},
      {"named pipe", {{"kestrivon-ppk", 'f', "x"}, {"pipe", 'p', ""}}},
      {"file twice", {{"kestrivon-ppk", 'f', "x"}, {"kestrivon-ppk", 'f', "y"}}},
      {"engine twice", {{"kestrivon-ppk", 'f', "x"}, {"kestrivon-ppk-engine", 'f', "x"}, {"kestrivon-ppk-engine", 'f', "y"}}},
      {"resource file twice", {{"kestrivon-ppk", 'f', "x"}, {"resources/a", 'f', "x"}, {"resources/a", 'f', "y"}}},
      {"program is a folder", {{"kestrivon-ppk", 'd', ""}}},
      {"resources is a file", {{"kestrivon-ppk", 'f', "x"}, {"resources", 'f', "x"}}},
      {"no program", {{"resources/EULA-ru.txt", 'f', "x"}}},
      {"program not executable", {{"kestrivon-ppk", 'f', "x", 0644}}},
      {"empty", {}},
  };
  // A fresh tree per case; the old program is never run here, so it is not made executable.
  for (const auto& [name, entries] : cases) {
    Folder folder;
    const fs::path program = folder.path() / "kestrivon" / "kestrivon-ppk";
    write_file(program, kOldProgram);
    write_file(program.parent_path() / "resources" / "EULA-ru.txt", "old eula");
    const fs::path package = folder.path() / "p.tar.gz";
    write_package(package, entries);
    const auto before = snapshot(folder.path());
    const auto installed = install_package(package, install_layout_of(program));
    ASSERT_FALSE(installed) << name;
    EXPECT_THAT(installed.error(), HasSubstr("Обновление не установлено")) << name;
    EXPECT_EQ(before, snapshot(folder.path())) << name;
  }
  // An absolute member path must not have been written anywhere, checked at the real /tmp location
  // it names.
  EXPECT_FALSE(fs::exists("/tmp/kestrivon-evil"));
}

// ---------------------------------------------------------------------------------------------
// What a killed install leaves is removed at the next start.

// Points the temporary folder at `folder` while it lives.
class TemporaryFolderAt {
 public:
  // Saves any earlier TMPDIR for the destructor to restore; fs::temp_directory_path reads TMPDIR
  // on POSIX systems, so temporary folders made meanwhile, such as downloads, go under `folder`.
  explicit TemporaryFolderAt(const fs::path& folder) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", folder.c_str(), 1);
  }
  ~TemporaryFolderAt() {
    // Restores the exact earlier value, or removes the variable when none was set, so later tests
    // see the environment they started with.
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  // Empty when TMPDIR was unset at construction.
  std::optional<std::string> old_;
};

// Runs `work` in a child process, with a rename hook that kills the child right after its `kill_after`-th
// rename (0: at the first, before it). The file system refuses the one-step exchange unless `exchange`.
// True when the child was killed, false when `work` ended before.
bool killed_after(int kill_after, bool exchange, const std::function<void(const RenameStep&)>& work) {
  // The child inherits the parent's memory and descriptors, so the work runs on the same paths the
  // parent checks afterwards.
  const pid_t child = ::fork();
  if (child == 0) {
    // Counts only renames the hook let through to the file system; a refused exchange returns
    // before it is counted.
    int renames = 0;
    work([&](const fs::path& from, const fs::path& to, bool swap) {
      // With kill_after 0 the child dies at its first rename request, before doing it, so only
      // what the install did before any rename remains.
      if (kill_after == 0) ::raise(SIGKILL);
      if (swap && !exchange) {
        errno = EINVAL;
        return -1;
      }
      // Example: with kill_after 2, the first rename is done and counted as 1, the second is done
      // and counted as 2, and SIGKILL then ends the child before the install sees that result.
      const int done = rename_step(from, to, swap);
      if (++renames == kill_after) ::raise(SIGKILL);
      return done;
    });
    ::_exit(0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  // True only when the child died by a signal; a child whose work returned ends through _exit(0),
  // which callers read as "ran to its end".
  return WIFSIGNALED(status);
}

// The install records beside `executable`.
std::vector<fs::path> records_beside(const fs::path& executable) {
  std::vector<fs::path> records;
  // A record is named "." plus the executable name plus ".install-" and exactly 6 more characters;
  // names of any other length are ignored.
  const std::string prefix = "." + executable.filename().string() + ".install-";
  for (const auto& entry : fs::directory_iterator(executable.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && name.size() == prefix.size() + 6) records.push_back(entry.path());
  }
  return records;
}

// Rewrites each record beside `executable` as a start sees it after a restart that numbered the disks
// anew: every word that is the program folder's device number becomes another number.
void renumber_devices(const fs::path& executable) {
  struct stat folder {};
  ASSERT_EQ(::stat(executable.parent_path().c_str(), &folder), 0);
  // The device number of the program's folder as decimal text; only words exactly equal to it are
  // rewritten.
  const std::string device = std::to_string(folder.st_dev);
  // Example: a device number of 2049 becomes 2056 in every word equal to "2049", while "20490" or
  // "12049" stay as they are.
  const std::string renumbered = std::to_string(folder.st_dev + 7);
  for (const fs::path& record : records_beside(executable)) {
    std::string text = read_file(record), rewritten, word;
    // A newline is appended so the last word is flushed through the same branch; pop_back removes
    // that extra character afterwards.
    for (const char c : text + "\n") {
      if (c == ' ' || c == '\n') {
        rewritten += (word == device ? renumbered : word) + c;
        word.clear();
      } else {
        word += c;
      }
    }
    rewritten.pop_back();
    std::ofstream(record, std::ios::binary | std::ios::trunc) << rewritten;  // the same file, as a restart leaves it
  }
}

// An install killed between any two of its renames, in each layout, with and without the one-step
// exchange; the next start's repair is killed between any two of its renames as well, and then runs
// again. The start after it leaves the old version or the new one, whole, with the user's files in the
// resource folder, and nothing of the install.
TEST(Leftovers, TheNextStartFinishesOrUndoesAKilledInstall) {
  // Every combination of renumbered devices, exchange support and layout is tried; for each, the
  // install is killed after 0, 1, 2, ... renames until one run finishes, and for each of those the
  // repair is killed likewise, so every pair of kill points is covered.
  for (const bool renumbered : {false, true}) {
  for (const bool exchange : {true, false}) {
    for (std::size_t which = 0; which < 3; ++which) {
      bool install_ran_to_its_end = false;
      std::set<std::string> outcomes;
      for (int install_kill = 0; !install_ran_to_its_end; ++install_kill) {
        // The bound of 20 stops a runaway loop if an install or repair never finishes.
        ASSERT_LT(install_kill, 20);
        bool repair_ran_to_its_end = false;
        for (int repair_kill = 0; !repair_ran_to_its_end; ++repair_kill) {
          ASSERT_LT(repair_kill, 20);
          SCOPED_TRACE(std::string(renumbered ? "devices numbered anew, " : "") + (exchange ? "exchange" : "no exchange") + ", layout " +
                       std::to_string(which) + ", install killed after rename " + std::to_string(install_kill) +
                       ", repair killed after rename " + std::to_string(repair_kill));
          Folder folder;
          const Installed installed = install_each_layout(folder.path())[which];
          const InstallLayout layout = install_layout_of(installed.executable);
          const fs::path package = folder.path() / "package.tar.gz";
          write_package(package, kNewRelease);
          const auto before = snapshot(folder.path());
          // killed_after returns false only when the install returned without being killed, which
          // ends the outer loop after this round.
          install_ran_to_its_end = !killed_after(install_kill, exchange, [&](const RenameStep& step) {
            (void)install_package(package, layout, step);
          });
          // A restart may number the disks anew.
          if (renumbered) renumber_devices(installed.executable);
          // What the program made stays while an item it stands for is missing or not yet put right.
          remove_install_leftovers(layout);
          // The repair is itself killed at a chosen rename; the run below, through FailingRename
          // with no failures but the same exchange support, stands in for the start after it.
          repair_ran_to_its_end = !killed_after(repair_kill, exchange, [&](const RenameStep& step) {
            repair_interrupted_install(installed.executable, step);
          });
          FailingRename file_system{nullptr, EACCES, exchange};
          repair_interrupted_install(installed.executable, file_system.step());
          // The layout is resolved again from the executable after the repairs.
          remove_install_leftovers(install_layout_of(installed.executable));
          const std::string version = run_program(installed.executable);
          outcomes.insert(version);
          // The old version means the tree must equal the snapshot from before the install, the
          // new one means it must equal the expected update; any other output fails the ASSERT.
          if (version == "0.3.0\n") {
            EXPECT_EQ(snapshot(folder.path()), before);
          } else {
            ASSERT_EQ(version, "0.4.0\n");
            EXPECT_EQ(snapshot(folder.path()), after_update(folder.path(), installed, before));
          }
        }
      }
      // Across all kill points of one combination both outcomes must occur: early kills are undone
      // and late ones finished.
      EXPECT_EQ(outcomes, (std::set<std::string>{"0.3.0\n", "0.4.0\n"}));
    }
  }
  }
}

// An install killed between its steps that no start has put right yet is not built upon.
TEST(Leftovers, AnotherInstallWaitsUntilAStartPutTheKilledOneRight) {
  Folder folder;
  const Installed installed = install_each_layout(folder.path())[1];
  const InstallLayout layout = install_layout_of(installed.executable);
  const fs::path package = folder.path() / "package.tar.gz";
  write_package(package, kNewRelease);
  // A kill after the first rename, with exchange, leaves an install half done; killed_after must
  // report that the child was killed.
  ASSERT_TRUE(killed_after(1, true, [&](const RenameStep& step) { (void)install_package(package, layout, step); }));
  const auto killed = snapshot(folder.path());
  const auto refused = install_package(package, layout);
  ASSERT_FALSE(refused);
  // The refusal is compared exactly and the tree must be unchanged, so a new install cannot build
  // on a half-done one.
  EXPECT_EQ(refused.error(), "Обновление не установлено: прерванное обновление не исправлено; перезапустите программу");
  EXPECT_EQ(snapshot(folder.path()), killed);
  // The repair without a hook uses the default rename step; after it an ordinary install succeeds.
  repair_interrupted_install(installed.executable);
  const auto installed_now = install_package(package, layout);
  ASSERT_TRUE(installed_now) << installed_now.error();
  EXPECT_EQ(run_program(installed.executable), "0.4.0\n");
}

// The names beside the program and beside its resource folder that an install of it gives what it makes.
std::vector<fs::path> scratch_names(const InstallLayout& layout) {
  std::vector<fs::path> names;
  for (const fs::path& folder : {layout.program_dir, layout.resource_dir.parent_path()}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      // In the bin and share layout the resource folder is also called kestrivon-ppk, so its
      // ".kestrivon-ppk.update-" names sit under usr/share.
      for (const std::string& item : {layout.executable_name, layout.engine_name, layout.resource_dir.filename().string()}) {
        for (const char* purpose : {".update-", ".new-", ".old-"}) {
          const std::string prefix = "." + item + purpose;
          // Names are "." plus the item name plus the purpose plus exactly 6 characters, for
          // example ".resources.update-" followed by a six-character suffix.
          if (name.starts_with(prefix) && name.size() == prefix.size() + 6) names.push_back(entry.path());
        }
      }
    }
  }
  return names;
}

// The version the program, its engine and its resource texts all are, or what each is when they differ.
std::string installed_version(const fs::path& executable) {
  const InstallLayout layout = install_layout_of(executable);
  const std::string program = run_program(executable);
  const std::string engine = run_program(layout.program_dir / "kestrivon-ppk-engine");
  const std::string eula = read_file(layout.resource_dir / "EULA-ru.txt");
  // All three parts must be of one release; otherwise each part's output is returned so a mix
  // shows what it is made of.
  if (program == "0.3.0\n" && engine == "engine 0.3.0\n" && eula == "old eula") return "0.3.0";
  if (program == "0.4.0\n" && engine == "engine 0.4.0\n" && eula == "new eula") return "0.4.0";
  return "mixed: " + program + engine + eula;
}

// A file's content, a link's target, or a folder's files.
std::string what_is_at(const fs::path& path) {
  // The link check comes first because is_directory and read_file follow links; this way a link is
  // reported as a link, not as what it points to.
  if (fs::is_symlink(path)) return "link to " + fs::read_symlink(path).string();
  // A missing path reads as "<missing>", so a user's file that vanished fails the comparison with
  // a clear value.
  if (!fs::is_directory(path)) return fs::exists(path) ? read_file(path) : "<missing>";
  std::string files;
  // A folder is described by its snapshot, so two folders compare equal when they hold the same
  // relative paths and contents.
  for (const auto& [name, content] : snapshot(path)) files += name + "=" + content + ";";
  return files;
}

// Installs, killed or not, and what happened to the install's names and records until the next start,
// as it happens to real users: a record restored from a backup, the user's own files at the install's
// names, disks numbered anew by a restart, a copy restored from a backup, renames not yet on disk when
// "done" was, links at the install's names. Whatever the next start does, no file of the user's is
// lost, no item of the program is a link, and the program and its engine are of one version (or the
// copy to go back to stays).
TEST(Leftovers, HostileRecordsAndLayoutsLoseNothing) {
  // root and executable start in the test tree but move to the restored copy when a scene restores
  // one; users maps each path the user owns to what was there when recorded.
  struct Scene {
    fs::path root;
    fs::path executable;
    std::map<fs::path, std::string> users;  // what the user keeps, and what is there
    // Keeps the restored copy's folder alive for the scene and deletes it with the scene.
    std::optional<Folder> copy;
  };
  using Install = std::function<void(const fs::path& package, const InstallLayout&)>;
  // Builds an install step that is killed after the given number of renames and asserts the kill
  // happened, so a case cannot silently test a finished install instead.
  const auto killed_after_rename = [](int renames, bool exchange) -> Install {
    return [=](const fs::path& package, const InstallLayout& layout) {
      ASSERT_TRUE(killed_after(renames, exchange, [&](const RenameStep& step) { (void)install_package(package, layout, step); }));
    };
  };
  const Install to_its_end = [](const fs::path& package, const InstallLayout& layout) {
    const auto installed = install_package(package, layout);
    ASSERT_TRUE(installed) << installed.error();
  };
  // The rename that `lost` picks answers success and does nothing, as a rename that had not reached
  // the disk when "done" had and the power went.
  const auto not_on_disk = [](std::function<bool(const fs::path& from, bool exchange)> lost) -> Install {
    // The lost rename returns 0 without touching the disk, so the install goes on and finishes as
    // if it had happened while the name on disk is unchanged.
    return [=](const fs::path& package, const InstallLayout& layout) {
      const auto installed = install_package(package, layout, [&](const fs::path& from, const fs::path& to, bool exchange) {
        return lost(from, exchange) ? 0 : rename_step(from, to, exchange);
      });
      ASSERT_TRUE(installed) << installed.error();
    };
  };
  const auto named = [](const fs::path& path, const std::string& part) { return path.filename().string().find(part) != std::string::npos; };
  // The user's own file or folder at each name the install made.
  const auto users_things_at_the_names = [](Scene& scene) {
    // Every scratch name left is replaced by the user's own thing of the same kind: a folder gets
    // a mine.txt inside, a file gets new content, and each is remembered in users.
    for (const fs::path& name : scratch_names(install_layout_of(scene.executable))) {
      const bool folder = fs::is_directory(name);
      fs::remove_all(name);
      write_file(folder ? name / "mine.txt" : name, "the user's own, at " + name.filename().string());
      scene.users[name] = what_is_at(name);
    }
  };
  // After a start has removed the install's leftovers, the user makes things at names of the same
  // pattern and a backup puts the install's record back, its names now the user's.
  const auto record_restored = [](bool with_done) {
    return [=](Scene& scene) {
      // The install ran to its end, so exactly one record is expected; its text is kept before
      // everything is cleared.
      const auto records = records_beside(scene.executable);
      ASSERT_EQ(records.size(), 1u);
      std::string text = read_file(records[0]);
      // A repair and a leftovers pass clear the install completely, as the two ASSERTs confirm,
      // before the record is put back.
      repair_interrupted_install(scene.executable);
      remove_install_leftovers(install_layout_of(scene.executable));
      ASSERT_TRUE(scratch_names(install_layout_of(scene.executable)).empty());
      ASSERT_TRUE(records_beside(scene.executable).empty());
      const InstallLayout layout = install_layout_of(scene.executable);
      for (const auto& [item, purpose] : std::vector<std::pair<fs::path, std::string>>{
               {layout.resource_dir, ".update-"}, {scene.executable, ".new-"}, {layout.program_dir / layout.engine_name, ".new-"}}) {
        const std::string prefix = "." + item.filename().string() + purpose;
        // Each six-character suffix after a prefix is overwritten with "userXY", also six
        // characters, so the record keeps its shape and now names paths the user creates next.
        for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
          text.replace(at + prefix.size(), 6, "userXY");
        }
        const fs::path name = item.parent_path() / (prefix + "userXY");
        // The resource folder's name gets a folder with a file in it; the program and engine names
        // get plain files.
        write_file(item == layout.resource_dir ? name / "mine.txt" : name, "the user's own");
        scene.users[name] = what_is_at(name);
      }
      // Without done, everything from the first "done\n" to the end is cut, as a record whose last
      // line never reached the disk.
      if (!with_done) text.erase(text.find("done\n"));
      write_file(records[0], text);
    };
  };
  const auto renumbered = [](Scene& scene) { renumber_devices(scene.executable); };
  // A recursive copy keeps links as links; root and executable switch to the copy, so the rest of
  // the case works on a tree other than the one the install ran in.
  const auto restored_copy = [](Scene& scene) {
    scene.copy.emplace();
    fs::copy(scene.root, scene.copy->path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    scene.executable = scene.copy->path() / fs::relative(scene.executable, scene.root);
    scene.root = scene.copy->path();
  };
  // The user moves what sits at the install's name for the resource folder or the engine into a
  // folder of their own and leaves a link to it there.
  const auto link_at_the_name_for = [](bool resources) {
    return [=](Scene& scene) {
      const InstallLayout layout = install_layout_of(scene.executable);
      const std::string prefix = resources ? "." + layout.resource_dir.filename().string() + ".update-" : "." + layout.engine_name + ".new-";
      const auto names = scratch_names(layout);
      const auto name = std::ranges::find_if(names, [&](const fs::path& p) { return p.filename().string().starts_with(prefix); });
      // The case needs this name to exist after the kill, hence the ASSERT.
      ASSERT_NE(name, names.end());
      const fs::path mine = scene.root / "mine" / (resources ? "resources" : "engine");
      fs::create_directories(mine.parent_path());
      // The thing at the install's name moves into a folder of the user's and a link takes its
      // place; both are recorded so the start may lose or change neither.
      fs::rename(*name, mine);
      fs::create_symlink(mine, *name);
      scene.users[mine] = what_is_at(mine);
      scene.users[*name] = what_is_at(*name);
    };
  };
  // By these cases' names, with exchange a kill after two renames comes before the program's
  // rename and after three after it; without exchange the program's rename comes after more than
  // four.
  const struct {
    std::string name;
    Install install;
    std::function<void(Scene&)> then;
    std::string version;  // what the start leaves, or "" when what happened leaves no version whole
    bool leftovers_stay = false;  // the install's names or record stay: not everything there is the install's
  } cases[] = {
      {"two installs before a restart", [&](const fs::path& package, const InstallLayout& layout) {
         to_its_end(package, layout);
         to_its_end(package, layout);
       }, nullptr, "0.4.0"},
      {"the user's own things at the names of a finished install", to_its_end, users_things_at_the_names, "0.4.0", true},
      {"the user's own things at the names of an install killed before its first rename", killed_after_rename(0, true),
       users_things_at_the_names, "0.3.0", true},
      {"a record restored from a backup, with done, names the user's things", to_its_end, record_restored(true), "0.4.0", true},
      {"a record restored from a backup, without done, names the user's things", to_its_end, record_restored(false), "0.4.0", true},
      {"disks numbered anew after a kill before the program's rename", killed_after_rename(2, true), renumbered, "0.3.0"},
      {"disks numbered anew after a kill before the program's rename, no exchange", killed_after_rename(4, false), renumbered, "0.3.0"},
      {"disks numbered anew after a kill after the program's rename", killed_after_rename(3, true), renumbered, "0.4.0"},
      {"a copy restored from a backup after a kill before the program's rename", killed_after_rename(2, true), restored_copy, "", true},
      {"done on disk before the program's rename", not_on_disk([=](const fs::path& from, bool) { return named(from, ".kestrivon-ppk.new-"); }),
       nullptr, "0.4.0"},
      {"done on disk before the resource folder's exchange", not_on_disk([=](const fs::path& from, bool swap) { return swap && named(from, ".update-"); }),
       nullptr, "0.4.0"},
      {"a link at the name holding the old resources", killed_after_rename(1, true), link_at_the_name_for(true), "", true},
      {"a link at the name holding the old engine", killed_after_rename(2, true), link_at_the_name_for(false), "", true},
  };
  // Every case runs in all three layouts, each with a fresh tree.
  for (const auto& c : cases) {
    for (std::size_t which = 0; which < 3; ++which) {
      SCOPED_TRACE(c.name + ", layout " + std::to_string(which));
      Folder folder;
      const Installed installed = install_each_layout(folder.path())[which];
      const fs::path package = folder.path() / "package.tar.gz";
      write_package(package, kNewRelease);
      Scene scene{folder.path(), installed.executable, {}, {}};
      // The install, then what happened to the disk afterwards, then one start: a repair followed
      // by a leftovers pass.
      c.install(package, install_layout_of(installed.executable));
      if (c.then) c.then(scene);
      repair_interrupted_install(scene.executable);
      remove_install_leftovers(install_layout_of(scene.executable));
      // Resolved after the start from the executable the scene now points at, which for a restored
      // copy lies in the copy.
      const InstallLayout layout = install_layout_of(scene.executable);

      for (const auto& [name, content] : installed.strangers) EXPECT_EQ(read_file(scene.root / name), content) << name;
      // Each of the user's things must still hold exactly what was recorded, whatever sat at the
      // install's names.
      for (const auto& [path, content] : scene.users) EXPECT_EQ(what_is_at(path), content) << path;
      // None of the program's three items may end up a link, whatever was put at the install's
      // names.
      for (const fs::path& item : {layout.resource_dir, layout.program_dir / layout.engine_name, scene.executable}) {
        EXPECT_FALSE(fs::is_symlink(item)) << item;
      }
      EXPECT_TRUE(fs::is_directory(layout.resource_dir));
      const std::string version = installed_version(scene.executable);
      // Cases with an empty version leave it unchecked.
      if (!c.version.empty()) {
        EXPECT_EQ(version, c.version);
      }
      // Cases with leftovers_stay keep names or records the start could not show to be the
      // install's alone.
      if (!c.leftovers_stay) {
        EXPECT_TRUE(scratch_names(layout).empty());
        EXPECT_TRUE(records_beside(scene.executable).empty());
      }
    }
  }
}

// A start that cannot tell the two resource folders of a killed install apart (both are copies made
// after the install) keeps both, undoes the engine by its content, and the next install says so.
TEST(Leftovers, ACopyOfAKilledInstallKeepsBothResourceFoldersAndSaysSo) {
  Folder folder;
  const Installed installed = install_each_layout(folder.path())[0];
  const fs::path package = folder.path() / "package.tar.gz";
  write_package(package, kNewRelease);
  // Killed after two renames with exchange, in the own-folder layout.
  ASSERT_TRUE(killed_after(2, true, [&](const RenameStep& step) { (void)install_package(package, install_layout_of(installed.executable), step); }));
  Folder copy;
  // A copy without copy_symlinks, so every file in it is newly made and the start cannot tell
  // which resource folder came from the install.
  fs::copy(folder.path(), copy.path(), fs::copy_options::recursive);
  const fs::path executable = copy.path() / fs::relative(installed.executable, folder.path());
  repair_interrupted_install(executable);
  remove_install_leftovers(install_layout_of(executable));
  const InstallLayout layout = install_layout_of(executable);
  // The program and engine are back at 0.3.0; the engine is put back by its content.
  EXPECT_EQ(run_program(executable), "0.3.0\n");
  EXPECT_EQ(run_program(layout.program_dir / "kestrivon-ppk-engine"), "engine 0.3.0\n");
  // The EULA in the resource folder plus those in any scratch folders must be exactly one old and
  // one new, so both versions of the resources are kept.
  std::set<std::string> texts{read_file(layout.resource_dir / "EULA-ru.txt")};
  for (const fs::path& name : scratch_names(layout)) {
    if (fs::is_directory(name)) texts.insert(read_file(name / "EULA-ru.txt"));
  }
  EXPECT_EQ(texts, (std::set<std::string>{"old eula", "new eula"}));
  // The record stays, since the start could not finish the repair.
  ASSERT_EQ(records_beside(executable).size(), 1u);
  const auto before = snapshot(copy.path());
  const auto refused = install_package(package, layout);
  ASSERT_FALSE(refused);
  // The refusal names the resource folder, says the two cannot be told apart and names the record,
  // so the user knows what to sort out.
  EXPECT_THAT(refused.error(), HasSubstr("Обновление не установлено: прерванное обновление не исправлено: папки ресурсов «" +
                                         layout.resource_dir.string() + "», «"));
  EXPECT_THAT(refused.error(), HasSubstr("не отличить друг от друга"));
  EXPECT_THAT(refused.error(), HasSubstr(records_beside(executable)[0].string()));
  EXPECT_EQ(snapshot(copy.path()), before);
}

// A live install's record and what it names stay; so does everything beside the program that an
// install of this program did not record, whatever its name.
TEST(Leftovers, OnlyWhatTheProgramRecordedIsRemoved) {
  Folder folder;
  const auto layouts = install_each_layout(folder.path());
  // TMPDIR points into the test tree, so the download folders made here are the ones the start
  // looks at.
  fs::create_directories(folder.path() / "tmp");
  TemporaryFolderAt temporary(folder.path() / "tmp");
  const fs::path bin = folder.path() / "usr" / "bin";
  const fs::path share = folder.path() / "usr" / "share";
  // Names that match the install's patterns but were not recorded by an install of this program:
  // another item's .old- folder, scratch-like names beside the program, a folder in usr/share, a
  // file that is not a record, look-alike records pointing outside or at another program, and a
  // download-like folder holding more than a package.
  const std::map<fs::path, std::string> strangers{
      {folder.path() / "usr" / ".bin.old-a1B2c3" / "tool", "another program's old folder"},
      {bin / ".kestrivon-ppk.new-x9Y8z7", "another installer's file"},
      {bin / ".kestrivon-ppk-engine.old-x9Y8z7", "another installer's file"},
      {share / ".kestrivon-ppk.update-q1w2e3" / "x", "another installer's folder"},
      {bin / ".kestrivon-ppk.install-r4t5y6", "not a record"},
      {bin / ".kestrivon-ppk.install-r4t5y7", "kestrivon-ppk install record 2\nresources share\nwhere 1 2 3 1 2 3 1 2 3\nstaging 1 2 3 ../../../etc\n"},
      {bin / ".kestrivon-ppk.install-r4t5y8", "kestrivon-ppk install record 2\nresources share\nwhere 1 2 3 1 2 3 1 2 3\nprogram-new 1 2 3 gdalinfo\n"},
      {folder.path() / "tmp" / "kestrivon-update-zzzzzz" / "notes.txt", "not a download"},
  };
  for (const auto& [path, content] : strangers) write_file(path, content);
  // A folder of the download pattern holding only a package, which the start removes.
  write_file(folder.path() / "tmp" / "kestrivon-update-a1b2c3" / "package.tar.gz", "a download cut short");
  // An install killed after it unpacked, its record held by a live process for a while.
  const fs::path package = folder.path() / "package.tar.gz";
  write_package(package, kNewRelease);
  const auto before = snapshot(folder.path());
  const InstallLayout layout = install_layout_of(layouts[1].executable);
  // Killed at its first rename request, after unpacking, so the record, staging folder and new
  // files exist but nothing has been renamed.
  ASSERT_TRUE(killed_after(0, true, [&](const RenameStep& step) { (void)install_package(package, layout, step); }));
  std::vector<fs::path> records;
  for (const auto& entry : fs::directory_iterator(bin)) {
    // The look-alike records are excluded so only the killed install's own record is found.
    if (entry.path().filename().string().starts_with(".kestrivon-ppk.install-") && !strangers.contains(entry.path())) {
      records.push_back(entry.path());
    }
  }
  ASSERT_EQ(records.size(), 1u);
  auto killed = snapshot(folder.path());
  // More than three new paths must exist, confirming the install got far enough to leave files for
  // the start to judge.
  EXPECT_GT(killed.size(), before.size() + 3) << "the record, the staging folder, the new program and engine";
  // An exclusive flock on the record stands for a process still running the install; while it is
  // held, repair and leftovers removal must leave the record and what it names.
  const int held = ::open(records[0].c_str(), O_RDONLY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // Every layout's start is run, since strangers sit beside all of them.
  for (const Installed& installed : layouts) {
    repair_interrupted_install(installed.executable);
    remove_install_leftovers(install_layout_of(installed.executable));
  }
  // Only the download went (it holds nothing but a package).
  killed.erase("tmp/kestrivon-update-a1b2c3");
  killed.erase("tmp/kestrivon-update-a1b2c3/package.tar.gz");
  EXPECT_EQ(snapshot(folder.path()), killed);
  ::close(held);
  // With the lock released, the leftovers pass alone removes the killed install's files; no rename
  // had happened, so nothing needs undoing.
  remove_install_leftovers(layout);
  auto expected = before;
  expected.erase("tmp/kestrivon-update-a1b2c3");
  expected.erase("tmp/kestrivon-update-a1b2c3/package.tar.gz");
  // Only the strangers and the original layouts remain, minus the download.
  EXPECT_EQ(snapshot(folder.path()), expected);
  EXPECT_EQ(run_program(layouts[1].executable), "0.3.0\n");
}

// A program installed under another name updates from the package's own names.
TEST(Install, AProgramUnderAnotherNameTakesThePackagesProgram) {
  Folder folder;
  // Programs called kppk in the own-folder layout and in the bin layout.
  const std::vector<fs::path> programs{folder.path() / "kestrivon" / "kppk", folder.path() / "usr" / "bin" / "kppk"};
  // Old resources for both layouts; in the bin layout they sit at usr/share/kestrivon-ppk, not
  // under the executable's name.
  write_file(folder.path() / "usr" / "share" / "kestrivon-ppk" / "EULA-ru.txt", "old eula");
  write_file(folder.path() / "kestrivon" / "resources" / "EULA-ru.txt", "old eula");
  const fs::path package = folder.path() / "package.tar.gz";
  write_package(package, kNewRelease);
  std::vector<Entry> named_after_the_install = kNewRelease;
  // The package's program renamed to the installed name; it is refused as an extra file, so the
  // package must carry the program under its own name.
  named_after_the_install[1].name = "./kppk";
  const fs::path other_package = folder.path() / "other.tar.gz";
  write_package(other_package, named_after_the_install);
  for (const fs::path& program : programs) {
    SCOPED_TRACE(program);
    write_file(program, kOldProgram);
    fs::permissions(program, fs::perms::owner_all);
    const InstallLayout layout = install_layout_of(program);
    const auto refused = install_package(other_package, layout);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), HasSubstr("в пакете лишний файл: kppk"));
    const auto installed = install_package(package, layout);
    ASSERT_TRUE(installed) << installed.error();
    remove_install_leftovers(layout);
    EXPECT_EQ(run_program(program), "0.4.0\n");
    EXPECT_EQ(read_file(layout.resource_dir / "EULA-ru.txt"), "new eula");
    // The package's kestrivon-ppk lands at the kppk name; nothing of the package's name appears
    // beside it.
    EXPECT_FALSE(fs::exists(program.parent_path() / "kestrivon-ppk"));
    std::set<std::string> beside;
    for (const auto& entry : fs::directory_iterator(program.parent_path())) beside.insert(entry.path().filename().string());
    // Beside a program in bin only the program and engine remain, the resources being under share;
    // in the own folder the resources folder is there too; no scratch names remain after the
    // leftovers pass.
    EXPECT_EQ(beside, (program.parent_path().filename() == "bin" ? std::set<std::string>{"kppk", "kestrivon-ppk-engine"}
                                                                 : std::set<std::string>{"kppk", "kestrivon-ppk-engine", "resources"}));
  }
}

// ---------------------------------------------------------------------------------------------
// The whole flow against an HTTPS server on the loopback interface.

class UpdateServer : public ::testing::Test {
 protected:
  // Each test gets an old install with a program and an EULA but no engine, a package of the new
  // release in a release folder, and an empty tmp folder that TMPDIR points at.
  void SetUp() override {
    key = make_key(folder.path(), "release");
    program = folder.path() / "install" / "kestrivon";
    write_file(program / "kestrivon-ppk", kOldProgram);
    fs::permissions(program / "kestrivon-ppk", fs::perms::owner_all);
    write_file(program / "resources" / "EULA-ru.txt", "old eula");
    package = folder.path() / "release" / "kestrivon-ppk-0.4.0.tar.gz";
    fs::create_directories(package.parent_path());
    write_package(package, kNewRelease);
    fs::create_directories(folder.path() / "tmp");
  }

  // Base64 of the package's signature as the release tool makes it.
  std::string sign_release(const fs::path& file, const std::string& version = "0.4.0", const std::string& platform = "linux-x86_64",
                           const std::string& product = "kestrivon-ppk") const {
    // The trusted comment is "product version platform"; changing any part makes the signature one
    // for a different release.
    return sign(key, file, false, product + " " + version + " " + platform);
  }

  UpdaterOptions options(const HttpsTestServer& server) const {
    UpdaterOptions o;
    o.endpoint = server.base() + "/api/updates/latest.json";
    o.public_key = key.public_base64;
    o.ca_file = server.ca_file().string();
    o.current_version = "0.3.0";
    o.platform_key = "linux-x86_64";
    o.layout = install_layout_of(program / "kestrivon-ppk");
    // Short limits keep the stalling-server test quick: 3 s to connect and a 2 s stall timeout.
    o.connect_timeout = std::chrono::milliseconds(3000);
    o.stall_timeout = std::chrono::milliseconds(2000);
    return o;
  }

  // Builds a manifest with one platform entry; values are spliced in unescaped, so they must not
  // contain quotes or backslashes.
  static std::string manifest(const std::string& version, const std::string& url, const std::string& signature,
                              const std::string& platform = "linux-x86_64") {
    return R"({"version": ")" + version + R"(", "notes": "Новые карты", "pub_date": "2026-12-01T00:00:00Z", "platforms": {")" +
           platform + R"(": {"url": ")" + url + R"(", "signature": ")" + signature + R"("}}})";
  }

  // Serves a release whose package bytes are `served` and whose signature is `signature`.
  void publish(HttpsTestServer& server, const std::string& served, const std::string& signature,
               const std::string& version = "0.4.0") {
    // The package URL points back at the same server, so check and download both go through the
    // test's TLS setup.
    server.set("/api/updates/latest.json", Reply{200, manifest(version, server.base() + "/p.tar.gz", signature)});
    server.set("/p.tar.gz", Reply{200, served});
  }

  Folder folder;
  TemporaryFolderAt temporary{folder.path() / "tmp"};  // downloads go there
  SigningKey key;
  fs::path program, package;
  // Cancellation flag handed to check and download; these tests never set it.
  std::atomic<bool> stop{false};
};

TEST_F(UpdateServer, OffersOnlyANewerVersion) {
  HttpsTestServer server(folder.path());
  // Build metadata gives equal precedence and a pre-release of 0.3.0 is older, so only
  // 0.3.1-beta.1 and 0.4.0 are offered.
  for (const auto& [version, offered] : std::vector<std::pair<std::string, bool>>{
           {"0.3.0", false}, {"0.2.9", false}, {"0.3.0-rc.1", false}, {"0.3.0+build.7", false}, {"0.3.1-beta.1", true}, {"0.4.0", true}}) {
    // The package "x" and signature "sig" are never fetched, since only check runs.
    publish(server, "x", "sig", version);
    const auto checked = Updater(options(server)).check(stop);
    ASSERT_TRUE(checked) << version << ": " << checked.error();
    // check yields an optional offer inside its result: an error, no offer, or an offer.
    EXPECT_EQ(checked->has_value(), offered) << version;
    if (offered) {
      EXPECT_EQ((*checked)->version, version);
      EXPECT_EQ((*checked)->notes, "Новые карты");
    }
  }
}

TEST_F(UpdateServer, DownloadsVerifiesAndInstallsANewerVersion) {
  HttpsTestServer server(folder.path());
  // Each pass resets the program and engine to the old scripts, since the previous pass installed
  // the new ones; the resources stay new from that pass.
  for (const bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "length announced" : "length not announced");
    write_file(program / "kestrivon-ppk", kOldProgram);
    write_file(program / "kestrivon-ppk-engine", kOldEngine);
    const std::string bytes = read_file(package);
    publish(server, bytes, sign_release(package));
    // With announce_length false the server sends no length, and the start handler receives an
    // empty optional.
    server.set("/p.tar.gz", Reply{200, bytes, announced});
    const Updater updater(options(server));
    const auto checked = updater.check(stop);
    ASSERT_TRUE(checked && *checked);
    std::vector<std::string> events;
    std::uint64_t received = 0;
    // start gets the announced length if any, each chunk adds its byte count, and finish fires
    // after the last chunk.
    DownloadEvents handlers{
        [&](std::optional<std::uint64_t> length) { events.push_back("start " + (length ? std::to_string(*length) : "none")); },
        [&](std::uint64_t chunk) { received += chunk; },
        [&] { events.push_back("finish"); }};
    const auto installed = updater.download_and_install(**checked, handlers, stop);
    ASSERT_TRUE(installed) << installed.error();
    // Exactly one start and one finish event are expected, in that order.
    EXPECT_EQ(events, (std::vector<std::string>{announced ? "start " + std::to_string(bytes.size()) : "start none", "finish"}));
    EXPECT_EQ(received, bytes.size());
    EXPECT_EQ(run_program(program / "kestrivon-ppk"), "0.4.0\n");
    EXPECT_EQ(read_file(program / "resources" / "EULA-ru.txt"), "new eula");
    remove_install_leftovers(install_layout_of(program / "kestrivon-ppk"));
    EXPECT_EQ(snapshot(folder.path() / "install"), (std::map<std::string, std::string>{
                                                       {"kestrivon", "<dir>"},
                                                       {"kestrivon/kestrivon-ppk", "#!/bin/sh\necho 0.4.0\n"},
                                                       {"kestrivon/kestrivon-ppk-engine", kNewEngine},
                                                       {"kestrivon/resources", "<dir>"},
                                                       {"kestrivon/resources/EULA-ru.txt", "new eula"},
                                                       {"kestrivon/resources/maps", "<dir>"},
                                                       {"kestrivon/resources/maps/overview.pmtiles", "new overview"}}));
    // The download's temporary folder must be gone after the install.
    EXPECT_TRUE(fs::is_empty(folder.path() / "tmp"));
  }
}

TEST_F(UpdateServer, RefusesPackagesThatDoNotVerifyAndInstallsNothing) {
  HttpsTestServer server(folder.path());
  const std::string bytes = read_file(package);
  const SigningKey other = make_key(folder.path(), "other");
  const std::string good = sign_release(package);
  std::string signature_file;
  {
    std::vector<unsigned char> raw(good.size());
    size_t length = 0;
    sodium_base642bin(raw.data(), raw.size(), good.data(), good.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
    signature_file.assign(raw.begin(), raw.begin() + static_cast<long>(length));
  }
  // 18 characters, "trusted comment: " and the first letter, become the same label with a capital
  // K; only the comment changes, so its signature no longer matches.
  signature_file.replace(signature_file.find("trusted comment: kestrivon-ppk"), 18, "trusted comment: K");
  const fs::path other_package = folder.path() / "release" / "other.tar.gz";
  // A different package, whose signature with the right key and comment still does not match the
  // served bytes.
  write_package(other_package, {{"kestrivon-ppk", 'f', "something else"}});
  const struct {
    std::string name, served, signature;
  } cases[] = {
      {"wrong signature", bytes, sign_release(other_package)},
      {"signed by another key", bytes, sign(other, package, false, "kestrivon-ppk 0.4.0 linux-x86_64")},
      {"truncated package", bytes.substr(0, bytes.size() / 2), good},
      {"altered trusted comment", bytes, base64(signature_file)},
  };
  const auto before = snapshot(folder.path() / "install");
  for (const auto& c : cases) {
    publish(server, c.served, c.signature);
    const Updater updater(options(server));
    const auto checked = updater.check(stop);
    ASSERT_TRUE(checked && *checked) << c.name;
    // Empty handlers: the download runs without progress callbacks.
    const auto installed = updater.download_and_install(**checked, {}, stop);
    ASSERT_FALSE(installed) << c.name;
    EXPECT_THAT(installed.error(), HasSubstr("signature")) << c.name;
    EXPECT_EQ(before, snapshot(folder.path() / "install")) << c.name;
    // A failed verification must also remove its temporary download.
    EXPECT_TRUE(fs::is_empty(folder.path() / "tmp")) << c.name;
  }
}

// The manifest is not signed: only the release named in the signed trusted comment counts, and it
// must be the one offered, for this platform, and newer than the running one.
TEST_F(UpdateServer, InstallsOnlyTheSignedReleaseThatWasOfferedAndIsNewer) {
  HttpsTestServer server(folder.path());
  const std::string bytes = read_file(package);
  const struct {
    std::string name, offered, signed_version, platform, product, expected;
  } cases[] = {
      {"an older release replayed as 9.1.0", "9.1.0", "0.2.0", "linux-x86_64", "kestrivon-ppk",
       "signed as \"kestrivon-ppk 0.2.0 linux-x86_64\", the release offered is \"kestrivon-ppk 9.1.0 linux-x86_64\""},
      {"an older release offered as itself", "0.2.0", "0.2.0", "linux-x86_64", "kestrivon-ppk", "0.2.0 is not newer than 0.3.0"},
      {"the running release", "0.3.0", "0.3.0", "linux-x86_64", "kestrivon-ppk", "0.3.0 is not newer than 0.3.0"},
      {"another platform's package", "0.4.0", "0.4.0", "windows-x86_64", "kestrivon-ppk", "kestrivon-ppk 0.4.0 windows-x86_64"},
      {"another product's package", "0.4.0", "0.4.0", "linux-x86_64", "kestrivon-maps", "kestrivon-maps 0.4.0 linux-x86_64"},
  };
  const auto before = snapshot(folder.path() / "install");
  for (const auto& c : cases) {
    // The server publishes the same offer, but the test builds the offer itself below, since check
    // would drop the older versions.
    publish(server, bytes, sign_release(package, c.signed_version, c.platform, c.product), c.offered);
    const Updater updater(options(server));
    // The check offers only newer versions; an older offer is what a page could still hold.
    ReleaseOffer offer{c.offered, "", "", server.base() + "/p.tar.gz", sign_release(package, c.signed_version, c.platform, c.product)};
    // The signed version, platform and product must all match the offer and the version must be
    // newer than 0.3.0; each case breaks one, and the error quotes the signed and offered text.
    const auto installed = updater.download_and_install(offer, {}, stop);
    ASSERT_FALSE(installed) << c.name;
    EXPECT_THAT(installed.error(), HasSubstr("signature check failed")) << c.name;
    EXPECT_THAT(installed.error(), HasSubstr(c.expected)) << c.name;
    EXPECT_EQ(before, snapshot(folder.path() / "install")) << c.name;
    EXPECT_TRUE(fs::is_empty(folder.path() / "tmp")) << c.name;
  }
  // The same package signed as what it is installs.
  publish(server, bytes, sign_release(package));
  // The same bytes signed with the right comment install, so the refusals above came from the
  // comment alone.
  const Updater updater(options(server));
  const auto checked = updater.check(stop);
  ASSERT_TRUE(checked && *checked);
  const auto installed = updater.download_and_install(**checked, {}, stop);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(run_program(program / "kestrivon-ppk"), "0.4.0\n");
}

TEST_F(UpdateServer, ManifestWithoutThisPlatform) {
  HttpsTestServer server(folder.path());
  server.set("/api/updates/latest.json", Reply{200, manifest("0.4.0", server.base() + "/p", "s", "windows-x86_64")});
  const auto checked = Updater(options(server)).check(stop);
  ASSERT_FALSE(checked);
  // Compared exactly: the same text parse_release_manifest gives for a missing platform.
  EXPECT_EQ(checked.error(), "no update for platform linux-x86_64 in the release manifest");
}

TEST_F(UpdateServer, BadManifestsChangeNothingOnDisk) {
  HttpsTestServer server(folder.path());
  const auto before = snapshot(folder.path());
  // Not JSON, a numeric version, an http URL, a version that is not SemVer, and a body over
  // kMaxManifestBytes.
  for (const std::string& body : {std::string("not json"), std::string(R"({"version": 1, "platforms": {}})"),
                                  manifest("0.4.0", "http://127.0.0.1/p", "s"), manifest("four", server.base() + "/p", "s"),
                                  std::string(kMaxManifestBytes + 10, ' ')}) {
    server.set("/api/updates/latest.json", Reply{200, body});
    const auto checked = Updater(options(server)).check(stop);
    ASSERT_FALSE(checked) << body.substr(0, 60);
    EXPECT_FALSE(checked.error().empty());
  }
  // An HTTP error status gives its own text naming the code.
  server.set("/api/updates/latest.json", Reply{404, "missing"});
  const auto missing = Updater(options(server)).check(stop);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "сервер обновлений ответил HTTP 404");
  // Nothing was downloaded or written anywhere under the test folder.
  EXPECT_EQ(before, snapshot(folder.path()));
}

TEST_F(UpdateServer, AStallingServerTimesOutAsANetworkFailure) {
  // The server accepts the connection but never answers, not even the TLS handshake, so only a
  // timeout ends the check.
  HttpsTestServer server(folder.path(), true);
  const auto checked = Updater(options(server)).check(stop);
  ASSERT_FALSE(checked);
  EXPECT_THAT(checked.error(), HasSubstr("network error (curl)"));
  // Either wording of curl's timeout message is accepted.
  EXPECT_THAT(checked.error(), ::testing::AnyOf(HasSubstr("Timeout"), HasSubstr("timed out")));
}

TEST_F(UpdateServer, ACertificateThatIsNotTrustedIsRefused) {
  HttpsTestServer server(folder.path());
  publish(server, "x", "s");
  UpdaterOptions untrusted = options(server);
  // With no CA file the check must not trust the server's self-made certificate.
  untrusted.ca_file.clear();  // the system's certificates do not include the test's own
  const auto checked = Updater(untrusted).check(stop);
  ASSERT_FALSE(checked);
  EXPECT_THAT(checked.error(), HasSubstr("network error (curl)"));
}

}  // namespace
}  // namespace kestrivon::desktop
