#pragma once
// A file or folder that one install makes for its own time. It is locked (flock) while in use, so that
// the leftover clean-up of another start never takes it away; it is removed when its owner ends unless
// it is kept.
#include <kestrivon/files/new_file.hpp>

#include <expected>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrivon::desktop {

// The private folder in the temporary folder that a download goes to.
inline constexpr std::string_view kDownloadFolderPrefix = "kestrivon-update-";

class Scratch {
 public:
  // A new owner-only folder or file named `<folder>/<prefix>XXXXXX`.
  static std::expected<Scratch, std::string> make_folder(const std::filesystem::path& folder, const std::string& prefix);
  static std::expected<Scratch, std::string> make_file(const std::filesystem::path& folder, const std::string& prefix);

  Scratch(Scratch&& other) noexcept;
  Scratch& operator=(Scratch&&) = delete;
  Scratch(const Scratch&) = delete;
  ~Scratch();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }
  // Leaves it in place when the owner ends (its lock ends with the owner).
  void keep() { keep_ = true; }

 private:
  Scratch(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
  bool keep_ = false;
};

// The length of the random part of a scratch's name.
inline constexpr std::size_t kScratchRandomPart = files::random_name_length;

// Which file a name holds: its device and inode numbers, and its birth time in nanoseconds (0 where
// the file system keeps none).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t birth = 0;
};

// Removes `path` when this user owns it, it is a folder or a regular file (never a link), it is the
// file `expected` (when given) and nobody holds it locked; true when nothing is left under that name.
bool remove_when_unlocked(const std::filesystem::path& path, std::optional<FileIdentity> expected = std::nullopt);

}  // namespace kestrivon::desktop
