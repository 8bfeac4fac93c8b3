#pragma once
// New files and folders under names that nothing holds yet, and the random part such names carry.
#include <kestrivon/files/descriptor.hpp>

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace kestrivon::files {

// Six letters or digits from the system's random source: the part of a scratch name that no one
// else guesses.
inline constexpr std::size_t random_name_length = 6;
std::string random_name_part();

struct NewFile {
  Descriptor descriptor;
  std::filesystem::path path;
};

// Creates a new, empty file for writing under the first of up to 100 names from `next_name` that
// nothing holds yet: exclusively, never through a link, with `mode` as the umask leaves it. Its open
// descriptor and path, or the errno of the failure (EEXIST when every name was taken).
std::expected<NewFile, int> create_new_file(const std::function<std::filesystem::path()>& next_name, mode_t mode);

// The same for a new, empty folder: its path, or the errno.
std::expected<std::filesystem::path, int> create_new_folder(const std::function<std::filesystem::path()>& next_name,
                                                            mode_t mode);

// A new file that is removed when it goes out of scope, unless it has been kept (moved into place).
class ScratchFile {
 public:
  // See create_new_file.
  static std::expected<ScratchFile, int> create(const std::function<std::filesystem::path()>& next_name, mode_t mode);
  ScratchFile() = default;
  ScratchFile(ScratchFile&& other) noexcept;
  ScratchFile& operator=(ScratchFile&& other) noexcept;
  ~ScratchFile();

  int fd() const { return file_.descriptor.get(); }
  const std::filesystem::path& path() const { return file_.path; }
  // Closes the descriptor: 0, or the errno of the close.
  int close() { return file_.descriptor.close(); }
  // The file has been moved into its place, or is someone else's now: nothing left to remove.
  void keep() { file_.path.clear(); }

 private:
  explicit ScratchFile(NewFile file) : file_(std::move(file)) {}
  NewFile file_;
};

}  // namespace kestrivon::files
