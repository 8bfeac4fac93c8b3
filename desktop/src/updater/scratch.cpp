/*
 * Creates uniquely named, owner-only scratch folders and files and holds each open with an
 * exclusive flock while its Scratch lives. The Scratch destructor removes the entry unless it was
 * kept. remove_when_unlocked is the clean-up side. It deletes a leftover only after checking
 * owner, type, optional identity and a non-blocking lock, so an entry still held by a live Scratch
 * is skipped. The lock is taken right after creation, and when locking fails the new entry is
 * removed again.
 */
#include "scratch.hpp"

#include <kestrivon/files/new_file.hpp>
#include <kestrivon/parsers/text.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

namespace kestrivon::desktop {

namespace {

// The generator refers to the caller's folder and prefix, so it may only be used while the call it
// is passed to runs.
std::function<std::filesystem::path()> names_in(const std::filesystem::path& folder, const std::string& prefix) {
  return [&folder, &prefix] { return folder / (prefix + files::random_name_part()); };
}

}  // namespace

std::expected<Scratch, std::string> Scratch::make_folder(const std::filesystem::path& folder, const std::string& prefix) {
  auto made = files::create_new_folder(names_in(folder, prefix), 0700);
  if (!made) return std::unexpected(parsers::os_error_text(made.error()));
  std::string path = std::move(*made);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
    // errno is saved first because close and rmdir may change it.
    const int code = errno;
    if (fd >= 0) ::close(fd);
    ::rmdir(path.c_str());
    return std::unexpected(parsers::os_error_text(code));
  }
  return Scratch(std::move(path), fd);
}

std::expected<Scratch, std::string> Scratch::make_file(const std::filesystem::path& folder, const std::string& prefix) {
  auto made = files::create_new_file(names_in(folder, prefix), 0600);
  if (!made) return std::unexpected(parsers::os_error_text(made.error()));
  std::string path = std::move(made->path);
  // The descriptor is taken out of the returned holder so that the Scratch alone closes it.
  const int fd = made->descriptor.release();
  if (::flock(fd, LOCK_EX) != 0) {
    const int code = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(parsers::os_error_text(code));
  }
  return Scratch(std::move(path), fd);
}

// The moved-from object keeps fd -1 and an empty path, so its destructor neither removes nor
// closes anything.
Scratch::Scratch(Scratch&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_), keep_(other.keep_) {
  other.fd_ = -1;
  other.path_.clear();
}

Scratch::~Scratch() {
  // Removal runs before the close, so the lock is still held while the contents go and a
  // concurrent remove_when_unlocked cannot take it.
  if (!keep_ && !path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  if (fd_ >= 0) ::close(fd_);
}

bool remove_when_unlocked(const std::filesystem::path& path, std::optional<FileIdentity> expected) {
  struct stat entry {};
  // lstat does not follow links, and a name that is already gone counts as success.
  if (::lstat(path.c_str(), &entry) != 0) return errno == ENOENT;
  if (entry.st_uid != ::geteuid() || (!S_ISDIR(entry.st_mode) && !S_ISREG(entry.st_mode))) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (S_ISDIR(entry.st_mode) ? O_DIRECTORY : 0));
  if (fd < 0) return false;
  struct stat opened {};
  // The identity is checked on the opened descriptor, so the file compared is the one that gets
  // locked even if the name changed after lstat; birth is not compared.
  if (expected && (::fstat(fd, &opened) != 0 || opened.st_dev != expected->device || opened.st_ino != expected->inode)) {
    ::close(fd);
    return false;
  }
  // A live install (or the running program, for the resource folder it started with) holds a lock.
  bool removed = false;
  // LOCK_NB makes a lock held by a live owner fail at once, and the entry is then left in place.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    removed = !error;
  }
  ::close(fd);
  return removed;
}

}  // namespace kestrivon::desktop
