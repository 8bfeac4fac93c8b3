#pragma once
// The updater: reads the release manifest from the update server, compares versions, downloads the
// package, checks its minisign signature and the release it names, and installs the program's own
// files from it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrivon::desktop {

// A semantic version (SemVer 2.0.0); build metadata is kept but takes no part in precedence.
struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;
  std::string build;
};
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);
// Precedence: negative, zero or positive as `a` is lower than, equal to or higher than `b`.
int compare_precedence(const SemanticVersion& a, const SemanticVersion& b);

// The part of the release manifest that concerns this platform.
struct ReleaseOffer {
  std::string version;
  std::string notes;     // empty when the manifest has none
  std::string pub_date;  // empty when the manifest has none
  std::string url;       // https address of the package
  std::string signature; // Base64 of the package's minisign signature file
};
inline constexpr std::size_t kMaxManifestBytes = 1 << 20;
inline constexpr std::size_t kMaxNotesBytes = 64 * 1024;
// Reads the manifest text for `platform_key`; failures are texts for the user.
std::expected<ReleaseOffer, std::string> parse_release_manifest(std::string_view text, std::string_view platform_key);

// Checks the minisign signature (Base64 of the signature file) of `file` against the public key
// (Base64 of the public-key file). Both the legacy and the pre-hashed form are accepted; the trusted
// comment's global signature must hold as well. Answers the trusted comment. Every failure text
// contains "signature".
std::expected<std::string, std::string> verify_minisign(const std::string& public_key_base64, const std::string& signature_base64,
                                                        const std::filesystem::path& file);

// The trusted comment a release is signed with: "<package name> <version> <platform>".
std::string release_comment(std::string_view package_name, std::string_view version, std::string_view platform_key);

// The engine program that runs RTKLIB, installed beside the program.
inline constexpr std::string_view kEngineProgramName = "kestrivon-ppk-engine";

// Where the program's own files are: the program itself, its engine beside it, and its resource
// folder, which is the folder "resources" beside the program or, when that is missing and
// "<prefix>/share/kestrivon-ppk" exists for a program in "<prefix>/bin", that one. Everything else in
// these folders is not ours.
struct InstallLayout {
  std::filesystem::path program_dir;
  std::string executable_name;
  std::string engine_name;
  std::filesystem::path resource_dir;
};
InstallLayout install_layout_of(const std::filesystem::path& executable);

// The renames of an install. A test may make one of them fail; `exchange` swaps the two names in one
// step (renameat2 RENAME_EXCHANGE).
using RenameStep = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to, bool exchange)>;
int rename_step(const std::filesystem::path& from, const std::filesystem::path& to, bool exchange);

// Installs a package: a gzip-compressed tar archive holding the program "kestrivon-ppk", its engine
// "kestrivon-ppk-engine" and the folder "resources", nothing else, only regular files and folders with
// plain relative names. The package's program becomes the installed program whatever its name
// (`executable_name`). The new resource folder is built beside the old one (with everything of the old
// one the package does not carry, such as a user's own files) and swapped in one step; then the new
// engine and last the new program are renamed over the old ones. On any failure the old program, its
// engine and its resources are back as they were.
// What the install makes is written down first in a record beside the program
// (".<program>.install-XXXXXX"), so that a start after a killed install can put things right.
// The old resource folder stays beside the new one until the next start removes it: the running
// program still reads its texts from it.
std::expected<void, std::string> install_package(const std::filesystem::path& archive, const InstallLayout& layout,
                                                 const RenameStep& rename = rename_step);

// At start, before the program opens its engine or its resource folder: an install that was killed
// is put right from its record. When the program had been replaced (or the record says the install
// was done) the install is finished (the new engine and resources in place), otherwise undone (the old
// ones back). A version is recognised by the identity recorded for it (device numbers given anew by a
// restart allowed for) and, for the program and its engine, by its content; what is not recognised is
// never moved. An item is never left missing while a copy of it exists; nothing is removed here.
// Records that a live install holds are left alone.
void repair_interrupted_install(const std::filesystem::path& executable, const RenameStep& rename = rename_step);

// Removes what installs left behind, and only what their records name and recognise as their own,
// once every item they stand for is present and the version its install was to leave: the old resource
// folder, a half-written program or engine, an old one moved aside, and the record itself once nothing
// else is left at its names; also downloads in the temporary folder that hold nothing but a package.
// Only this user's, and only what no live process holds locked.
void remove_install_leftovers(const InstallLayout& layout);

inline constexpr std::uint64_t kMaxUnpackedBytes = 4ull << 30;

struct UpdaterOptions {
  std::string endpoint;         // https address of the release manifest
  std::string public_key;       // Base64 of the minisign public-key file
  std::string ca_file;          // trusted certificates; empty: the system's
  std::string current_version;  // the running program's version
  std::string platform_key;     // e.g. "linux-x86_64"
  std::string package_name = "kestrivon-ppk";  // the first word of the signed trusted comment
  InstallLayout layout;
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds stall_timeout{30000};  // no byte received for this long
  std::uint64_t max_package_bytes = 1ull << 30;
};

// The three download events: the start (with the announced length, if any), one per received piece,
// and the finish.
struct DownloadEvents {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::uint64_t chunk_length)> progress;
  std::function<void()> finished;
};

class Updater {
 public:
  explicit Updater(UpdaterOptions options) : options_(std::move(options)) {}
  // The offered release when it is newer than the running version, none otherwise.
  std::expected<std::optional<ReleaseOffer>, std::string> check(const std::atomic<bool>& stop) const;
  // Downloads the offer's package to a private file, checks its signature, that the signed release is
  // the offered one for this platform and newer than the running one, and installs it.
  std::expected<void, std::string> download_and_install(const ReleaseOffer& offer, const DownloadEvents& events,
                                                        const std::atomic<bool>& stop) const;
  const UpdaterOptions& options() const { return options_; }

 private:
  UpdaterOptions options_;
};

// This machine's platform key in the release manifest.
std::string current_platform_key();

}  // namespace kestrivon::desktop
