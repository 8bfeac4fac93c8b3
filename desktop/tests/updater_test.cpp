#include "https_test_server.hpp"

#include <kestrivon/desktop/updater.hpp>

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace kestrivon::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using test_support::HttpsTestServer;
using test_support::Reply;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

class Folder {
 public:
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "updater-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~Folder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A minisign key pair made with the minisign tool itself.
struct SigningKey {
  fs::path secret, public_file;
  std::string public_base64;  // as the build setting carries it
};

SigningKey make_key(const fs::path& folder, const std::string& name) {
  SigningKey key{folder / (name + ".key"), folder / (name + ".pub"), {}};
  const std::string command = std::string(KESTRIVON_MINISIGN) + " -G -W -f -p '" + key.public_file.string() + "' -s '" +
                              key.secret.string() + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  key.public_base64 = base64(read_file(key.public_file));
  return key;
}

// Base64 of the signature file minisign writes for `file` (legacy or pre-hashed form).
std::string sign(const SigningKey& key, const fs::path& file, bool legacy = false, const std::string& comment = "release") {
  const fs::path signature = file.string() + ".minisig";
  const std::string command = std::string(KESTRIVON_MINISIGN) + " -S " + (legacy ? "-l " : "") + "-s '" +
                              key.secret.string() + "' -m '" + file.string() + "' -x '" + signature.string() + "' -t '" +
                              comment + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return base64(read_file(signature));
}

struct Entry {
  std::string name;
  char kind = 'f';  // f file, d folder, s symbolic link, h hard link, p named pipe
  std::string content;  // file content, or the link target
  unsigned mode = 0755;
};

// A gzip-compressed tar archive with exactly these entries.
void write_package(const fs::path& path, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case 'd': archive_entry_set_filetype(entry, AE_IFDIR); break;
      case 's': archive_entry_set_filetype(entry, AE_IFLNK); archive_entry_set_symlink(entry, e.content.c_str()); break;
      case 'h': archive_entry_set_filetype(entry, AE_IFREG); archive_entry_set_hardlink(entry, e.content.c_str()); break;
      case 'p': archive_entry_set_filetype(entry, AE_IFIFO); break;
      default: archive_entry_set_filetype(entry, AE_IFREG); archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, entry);
    if (e.kind == 'f') archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// Every path below `root` with its content, to show that nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    files[fs::relative(entry.path(), root).string()] = entry.is_regular_file() ? read_file(entry.path()) : "<dir>";
  }
  return files;
}

const std::vector<Entry> kNewProgram{
    {"./", 'd', ""}, {"kestrivon-ppk", 'f', "new program 0.4.0"}, {"resources", 'd', ""}, {"resources/EULA-ru.txt", 'f', "new eula", 0644}};

// ---------------------------------------------------------------------------------------------

TEST(SemanticVersion, ReadsOnlySemVer) {
  for (const char* good : {"0.3.0", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x.7.z.92", "1.0.0+20130313144700",
                           "1.0.0-beta+exp.sha.5114f85", "18446744073709551615.0.0"}) {
    EXPECT_TRUE(parse_semantic_version(good)) << good;
  }
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-01", "1.2.3-", "1.2.3+", "v1.2.3", "1.2.3-a..b",
                          "1.2.3 ", "1.2.3-ä", "18446744073709551616.0.0", "-1.2.3"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

TEST(SemanticVersion, OrdersByPrecedence) {
  const std::vector<std::string> ascending{"0.3.0-rc.1", "0.3.0", "0.3.1", "0.10.0", "1.0.0-alpha", "1.0.0-alpha.1",
                                           "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
                                           "1.0.0-rc.1", "1.0.0", "2.0.0", "10.0.0"};
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      const int order = compare_precedence(*parse_semantic_version(ascending[i]), *parse_semantic_version(ascending[j]));
      EXPECT_EQ(order, i < j ? -1 : (i == j ? 0 : 1)) << ascending[i] << " vs " << ascending[j];
    }
  }
  EXPECT_EQ(compare_precedence(*parse_semantic_version("1.0.0+build.1"), *parse_semantic_version("1.0.0+build.2")), 0);
}

TEST(ReleaseManifest, RefusesBadManifestsWithClearTexts) {
  const std::string huge_notes(kMaxNotesBytes + 1, 'x');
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
  for (const auto& c : cases) {
    const auto read = parse_release_manifest(c.text, "linux-x86_64");
    ASSERT_FALSE(read) << c.text.substr(0, 80);
    EXPECT_THAT(read.error(), HasSubstr(c.expected)) << c.text.substr(0, 80);
    EXPECT_THAT(read.error(), HasSubstr("Сведения о выпуске на сервере обновлений неверны")) << c.text.substr(0, 80);
  }
  const auto other = parse_release_manifest(R"({"version": "0.4.0", "platforms": {"windows-x86_64": {"url": "https://x", "signature": "s"}}})",
                                            "linux-x86_64");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "no update for platform linux-x86_64 in the release manifest");
  const auto good = parse_release_manifest(
      R"({"version": "0.4.0", "notes": "Исправления", "pub_date": "2026-12-01T00:00:00Z", "platforms": {"linux-x86_64": {"url": "https://h/p.tar.gz", "signature": "c2ln"}}})",
      "linux-x86_64");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->version, "0.4.0");
  EXPECT_EQ(good->notes, "Исправления");
  EXPECT_EQ(good->url, "https://h/p.tar.gz");
  EXPECT_EQ(good->signature, "c2ln");
}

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

TEST_F(Signatures, AcceptsLegacyAndPrehashedForms) {
  EXPECT_TRUE(verify_minisign(key.public_base64, sign(key, file, true), file));
  EXPECT_TRUE(verify_minisign(key.public_base64, sign(key, file, false), file));
}

TEST_F(Signatures, RefusesEverythingThatDoesNotVerify) {
  const std::string good = sign(key, file);
  std::string signature_file;
  ASSERT_GE(sodium_init(), 0);
  {
    std::vector<unsigned char> raw(good.size());
    size_t length = 0;
    sodium_base642bin(raw.data(), raw.size(), good.data(), good.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
    signature_file.assign(raw.begin(), raw.begin() + static_cast<long>(length));
  }
  std::string altered_comment = signature_file;
  const auto at = altered_comment.find("trusted comment: release");
  ASSERT_NE(at, std::string::npos);
  altered_comment.replace(at, 24, "trusted comment: releasf");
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
  for (const auto& c : cases) {
    const auto verified = verify_minisign(key.public_base64, c.signature, file);
    ASSERT_FALSE(verified) << c.name;
    EXPECT_THAT(verified.error(), HasSubstr("signature")) << c.name;
  }
  write_file(file, "package bytes, altered\n");
  EXPECT_FALSE(verify_minisign(key.public_base64, good, file));
}

TEST(Install, SwapsTheProgramFolderWhole) {
  Folder folder;
  const fs::path program = folder.path() / "kestrivon";
  write_file(program / "kestrivon-ppk", "old program");
  write_file(program / "resources" / "old-only.txt", "old");
  fs::permissions(program / "kestrivon-ppk", fs::perms::owner_all);
  const fs::path package = folder.path() / "p.tar.gz";
  write_package(package, kNewProgram);
  ASSERT_TRUE(install_package(package, program, "kestrivon-ppk"));
  EXPECT_EQ((std::map<std::string, std::string>{{"kestrivon-ppk", "new program 0.4.0"},
                                                 {"resources", "<dir>"},
                                                 {"resources/EULA-ru.txt", "new eula"}}),
            snapshot(program));
  EXPECT_TRUE((fs::status(program / "kestrivon-ppk").permissions() & fs::perms::owner_exec) != fs::perms::none);
  // Only the program folder and the package remain: the old folder is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 2);
}

TEST(Install, RefusesPackagesThatWouldReachOutsideOrHoldNoProgram) {
  const std::vector<std::pair<std::string, std::vector<Entry>>> cases{
      {"absolute path", {{"kestrivon-ppk", 'f', "x"}, {"/tmp/kestrivon-evil", 'f', "x"}}},
      {"parent folder", {{"kestrivon-ppk", 'f', "x"}, {"../evil", 'f', "x"}}},
      {"parent folder inside", {{"kestrivon-ppk", 'f', "x"}, {"resources/../../evil", 'f', "x"}}},
      {"symbolic link out", {{"kestrivon-ppk", 'f', "x"}, {"resources", 's', "/etc"}}},
      {"hard link", {{"kestrivon-ppk", 'f', "x"}, {"passwd", 'h', "/etc/passwd"}}},
      {"named pipe", {{"kestrivon-ppk", 'f', "x"}, {"pipe", 'p', ""}}},
      {"file twice", {{"kestrivon-ppk", 'f', "x"}, {"kestrivon-ppk", 'f', "y"}}},
      {"no program", {{"resources/EULA-ru.txt", 'f', "x"}}},
      {"program not executable", {{"kestrivon-ppk", 'f', "x", 0644}}},
      {"empty", {}},
  };
  for (const auto& [name, entries] : cases) {
    Folder folder;
    const fs::path program = folder.path() / "kestrivon";
    write_file(program / "kestrivon-ppk", "old program");
    const auto before = snapshot(folder.path());
    const fs::path package = folder.path() / "p.tar.gz";
    write_package(package, entries);
    const auto installed = install_package(package, program, "kestrivon-ppk");
    ASSERT_FALSE(installed) << name;
    EXPECT_THAT(installed.error(), HasSubstr("Обновление не установлено")) << name;
    fs::remove(package);
    EXPECT_EQ(before, snapshot(folder.path())) << name;
  }
  EXPECT_FALSE(fs::exists("/tmp/kestrivon-evil"));
}

TEST(Install, RefusesAPackageThatIsNotAnArchive) {
  Folder folder;
  const fs::path program = folder.path() / "kestrivon";
  write_file(program / "kestrivon-ppk", "old program");
  write_file(folder.path() / "p.tar.gz", std::string(1000, 'z'));
  const auto installed = install_package(folder.path() / "p.tar.gz", program, "kestrivon-ppk");
  ASSERT_FALSE(installed);
  EXPECT_EQ(read_file(program / "kestrivon-ppk"), "old program");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 2);
}

// ---------------------------------------------------------------------------------------------
// The whole flow against an HTTPS server on the loopback interface.

class UpdateServer : public ::testing::Test {
 protected:
  void SetUp() override {
    key = make_key(folder.path(), "release");
    program = folder.path() / "install" / "kestrivon";
    write_file(program / "kestrivon-ppk", "old program 0.3.0");
    write_file(program / "resources" / "EULA-ru.txt", "old eula");
    package = folder.path() / "release" / "kestrivon-ppk-0.4.0.tar.gz";
    fs::create_directories(package.parent_path());
    write_package(package, kNewProgram);
  }

  UpdaterOptions options(const HttpsTestServer& server) const {
    UpdaterOptions o;
    o.endpoint = server.base() + "/api/updates/latest.json";
    o.public_key = key.public_base64;
    o.ca_file = server.ca_file().string();
    o.current_version = "0.3.0";
    o.platform_key = "linux-x86_64";
    o.program_dir = program;
    o.executable_name = "kestrivon-ppk";
    o.connect_timeout = std::chrono::milliseconds(3000);
    o.stall_timeout = std::chrono::milliseconds(2000);
    return o;
  }

  static std::string manifest(const std::string& version, const std::string& url, const std::string& signature,
                              const std::string& platform = "linux-x86_64") {
    return R"({"version": ")" + version + R"(", "notes": "Новые карты", "pub_date": "2026-12-01T00:00:00Z", "platforms": {")" +
           platform + R"(": {"url": ")" + url + R"(", "signature": ")" + signature + R"("}}})";
  }

  // Serves a release whose package bytes are `served` and whose signature is `signature`.
  void publish(HttpsTestServer& server, const std::string& served, const std::string& signature,
               const std::string& version = "0.4.0") {
    server.set("/api/updates/latest.json", Reply{200, manifest(version, server.base() + "/p.tar.gz", signature)});
    server.set("/p.tar.gz", Reply{200, served});
  }

  Folder folder;
  SigningKey key;
  fs::path program, package;
  std::atomic<bool> stop{false};
};

TEST_F(UpdateServer, OffersOnlyANewerVersion) {
  HttpsTestServer server(folder.path());
  for (const auto& [version, offered] : std::vector<std::pair<std::string, bool>>{
           {"0.3.0", false}, {"0.2.9", false}, {"0.3.0-rc.1", false}, {"0.3.0+build.7", false}, {"0.3.1-beta.1", true}, {"0.4.0", true}}) {
    publish(server, "x", "sig", version);
    const auto checked = Updater(options(server)).check(stop);
    ASSERT_TRUE(checked) << version << ": " << checked.error();
    EXPECT_EQ(checked->has_value(), offered) << version;
    if (offered) {
      EXPECT_EQ((*checked)->version, version);
      EXPECT_EQ((*checked)->notes, "Новые карты");
    }
  }
}

TEST_F(UpdateServer, DownloadsVerifiesAndInstallsANewerVersion) {
  HttpsTestServer server(folder.path());
  for (const bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "length announced" : "length not announced");
    write_file(program / "kestrivon-ppk", "old program 0.3.0");
    const std::string bytes = read_file(package);
    publish(server, bytes, sign(key, package));
    server.set("/p.tar.gz", Reply{200, bytes, announced});
    const Updater updater(options(server));
    const auto checked = updater.check(stop);
    ASSERT_TRUE(checked && *checked);
    std::vector<std::string> events;
    std::uint64_t received = 0;
    DownloadEvents handlers{
        [&](std::optional<std::uint64_t> length) { events.push_back("start " + (length ? std::to_string(*length) : "none")); },
        [&](std::uint64_t chunk) { received += chunk; },
        [&] { events.push_back("finish"); }};
    const auto installed = updater.download_and_install(**checked, handlers, stop);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(events, (std::vector<std::string>{announced ? "start " + std::to_string(bytes.size()) : "start none", "finish"}));
    EXPECT_EQ(received, bytes.size());
    EXPECT_EQ(read_file(program / "kestrivon-ppk"), "new program 0.4.0");
    EXPECT_EQ(read_file(program / "resources" / "EULA-ru.txt"), "new eula");
    EXPECT_EQ(std::distance(fs::directory_iterator(program.parent_path()), fs::directory_iterator()), 1);
  }
}

TEST_F(UpdateServer, RefusesPackagesThatDoNotVerifyAndInstallsNothing) {
  HttpsTestServer server(folder.path());
  const std::string bytes = read_file(package);
  const SigningKey other = make_key(folder.path(), "other");
  const std::string good = sign(key, package);
  std::string signature_file;
  {
    std::vector<unsigned char> raw(good.size());
    size_t length = 0;
    sodium_base642bin(raw.data(), raw.size(), good.data(), good.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
    signature_file.assign(raw.begin(), raw.begin() + static_cast<long>(length));
  }
  signature_file.replace(signature_file.find("trusted comment: release"), 24, "trusted comment: RELEASE");
  const fs::path other_package = folder.path() / "release" / "other.tar.gz";
  write_package(other_package, {{"kestrivon-ppk", 'f', "something else"}});
  const struct {
    std::string name, served, signature;
  } cases[] = {
      {"wrong signature", bytes, sign(key, other_package)},
      {"signed by another key", bytes, sign(other, package)},
      {"truncated package", bytes.substr(0, bytes.size() / 2), good},
      {"altered trusted comment", bytes, base64(signature_file)},
  };
  const auto before = snapshot(folder.path() / "install");
  for (const auto& c : cases) {
    publish(server, c.served, c.signature);
    const Updater updater(options(server));
    const auto checked = updater.check(stop);
    ASSERT_TRUE(checked && *checked) << c.name;
    const auto installed = updater.download_and_install(**checked, {}, stop);
    ASSERT_FALSE(installed) << c.name;
    EXPECT_THAT(installed.error(), HasSubstr("signature")) << c.name;
    EXPECT_EQ(before, snapshot(folder.path() / "install")) << c.name;
  }
}

TEST_F(UpdateServer, ManifestWithoutThisPlatform) {
  HttpsTestServer server(folder.path());
  server.set("/api/updates/latest.json", Reply{200, manifest("0.4.0", server.base() + "/p", "s", "windows-x86_64")});
  const auto checked = Updater(options(server)).check(stop);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "no update for platform linux-x86_64 in the release manifest");
}

TEST_F(UpdateServer, BadManifestsChangeNothingOnDisk) {
  HttpsTestServer server(folder.path());
  const auto before = snapshot(folder.path());
  for (const std::string& body : {std::string("not json"), std::string(R"({"version": 1, "platforms": {}})"),
                                  manifest("0.4.0", "http://127.0.0.1/p", "s"), manifest("four", server.base() + "/p", "s"),
                                  std::string(kMaxManifestBytes + 10, ' ')}) {
    server.set("/api/updates/latest.json", Reply{200, body});
    const auto checked = Updater(options(server)).check(stop);
    ASSERT_FALSE(checked) << body.substr(0, 60);
    EXPECT_FALSE(checked.error().empty());
  }
  server.set("/api/updates/latest.json", Reply{404, "missing"});
  const auto missing = Updater(options(server)).check(stop);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "сервер обновлений ответил HTTP 404");
  EXPECT_EQ(before, snapshot(folder.path()));
}

TEST_F(UpdateServer, AStallingServerTimesOutAsANetworkFailure) {
  HttpsTestServer server(folder.path(), true);
  const auto checked = Updater(options(server)).check(stop);
  ASSERT_FALSE(checked);
  EXPECT_THAT(checked.error(), HasSubstr("network error (curl)"));
  EXPECT_THAT(checked.error(), ::testing::AnyOf(HasSubstr("Timeout"), HasSubstr("timed out")));
}

TEST_F(UpdateServer, ACertificateThatIsNotTrustedIsRefused) {
  HttpsTestServer server(folder.path());
  publish(server, "x", "s");
  UpdaterOptions untrusted = options(server);
  untrusted.ca_file.clear();  // the system's certificates do not include the test's own
  const auto checked = Updater(untrusted).check(stop);
  ASSERT_FALSE(checked);
  EXPECT_THAT(checked.error(), HasSubstr("network error (curl)"));
}

}  // namespace
}  // namespace kestrivon::desktop
