#include "scratch.hpp"

#include <kestrivon/desktop/updater.hpp>
#include <kestrivon/parsers/text.hpp>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>

namespace kestrivon::desktop {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> refuse(const std::string& why) {
  return std::unexpected("Обновление не установлено: " + why);
}

using parsers::os_error_text;

constexpr std::string_view kResourcesInPackage = "resources";

// A relative name of plain components: no absolute path, no "." or ".." parts, no empty parts.
std::optional<fs::path> safe_relative_name(std::string name) {
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (name == ".") return fs::path();  // the package's root folder itself
  while (name.starts_with("./")) name.erase(0, 2);
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return std::nullopt;
  fs::path relative;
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

// Writes the current entry's data into `fd`, holes of sparse entries included: the file gets the
// entry's whole length even when it ends in a hole.
std::expected<void, std::string> write_entry(archive* a, archive_entry* entry, int fd, std::uint64_t& budget) {
  const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
  if (declared < 0 || static_cast<std::uint64_t>(declared) > budget) return refuse("распакованный пакет слишком велик");
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  la_int64_t end = 0;
  while (true) {
    const int status = archive_read_data_block(a, &block, &size, &offset);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) return refuse(std::string("архив повреждён: ") + archive_error_string(a));
    if (size > budget) return refuse("распакованный пакет слишком велик");
    budget -= size;
    if (offset != end && ::lseek(fd, offset, SEEK_SET) < 0) return refuse(os_error_text(errno));
    const char* data = static_cast<const char*>(block);
    std::size_t left = size;
    while (left > 0) {
      const ssize_t n = ::write(fd, data, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return refuse("запись не удалась: " + os_error_text(errno));
      }
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    end = offset + static_cast<la_int64_t>(size);
  }
  if (::ftruncate(fd, std::max(end, declared)) != 0 || ::fsync(fd) != 0) {
    return refuse("запись не удалась: " + os_error_text(errno));
  }
  return {};
}

// A program the package carries: unpacked into an empty file of ours beside the installed one.
struct PackagedProgram {
  std::string_view name;
  const Scratch& file;
  std::optional<mode_t> mode = std::nullopt;
};

// Unpacks the package: the programs into their files, "resources/…" into the folder `resources`.
// Anything else in the package refuses it, and so does a package without one of the programs.
std::expected<void, std::string> unpack_package(const fs::path& archive_path, std::span<PackagedProgram> programs,
                                                const fs::path& resources) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
    return refuse(std::string("пакет не открыт: ") + archive_error_string(a.get()));
  }
  std::uint64_t budget = kMaxUnpackedBytes;
  std::size_t entries = 0;
  archive_entry* entry = nullptr;
  while (true) {
    const int status = archive_read_next_header(a.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) return refuse(std::string("архив повреждён: ") + archive_error_string(a.get()));
    ++entries;
    const char* raw_name = archive_entry_pathname(entry);
    const auto name = safe_relative_name(raw_name ? raw_name : "");
    if (!name) return refuse("недопустимое имя в архиве: " + std::string(raw_name ? raw_name : ""));
    const auto type = archive_entry_filetype(entry);
    const bool is_link = archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr;
    if (is_link || (type != AE_IFREG && type != AE_IFDIR)) {
      return refuse("архив содержит ссылку или особый файл: " + name->string());
    }
    const mode_t mode = archive_entry_perm(entry) & 0755;
    if (name->empty()) continue;  // the package's own root folder
    const auto program = std::ranges::find_if(programs, [&](const PackagedProgram& p) { return *name == p.name; });
    if (program != programs.end() && type == AE_IFREG) {
      if (program->mode) return refuse("файл дважды в пакете: " + name->string());
      if (auto written = write_entry(a.get(), entry, program->file.fd(), budget); !written) return written;
      program->mode = mode;
      continue;
    }
    if (name->begin()->string() != kResourcesInPackage) return refuse("в пакете лишний файл: " + name->string());
    fs::path inside;
    for (auto part = std::next(name->begin()); part != name->end(); ++part) inside /= *part;
    if (inside.empty()) {
      if (type != AE_IFDIR) return refuse("недопустимое имя в архиве: " + name->string());
      continue;
    }
    const fs::path path = resources / inside;
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    if (error) return refuse("папка не создана: " + error.message());
    if (type == AE_IFDIR) {
      if (::mkdir(path.c_str(), mode | 0700) != 0 && errno != EEXIST) return refuse(os_error_text(errno));
      if (!fs::is_directory(fs::symlink_status(path))) return refuse("недопустимое имя в архиве: " + name->string());
      continue;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode | 0600);
    if (fd < 0) return refuse("файл " + name->string() + " не создан: " + os_error_text(errno));
    auto written = write_entry(a.get(), entry, fd, budget);
    if (::close(fd) != 0 && written) return refuse("запись не удалась: " + os_error_text(errno));
    if (!written) return written;
  }
  if (entries == 0) return refuse("пакет пуст");
  for (const PackagedProgram& program : programs) {
    if (!program.mode || (*program.mode & 0100) == 0) return refuse("в пакете нет программы " + std::string(program.name));
    if (::fchmod(program.file.fd(), *program.mode | 0700) != 0) return refuse(os_error_text(errno));
  }
  return {};
}

// Everything of the old resource folder that the package does not carry goes into the new one as
// well (hard links where the file system allows), so that an update loses nothing that is not the
// program's: a user's own files, another package's files.
std::expected<void, std::string> carry_over(const fs::path& old_dir, const fs::path& new_dir) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(old_dir, error), end; it != end; it.increment(error)) {
    if (error) break;
    const fs::path inside = it->path().lexically_relative(old_dir);
    const fs::path target = new_dir / inside;
    const auto old_kind = it->symlink_status(error).type();
    if (error) break;
    const auto new_kind = fs::symlink_status(target, error).type();
    error.clear();
    if (new_kind != fs::file_type::not_found) {
      const bool both_folders = old_kind == fs::file_type::directory && new_kind == fs::file_type::directory;
      const bool neither = old_kind != fs::file_type::directory && new_kind != fs::file_type::directory;
      if (!both_folders && !neither) return refuse("«" + inside.string() + "» в папке ресурсов мешает новой версии");
      continue;  // the package's own file takes the old one's place
    }
    switch (old_kind) {
      case fs::file_type::directory:
        fs::create_directory(target, it->path(), error);
        break;
      case fs::file_type::regular:
        if (::link(it->path().c_str(), target.c_str()) != 0) fs::copy_file(it->path(), target, error);
        break;
      case fs::file_type::symlink:
        fs::copy_symlink(it->path(), target, error);
        break;
      default:
        return refuse("в папке ресурсов особый файл «" + inside.string() + "»");
    }
    if (error) break;
  }
  if (error) return refuse("папка ресурсов не перенесена: " + error.message());
  return {};
}

std::string hidden_prefix(const fs::path& beside, std::string_view purpose) {
  return "." + beside.filename().string() + "." + std::string(purpose) + "-";
}

// One of the program's own files or folders put in place by a rename from a scratch of ours beside
// it, so that the step can be undone: exchanged with the old one in one step (the scratch's name then
// holds the old one) or, on file systems without an exchange, the old one moved aside onto a scratch
// of ours first.
class Replacement {
 public:
  static std::expected<Replacement, std::string> make(const fs::path& fresh, const fs::path& target, bool had_old, bool folder,
                                                      const RenameStep& rename) {
    Replacement done(fresh, target, had_old, rename);
    if (!had_old) {
      if (rename(fresh, target, false) != 0) return std::unexpected(os_error_text(errno));
      return done;
    }
    if (rename(fresh, target, true) == 0) return done;
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(os_error_text(errno));
    const std::string prefix = hidden_prefix(target, "old");
    auto made = folder ? Scratch::make_folder(target.parent_path(), prefix) : Scratch::make_file(target.parent_path(), prefix);
    if (!made) return std::unexpected(made.error());
    done.aside_.emplace(std::move(*made));
    if (rename(target, done.aside_->path(), false) != 0) return std::unexpected(os_error_text(errno));
    if (rename(fresh, target, false) != 0) {
      const int code = errno;
      if (rename(done.aside_->path(), target, false) != 0) done.aside_->keep();  // never remove the old one
      return std::unexpected(os_error_text(code));
    }
    return done;
  }

  // Puts the old one back (or takes the new one away when there was none); false when that failed.
  bool undo() const {
    if (!had_old_) return rename_(target_, fresh_, false) == 0;
    if (!aside_) return rename_(fresh_, target_, true) == 0;
    return rename_(target_, fresh_, false) == 0 && rename_(aside_->path(), target_, false) == 0;
  }

  // The old one stays where it was moved to (beside the fresh scratch's name, which the caller keeps).
  void keep_old() {
    if (aside_) aside_->keep();
  }

 private:
  Replacement(fs::path fresh, fs::path target, bool had_old, const RenameStep& rename)
      : fresh_(std::move(fresh)), target_(std::move(target)), had_old_(had_old), rename_(rename) {}
  fs::path fresh_;
  fs::path target_;
  bool had_old_;
  const RenameStep& rename_;
  std::optional<Scratch> aside_;
};

}  // namespace

InstallLayout install_layout_of(const fs::path& executable) {
  InstallLayout layout{.program_dir = executable.parent_path(),
                       .executable_name = executable.filename().string(),
                       .engine_name = std::string(kEngineProgramName),
                       .resource_dir = executable.parent_path() / "resources"};
  const fs::path installed = executable.parent_path().parent_path() / "share" / "kestrivon-ppk";
  std::error_code error;
  if (!fs::is_directory(layout.resource_dir, error) && fs::is_directory(installed, error)) layout.resource_dir = installed;
  return layout;
}

int rename_step(const fs::path& from, const fs::path& to, bool exchange) {
  if (exchange) return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE);
  return ::rename(from.c_str(), to.c_str());
}

std::expected<void, std::string> install_package(const fs::path& archive, const InstallLayout& layout, const RenameStep& rename) {
  const fs::path& resource_dir = layout.resource_dir;
  struct stat program_stat {};
  if (layout.executable_name.empty() || ::lstat(layout.program_dir.c_str(), &program_stat) != 0 || !S_ISDIR(program_stat.st_mode)) {
    return refuse("папка программы не найдена: " + layout.program_dir.string());
  }
  struct stat resources_stat {};
  const bool had_resources = ::lstat(resource_dir.c_str(), &resources_stat) == 0;
  if (had_resources && !S_ISDIR(resources_stat.st_mode)) return refuse("папка ресурсов не папка: " + resource_dir.string());
  const fs::path engine_path = layout.program_dir / layout.engine_name;
  struct stat engine_stat {};
  const bool had_engine = ::lstat(engine_path.c_str(), &engine_stat) == 0;
  if (had_engine && !S_ISREG(engine_stat.st_mode)) return refuse("«" + layout.engine_name + "» рядом с программой не файл");

  auto staging = Scratch::make_folder(resource_dir.parent_path(), hidden_prefix(resource_dir, "update"));
  if (!staging) return refuse("папка рядом с программой не создана: " + staging.error());
  auto program = Scratch::make_file(layout.program_dir, hidden_prefix(layout.executable_name, "new"));
  if (!program) return refuse("файл рядом с программой не создан: " + program.error());
  auto engine = Scratch::make_file(layout.program_dir, hidden_prefix(layout.engine_name, "new"));
  if (!engine) return refuse("файл рядом с программой не создан: " + engine.error());
  PackagedProgram programs[] = {{layout.executable_name, *program}, {layout.engine_name, *engine}};
  if (auto unpacked = unpack_package(archive, programs, staging->path()); !unpacked) return unpacked;
  if (had_resources) {
    if (auto carried = carry_over(resource_dir, staging->path()); !carried) return carried;
  }
  if (::chmod(staging->path().c_str(), had_resources ? (resources_stat.st_mode & 07777) : 0755) != 0) {
    return refuse(os_error_text(errno));
  }

  // Step 1: the new resource folder takes the old one's place in one step.
  auto resources = Replacement::make(staging->path(), resource_dir, had_resources, true, rename);
  if (!resources) return refuse((had_resources ? "папка ресурсов не заменена: " : "папка ресурсов не создана: ") + resources.error());
  // When a later step fails the old resources come back; if they cannot, whatever holds them stays.
  const auto undo_resources = [&](const std::string& what, const std::string& why) {
    if (resources->undo()) return refuse(what + ": " + why);  // the new resources go with `staging`
    const std::string lost = os_error_text(errno);
    staging->keep();
    resources->keep_old();
    return refuse(what + " (" + why + "), и прежняя папка ресурсов не возвращена: " + lost);
  };
  // Step 2: the new engine over the old one; the running program starts the old one through the
  // descriptor it holds.
  auto engine_step = Replacement::make(engine->path(), engine_path, had_engine, false, rename);
  if (!engine_step) return undo_resources("программа расчёта не заменена", engine_step.error());
  // Step 3: the new program over the old one; the running process keeps the old one's file.
  if (rename(program->path(), layout.program_dir / layout.executable_name, false) != 0) {
    std::string why = os_error_text(errno);
    if (!engine_step->undo()) {
      why += "; прежняя программа расчёта не возвращена: " + os_error_text(errno);
      engine->keep();
      engine_step->keep_old();
    }
    return undo_resources("программа не заменена", why);
  }
  // The old resources now sit under the name of `staging` (or beside it): the running program reads
  // its texts there until it restarts, and the next start removes them. The old engine goes now (its
  // scratch is not kept): the running program holds it open.
  staging->keep();
  resources->keep_old();
  program->keep();  // its name is the program's now
  return {};
}

void remove_install_leftovers(const InstallLayout& layout) {
  const fs::path beside_resources = layout.resource_dir.parent_path();
  remove_unlocked_scratch(beside_resources, hidden_prefix(layout.resource_dir, "update"));
  remove_unlocked_scratch(beside_resources, hidden_prefix(layout.resource_dir, "old"));
  remove_unlocked_scratch(layout.program_dir, hidden_prefix(layout.executable_name, "new"));
  remove_unlocked_scratch(layout.program_dir, hidden_prefix(layout.engine_name, "new"));
  remove_unlocked_scratch(layout.program_dir, hidden_prefix(layout.engine_name, "old"));
  // Earlier versions swapped the whole program folder through folders beside it.
  remove_unlocked_scratch(layout.program_dir.parent_path(), hidden_prefix(layout.program_dir, "update"));
  remove_unlocked_scratch(layout.program_dir.parent_path(), hidden_prefix(layout.program_dir, "old"));
  std::error_code error;
  const fs::path temporary = fs::temp_directory_path(error);
  if (!error) remove_unlocked_scratch(temporary, kDownloadFolderPrefix);
}

}  // namespace kestrivon::desktop
