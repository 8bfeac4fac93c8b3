#include <kestrivon/app/files.hpp>
#include <kestrivon/files/descriptor.hpp>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrivon::app {

namespace {

using files::Descriptor;

std::unexpected<std::string> last_os_error() { return std::unexpected(os_error_text(errno)); }

bool is_folder(const std::filesystem::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path, std::uint64_t limit) {
  auto content = parsers::read_file_bytes(path, limit);
  if (!content) return std::unexpected(std::move(content.error().message));
  return std::move(*content);
}

std::expected<void, std::string> create_folders(const std::filesystem::path& folder) {
  if (folder.empty() || is_folder(folder)) return {};
  if (::mkdir(folder.c_str(), 0777) == 0) return {};
  if (errno == ENOENT && folder.has_parent_path() && folder.parent_path() != folder) {
    if (auto parent = create_folders(folder.parent_path()); !parent) return parent;
    if (::mkdir(folder.c_str(), 0777) == 0) return {};
  }
  const int error_number = errno;
  if (error_number == EEXIST && is_folder(folder)) return {};  // made meanwhile by someone else
  return std::unexpected(os_error_text(error_number));
}

std::expected<void, std::string> write_whole_file(const std::filesystem::path& path, std::string_view content) {
  if (path.native().find('\0') != std::string::npos) return std::unexpected(os_error_text(EINVAL));
  // Opened without waiting (a FIFO without a reader fails at once), and only a regular file is
  // written: writing into a FIFO with a reader or into a device would never make a record.
  Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666));
  if (file.get() < 0) return last_os_error();
  struct stat info{};
  if (::fstat(file.get(), &info) != 0) return last_os_error();
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(parsers::not_regular_file_text(
        "Файл", S_ISFIFO(info.st_mode) ? parsers::FileKind::Fifo : parsers::FileKind::Device, path.native()));
  }
  if (::ftruncate(file.get(), 0) != 0) return last_os_error();
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
  if (auto written = files::write_all(file.get(), content); !written) return std::unexpected(os_error_text(written.error()));
  // close() reports late write errors (a full disk on some file systems).
  if (const int error = file.close(); error != 0) return std::unexpected(os_error_text(error));
  return {};
}

}  // namespace kestrivon::app
