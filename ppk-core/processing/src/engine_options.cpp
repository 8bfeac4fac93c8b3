#include "engine_options.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrivon::processing {

namespace {

constexpr char signature[16] = "kestrivon-opt-1";

// The file's layout: signature, the three record sizes, the records.
struct Layout {
  char signature[16];
  std::uint64_t sizes[3];
  EngineOptions options;
};

constexpr std::uint64_t record_sizes[3] = {sizeof(prcopt_t), sizeof(solopt_t), sizeof(filopt_t)};

}  // namespace

std::expected<void, std::error_code> write_engine_options(const std::filesystem::path& file, const EngineOptions& options) {
  Layout layout;
  std::memset(&layout, 0, sizeof layout);
  std::memcpy(layout.signature, signature, sizeof signature);
  std::memcpy(layout.sizes, record_sizes, sizeof record_sizes);
  layout.options = options;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  const char* bytes = reinterpret_cast<const char*>(&layout);
  std::size_t left = sizeof layout;
  while (left > 0) {
    const ssize_t written = ::write(fd, bytes, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      const int code = written < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(std::error_code(code, std::generic_category()));
    }
    bytes += written;
    left -= static_cast<std::size_t>(written);
  }
  if (::close(fd) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

std::expected<EngineOptions, std::string> read_engine_options(const char* file) {
  // Never waits on a FIFO or a device: only a regular file is read.
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::string("cannot open the options record: ") + std::strerror(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != static_cast<off_t>(sizeof(Layout))) {
    ::close(fd);
    return std::unexpected(std::string("the options record is not a file of ") + std::to_string(sizeof(Layout)) + " bytes");
  }
  Layout layout;
  char* bytes = reinterpret_cast<char*>(&layout);
  std::size_t left = sizeof layout;
  while (left > 0) {
    const ssize_t got = ::read(fd, bytes, left);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes += got;
    left -= static_cast<std::size_t>(got);
  }
  ::close(fd);
  if (left != 0) return std::unexpected(std::string("the options record is short"));
  if (std::memcmp(layout.signature, signature, sizeof signature) != 0 ||
      std::memcmp(layout.sizes, record_sizes, sizeof record_sizes) != 0) {
    return std::unexpected(std::string("the options record comes from another build"));
  }
  return layout.options;
}

}  // namespace kestrivon::processing
