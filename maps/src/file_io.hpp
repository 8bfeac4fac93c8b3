#pragma once
// Small POSIX file helpers shared by the map commands' sources (not part of the maps interface).
#include <kestrivon/files/descriptor.hpp>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrivon::maps {

// The descriptor of the maps' files, closed by its owner on every way out.
using FileDescriptor = files::Descriptor;

// The whole content of a regular file of at most `limit` bytes; nothing for anything else (a
// missing file, a folder, a pipe, a device, a larger file, a read error).
inline std::optional<std::string> read_small_regular_file(const std::filesystem::path& path, std::size_t limit) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buffer[8192];
  while (true) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (count == 0) return text;
    if (text.size() + static_cast<std::size_t>(count) > limit) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(count));
  }
}

}  // namespace kestrivon::maps
