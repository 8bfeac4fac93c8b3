/*
 * Owns descriptors so that each is closed once, and pushes a whole buffer through write(),
 * retrying after EINTR and carrying on after short writes.
 */
#include <kestrivon/files/descriptor.hpp>

#include <cerrno>
#include <utility>

#include <unistd.h>

namespace kestrivon::files {

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    (void)close();
    // The self-check keeps a self-move from closing the very descriptor it would then take over.
    fd_ = other.release();
  }
  return *this;
}

int Descriptor::close() {
  const int fd = release();
  if (fd < 0) return 0;
  // Linux frees the descriptor even when close() fails: it is never closed twice.
  return ::close(fd) == 0 ? 0 : errno;
}

std::expected<void, int> write_all(int fd, std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // A write of zero bytes makes no progress; without this check the loop would never end.
    if (written == 0) return std::unexpected(EIO);
    // Drops the bytes already taken: 20 bytes written 3 at first leave 17 for the next call.
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<void, int> write_all(int fd, std::string_view bytes) {
  return write_all(fd, std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

}  // namespace kestrivon::files
