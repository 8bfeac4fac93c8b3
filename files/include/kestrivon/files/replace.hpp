#pragma once
// Replacing a file whole in one step: a new file is written beside it, put on disk and renamed over
// it, and the folder that holds the name is put on disk too. A crash or a failure at any point leaves
// the old file or the whole new one, never a part.
#include <kestrivon/files/new_file.hpp>

#include <expected>
#include <filesystem>
#include <functional>

namespace kestrivon::files {

// Puts the folder's entries (a rename, a new name) on disk: 0, or the errno.
int flush_folder(const std::filesystem::path& folder);

struct ReplaceFailure {
  // Where it failed: making the new file, writing it and putting it on disk (the file before the
  // rename, its folder after: the target may then be the new file, not yet safe), or the rename.
  enum class Step { Create, Write, Rename };
  Step step;
  int error;
};

// Writes `target` whole or not at all. The new file is made by create_new_file under a name from
// `next_name` (beside the target: the rename never crosses a file system) with `mode`; `write` fills
// it through its descriptor and gives 0 or an errno.
std::expected<void, ReplaceFailure> replace_whole(const std::filesystem::path& target,
                                                  const std::function<std::filesystem::path()>& next_name, mode_t mode,
                                                  const std::function<int(int fd)>& write);

// Moves a written scratch file over `target` once it is on disk, then puts the folder on disk.
std::expected<void, ReplaceFailure> move_into_place(ScratchFile& scratch, const std::filesystem::path& target);

}  // namespace kestrivon::files
