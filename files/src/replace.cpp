#include <kestrivon/files/replace.hpp>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace kestrivon::files {

int flush_folder(const std::filesystem::path& folder) {
  Descriptor entries(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!entries.is_open()) return errno;
  // A file system that cannot put a folder on disk by itself (EINVAL) keeps its entries its own way.
  if (::fsync(entries.get()) != 0 && errno != EINVAL) return errno;
  return entries.close();
}

std::expected<void, ReplaceFailure> move_into_place(ScratchFile& scratch, const std::filesystem::path& target) {
  using Step = ReplaceFailure::Step;
  // On disk before the rename, so that a crash leaves the old file or the new one, never an empty one.
  if (::fsync(scratch.fd()) != 0) return std::unexpected(ReplaceFailure{Step::Write, errno});
  if (const int error = scratch.close(); error != 0) return std::unexpected(ReplaceFailure{Step::Write, error});
  if (::rename(scratch.path().c_str(), target.c_str()) != 0) return std::unexpected(ReplaceFailure{Step::Rename, errno});
  scratch.keep();
  // The rename itself is on disk only once its folder is.
  if (const int error = flush_folder(target.parent_path()); error != 0) {
    return std::unexpected(ReplaceFailure{Step::Write, error});
  }
  return {};
}

std::expected<void, ReplaceFailure> replace_whole(const std::filesystem::path& target,
                                                  const std::function<std::filesystem::path()>& next_name, mode_t mode,
                                                  const std::function<int(int fd)>& write) {
  auto scratch = ScratchFile::create(next_name, mode);
  if (!scratch) return std::unexpected(ReplaceFailure{ReplaceFailure::Step::Create, scratch.error()});
  if (const int error = write(scratch->fd()); error != 0) {
    return std::unexpected(ReplaceFailure{ReplaceFailure::Step::Write, error});
  }
  return move_into_place(*scratch, target);
}

}  // namespace kestrivon::files
