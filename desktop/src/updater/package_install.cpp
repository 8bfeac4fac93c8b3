#include <kestrivon/desktop/updater.hpp>
#include <kestrivon/parsers/text.hpp>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace kestrivon::desktop {

namespace {

std::unexpected<std::string> refuse(const std::string& why) {
  return std::unexpected("Обновление не установлено: " + why);
}

using parsers::os_error_text;

// A relative name of plain components: no absolute path, no "." or ".." parts, no empty parts.
std::optional<std::filesystem::path> safe_relative_name(std::string name) {
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (name == ".") return std::filesystem::path();  // the package's root folder itself
  while (name.starts_with("./")) name.erase(0, 2);
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return std::nullopt;
  std::filesystem::path relative;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t slash = std::min(name.find('/', start), name.size());
    const std::string part = name.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    relative /= part;
    start = slash + 1;
  }
  return relative;
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  int release_close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

std::expected<void, std::string> write_entry(archive* a, const std::filesystem::path& path, mode_t mode,
                                             std::uint64_t& budget) {
  FileDescriptor out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.get() < 0) return refuse("файл " + path.filename().string() + " не создан: " + os_error_text(errno));
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  la_int64_t written = 0;
  while (true) {
    const int status = archive_read_data_block(a, &block, &size, &offset);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) return refuse(std::string("архив повреждён: ") + archive_error_string(a));
    if (size > budget) return refuse("распакованный пакет слишком велик");
    budget -= size;
    // Sparse entries leave holes; write them as zeros by seeking.
    if (offset != written && ::lseek(out.get(), offset, SEEK_SET) < 0) return refuse(os_error_text(errno));
    const char* data = static_cast<const char*>(block);
    std::size_t left = size;
    while (left > 0) {
      const ssize_t n = ::write(out.get(), data, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return refuse("запись не удалась: " + os_error_text(errno));
      }
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    written = offset + static_cast<la_int64_t>(size);
  }
  if (::ftruncate(out.get(), written) != 0 || ::fsync(out.get()) != 0 || out.release_close() != 0) {
    return refuse("запись не удалась: " + os_error_text(errno));
  }
  return {};
}

// A new, empty, owner-only folder beside `program_dir`.
std::expected<std::filesystem::path, std::string> folder_beside(const std::filesystem::path& program_dir,
                                                                const std::string& purpose) {
  std::string pattern = (program_dir.parent_path() / ("." + program_dir.filename().string() + "." + purpose + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return refuse("папка рядом с программой не создана: " + os_error_text(errno));
  return std::filesystem::path(pattern);
}

}  // namespace

std::expected<void, std::string> unpack_package(const std::filesystem::path& archive_path, const std::filesystem::path& target,
                                                std::uint64_t max_unpacked_bytes) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
    return refuse(std::string("пакет не открыт: ") + archive_error_string(a.get()));
  }
  std::uint64_t budget = max_unpacked_bytes;
  std::size_t entries = 0;
  archive_entry* entry = nullptr;
  while (true) {
    const int status = archive_read_next_header(a.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) return refuse(std::string("архив повреждён: ") + archive_error_string(a.get()));
    const char* raw_name = archive_entry_pathname(entry);
    const auto name = safe_relative_name(raw_name ? raw_name : "");
    if (!name) return refuse("недопустимое имя в архиве: " + std::string(raw_name ? raw_name : ""));
    const auto type = archive_entry_filetype(entry);
    const bool is_link = archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr;
    if (is_link || (type != AE_IFREG && type != AE_IFDIR)) {
      return refuse("архив содержит ссылку или особый файл: " + name->string());
    }
    if (name->empty()) {
      if (type != AE_IFDIR || is_link) return refuse("архив содержит ссылку или особый файл: .");
      continue;
    }
    const std::filesystem::path path = target / *name;
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return refuse("папка не создана: " + error.message());
    const mode_t mode = archive_entry_perm(entry) & 0755;
    if (type == AE_IFDIR) {
      if (::mkdir(path.c_str(), mode | 0700) != 0 && errno != EEXIST) return refuse(os_error_text(errno));
      if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) {
        return refuse("недопустимое имя в архиве: " + name->string());
      }
    } else if (auto written = write_entry(a.get(), path, mode | 0600, budget); !written) {
      return written;
    }
    ++entries;
  }
  if (entries == 0) return refuse("пакет пуст");
  return {};
}

std::expected<void, std::string> install_package(const std::filesystem::path& archive, const std::filesystem::path& program_dir,
                                                 const std::string& executable_name) {
  struct stat program_stat {};
  if (::lstat(program_dir.c_str(), &program_stat) != 0 || !S_ISDIR(program_stat.st_mode)) {
    return refuse("папка программы не найдена: " + program_dir.string());
  }
  auto staging = folder_beside(program_dir, "update");
  if (!staging) return std::unexpected(staging.error());
  const auto discard = [](const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  };
  if (auto unpacked = unpack_package(archive, *staging, 4ull << 30); !unpacked) {
    discard(*staging);
    return unpacked;
  }
  struct stat program_file {};
  const auto executable = *staging / executable_name;
  if (::lstat(executable.c_str(), &program_file) != 0 || !S_ISREG(program_file.st_mode) || (program_file.st_mode & 0100) == 0) {
    discard(*staging);
    return refuse("в пакете нет программы " + executable_name);
  }
  ::chmod(staging->c_str(), program_stat.st_mode & 07777);
  // One step swaps the two folders: the new program appears where the old one was, and the old one
  // now sits in the staging folder's place until it is removed.
  if (::renameat2(AT_FDCWD, staging->c_str(), AT_FDCWD, program_dir.c_str(), RENAME_EXCHANGE) == 0) {
    discard(*staging);
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS) {
    const int code = errno;
    discard(*staging);
    return refuse("замена папки программы не удалась: " + os_error_text(code));
  }
  // File systems without an exchange: move the old folder aside, the new one in, and back on failure.
  auto aside = folder_beside(program_dir, "old");
  if (!aside) {
    discard(*staging);
    return std::unexpected(aside.error());
  }
  const auto old_place = *aside / "program";
  if (::rename(program_dir.c_str(), old_place.c_str()) != 0) {
    const int code = errno;
    discard(*staging);
    discard(*aside);
    return refuse("замена папки программы не удалась: " + os_error_text(code));
  }
  if (::rename(staging->c_str(), program_dir.c_str()) != 0) {
    const int code = errno;
    if (::rename(old_place.c_str(), program_dir.c_str()) == 0) discard(*aside);
    discard(*staging);
    return refuse("замена папки программы не удалась: " + os_error_text(code));
  }
  discard(*aside);
  return {};
}

}  // namespace kestrivon::desktop
