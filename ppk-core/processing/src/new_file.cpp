/*
 * Makes a new file under the first name from next_name that opens exclusively, trying up to 100
 * names.
 */
#include "new_file.hpp"

#include <cerrno>

#include <fcntl.h>

namespace kestrivon::processing {

std::expected<std::pair<int, std::filesystem::path>, int> create_new_file(const std::function<std::filesystem::path()>& next_name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path candidate = next_name();
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) return std::pair{fd, std::move(candidate)};
    // Only a name that is already taken moves on to the next name; any other errno ends the
    // attempts at once.
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

}  // namespace kestrivon::processing
