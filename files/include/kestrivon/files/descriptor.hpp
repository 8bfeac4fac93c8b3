#pragma once
// An open file descriptor with one owner, and writing all of a buffer through one.
#include <expected>
#include <span>
#include <string_view>

namespace kestrivon::files {

// Closes the descriptor it owns on every way out.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  ~Descriptor() { (void)close(); }

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Gives up ownership.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now: 0, or the errno close() reports (some file systems report a failed write-back only
  // there). Closing a descriptor that is not open is 0.
  int close();

 private:
  int fd_ = -1;
};

// Writes every byte, going on after an interrupted or short write; the errno of the failure (EIO when
// the system writes nothing and reports no error).
std::expected<void, int> write_all(int fd, std::span<const unsigned char> bytes);
std::expected<void, int> write_all(int fd, std::string_view bytes);

}  // namespace kestrivon::files
