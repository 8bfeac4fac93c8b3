/*
 * Creates files and folders under names from the caller's generator, skipping names that exist,
 * and builds random name parts from getrandom. ScratchFile wraps a created file and unlinks its
 * path on destruction unless keep() has cleared it; moves hand the path over so that one object
 * removes it.
 */
#include <kestrivon/files/new_file.hpp>

#include <cerrno>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrivon::files {

namespace {

// Bounds both creation loops: a generator that keeps giving a taken name ends with EEXIST after
// 100 tries.
constexpr int kAttempts = 100;

}  // namespace

std::string random_name_part() {
  static constexpr std::string_view kSymbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[random_name_length] = {};
  for (std::size_t got = 0; got < sizeof bytes;) {
    // getrandom may return fewer bytes than asked; the loop asks again for the rest, and retries
    // on EINTR.
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      // No random source at all (a kernel without getrandom): the names still differ, and the
      // exclusive creation still never takes over a file of someone else.
      for (std::size_t i = got; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(::getpid() + i * 7);
      break;
    }
  }
  std::string part;
  // Each byte picks a symbol by remainder over the 62, e.g. byte 70 gives index 8, 'I'.
  for (unsigned char byte : bytes) part.push_back(kSymbols[byte % kSymbols.size()]);
  return part;
}

std::expected<NewFile, int> create_new_file(const std::function<std::filesystem::path()>& next_name, mode_t mode) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::filesystem::path candidate = next_name();
    // Read and write, as mkstemp gives: an install reads back what it wrote to digest it.
    const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return NewFile{Descriptor(fd), std::move(candidate)};
    // Only EEXIST moves on to the next name; any other error, such as ENOENT for a missing folder,
    // ends the search at once.
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

std::expected<std::filesystem::path, int> create_new_folder(const std::function<std::filesystem::path()>& next_name,
                                                            mode_t mode) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::filesystem::path candidate = next_name();
    if (::mkdir(candidate.c_str(), mode) == 0) return candidate;
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

std::expected<ScratchFile, int> ScratchFile::create(const std::function<std::filesystem::path()>& next_name, mode_t mode) {
  auto created = create_new_file(next_name, mode);
  if (!created) return std::unexpected(created.error());
  return ScratchFile(std::move(*created));
}

// Clearing the source's path leaves only the new object to remove the file.
ScratchFile::ScratchFile(ScratchFile&& other) noexcept : file_(std::move(other.file_)) { other.file_.path.clear(); }

ScratchFile& ScratchFile::operator=(ScratchFile&& other) noexcept {
  // Swapping leaves this object's former file in `other`, whose destructor then unlinks it.
  std::swap(file_.descriptor, other.file_.descriptor);
  std::swap(file_.path, other.file_.path);
  return *this;
}

ScratchFile::~ScratchFile() {
  if (!file_.path.empty()) ::unlink(file_.path.c_str());
}

}  // namespace kestrivon::files
