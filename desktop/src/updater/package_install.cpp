#include "scratch.hpp"

#include <kestrivon/desktop/updater.hpp>
#include <kestrivon/files/descriptor.hpp>
#include <kestrivon/parsers/text.hpp>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <functional>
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

// The package's own names, whatever the installed program is called.
constexpr std::string_view kProgramInPackage = "kestrivon-ppk";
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

// libarchive's text for its last error; it has none for some failures.
std::string archive_error_text(archive* a) {
  if (const char* text = archive_error_string(a)) return text;
  return archive_errno(a) > 0 ? os_error_text(archive_errno(a)) : "неизвестная ошибка";
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Writes the current entry's data into `fd`, holes of sparse entries included: the file gets the
// entry's whole length even when it ends in a hole.
std::expected<void, std::string> write_entry(archive* a, archive_entry* entry, int fd, const fs::path& name,
                                             std::uint64_t& budget) {
  const auto not_written = [&](int code) { return refuse("файл " + name.string() + " не записан: " + os_error_text(code)); };
  const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
  if (declared < 0 || static_cast<std::uint64_t>(declared) > budget) return refuse("распакованный пакет слишком велик");
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  la_int64_t end = 0;
  while (true) {
    const int status = archive_read_data_block(a, &block, &size, &offset);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) return refuse(std::string("архив повреждён: ") + archive_error_text(a));
    if (size > budget) return refuse("распакованный пакет слишком велик");
    budget -= size;
    if (offset != end && ::lseek(fd, offset, SEEK_SET) < 0) return not_written(errno);
    if (auto written = files::write_all(fd, std::string_view(static_cast<const char*>(block), size)); !written) {
      return not_written(written.error());
    }
    end = offset + static_cast<la_int64_t>(size);
  }
  if (::ftruncate(fd, std::max(end, declared)) != 0 || ::fsync(fd) != 0) return not_written(errno);
  return {};
}

// A program the package carries under `name`: unpacked into an empty file of ours beside the
// installed one.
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
    return refuse(std::string("пакет не открыт: ") + archive_error_text(a.get()));
  }
  std::uint64_t budget = kMaxUnpackedBytes;
  std::size_t entries = 0;
  archive_entry* entry = nullptr;
  while (true) {
    const int status = archive_read_next_header(a.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) return refuse(std::string("архив повреждён: ") + archive_error_text(a.get()));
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
      if (auto written = write_entry(a.get(), entry, program->file.fd(), *name, budget); !written) return written;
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
    if (error) return refuse("папка " + name->parent_path().string() + " не создана: " + error.message());
    if (type == AE_IFDIR) {
      if (::mkdir(path.c_str(), mode | 0700) != 0 && errno != EEXIST) {
        return refuse("папка " + name->string() + " не создана: " + os_error_text(errno));
      }
      if (!fs::is_directory(fs::symlink_status(path))) return refuse("недопустимое имя в архиве: " + name->string());
      continue;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode | 0600);
    if (fd < 0) return refuse("файл " + name->string() + " не создан: " + os_error_text(errno));
    auto written = write_entry(a.get(), entry, fd, *name, budget);
    if (::close(fd) != 0 && written) return refuse("файл " + name->string() + " не записан: " + os_error_text(errno));
    if (!written) return written;
  }
  if (entries == 0) return refuse("пакет пуст");
  for (const PackagedProgram& program : programs) {
    if (!program.mode || (*program.mode & 0100) == 0) return refuse("в пакете нет программы " + std::string(program.name));
    if (::fchmod(program.file.fd(), *program.mode | 0700) != 0) {
      return refuse("права файла " + std::string(program.name) + " не заданы: " + os_error_text(errno));
    }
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
    if (error) return refuse("«" + inside.string() + "» в папке ресурсов не прочитан: " + error.message());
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
    if (error) return refuse("«" + inside.string() + "» из папки ресурсов не перенесён в новую: " + error.message());
  }
  if (error) return refuse("папка ресурсов " + old_dir.string() + " не прочитана: " + error.message());
  return {};
}

std::string hidden_prefix(const fs::path& beside, std::string_view purpose) {
  return "." + beside.filename().string() + "." + std::string(purpose) + "-";
}

// ---------------------------------------------------------------------------------------------
// The install record: a file beside the program, ".<program>.install-XXXXXX", that names everything
// an install makes, each with its file identity, written down (and on disk) before the install moves
// anything into it. A start after a killed install reads it to put the program's items back or to
// finish them, and removes only what it names.
//
//   kestrivon-ppk install record 1
//   resources beside|share             which of the program's two resource folders it replaced
//   <role> <device> <inode> <name>     one per file or folder made, in the order made
//   done                               the install finished

constexpr std::string_view kRecordHead = "kestrivon-ppk install record 1";
constexpr std::size_t kMaxRecordBytes = 16 * 1024;

// The roles of what an install makes, the item each stands for, and the folder and name it has.
enum class Role { Staging, ResourcesAside, ProgramNew, EngineNew, EngineAside };
struct RoleName {
  Role role;
  std::string_view word;
  std::string_view purpose;  // of its name: ".<item>.<purpose>-XXXXXX"
};
constexpr RoleName kRoles[] = {{Role::Staging, "staging", "update"},
                               {Role::ResourcesAside, "resources-aside", "old"},
                               {Role::ProgramNew, "program-new", "new"},
                               {Role::EngineNew, "engine-new", "new"},
                               {Role::EngineAside, "engine-aside", "old"}};

const RoleName& role_name(Role role) { return *std::ranges::find(kRoles, role, &RoleName::role); }

fs::path beside_program_resources(const fs::path& program_dir) { return program_dir / "resources"; }
fs::path shared_resources(const fs::path& program_dir) { return program_dir.parent_path() / "share" / "kestrivon-ppk"; }

// The item a role stands for: where it lives.
fs::path item_of(Role role, const InstallLayout& layout) {
  switch (role) {
    case Role::Staging:
    case Role::ResourcesAside: return layout.resource_dir;
    case Role::ProgramNew: return layout.program_dir / layout.executable_name;
    case Role::EngineNew:
    case Role::EngineAside: return layout.program_dir / layout.engine_name;
  }
  return {};
}

fs::path path_of(Role role, const InstallLayout& layout, const std::string& name) {
  return item_of(role, layout).parent_path() / name;
}

class InstallRecord {
 public:
  static std::expected<InstallRecord, std::string> begin(const InstallLayout& layout) {
    std::string where;
    if (layout.resource_dir == beside_program_resources(layout.program_dir)) where = "beside";
    if (layout.resource_dir == shared_resources(layout.program_dir)) where = "share";
    if (where.empty()) return std::unexpected("папка ресурсов " + layout.resource_dir.string() + " не там, где её ищет программа");
    if (layout.executable_name.find('\n') != std::string::npos) return std::unexpected("имя программы содержит перевод строки");
    auto file = Scratch::make_file(layout.program_dir, hidden_prefix(layout.executable_name, "install"));
    if (!file) return std::unexpected("запись об установке рядом с программой не создана: " + file.error());
    InstallRecord record(std::move(*file));
    if (auto written = record.append(std::string(kRecordHead) + "\nresources " + where + "\n"); !written) {
      return std::unexpected(written.error());
    }
    return record;
  }

  // Writes down what `scratch` is before anything is moved into it.
  std::expected<void, std::string> note(Role role, const Scratch& scratch) {
    struct stat made {};
    if (::fstat(scratch.fd(), &made) != 0) return std::unexpected("запись об установке не дополнена: " + os_error_text(errno));
    return append(std::string(role_name(role).word) + " " + std::to_string(made.st_dev) + " " + std::to_string(made.st_ino) +
                  " " + scratch.path().filename().string() + "\n");
  }
  std::expected<void, std::string> note_done() { return append("done\n"); }
  void keep() { file_.keep(); }

 private:
  explicit InstallRecord(Scratch file) : file_(std::move(file)) {}
  std::expected<void, std::string> append(const std::string& text) {
    if (auto written = files::write_all(file_.fd(), text); !written) {
      return std::unexpected("запись об установке не дополнена: " + os_error_text(written.error()));
    }
    if (::fdatasync(file_.fd()) != 0) return std::unexpected("запись об установке не дополнена: " + os_error_text(errno));
    return {};
  }
  Scratch file_;
};

// A thing the record names, with the identity it had when it was made.
struct Made {
  Role role;
  fs::path path;
  dev_t device = 0;
  ino_t inode = 0;
};

bool is_made(const std::optional<struct stat>& entry, const Made& made) {
  return entry && entry->st_dev == made.device && entry->st_ino == made.inode;
}

std::optional<struct stat> look(const fs::path& path) {
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) return std::nullopt;
  return entry;
}

struct ReadRecord {
  InstallLayout layout;
  std::vector<Made> made;
  bool done = false;
};

// Reads a record of this program; nothing when it is not one (another's file, cut short, or naming
// anything but the program's own scratch names).
std::optional<ReadRecord> read_record(int fd, const fs::path& program_dir, const std::string& executable_name) {
  std::string text(kMaxRecordBytes + 1, '\0');
  std::size_t size = 0;
  while (size < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + size, text.size() - size, static_cast<off_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  if (size > kMaxRecordBytes) return std::nullopt;
  text.resize(size);
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line cut short by a kill is not there
    lines.push_back(std::string_view(text).substr(start, end - start));
    start = end + 1;
  }
  if (lines.size() < 2 || lines[0] != kRecordHead) return std::nullopt;
  ReadRecord record;
  record.layout = {.program_dir = program_dir,
                   .executable_name = executable_name,
                   .engine_name = std::string(kEngineProgramName),
                   .resource_dir = {}};
  if (lines[1] == "resources beside") record.layout.resource_dir = beside_program_resources(program_dir);
  if (lines[1] == "resources share") record.layout.resource_dir = shared_resources(program_dir);
  if (record.layout.resource_dir.empty()) return std::nullopt;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    if (lines[i] == "done" && i + 1 == lines.size()) {
      record.done = true;
      continue;
    }
    // "<role> <device> <inode> <name>": the name is the rest of the line.
    std::string_view rest = lines[i];
    std::string_view words[3];
    for (std::string_view& word : words) {
      const std::size_t space = rest.find(' ');
      if (space == std::string_view::npos) return std::nullopt;
      word = rest.substr(0, space);
      rest.remove_prefix(space + 1);
    }
    const std::string name(rest);
    std::uint64_t device = 0, inode = 0;
    for (auto [word, number] : {std::pair{words[1], &device}, std::pair{words[2], &inode}}) {
      const auto [end, failed] = std::from_chars(word.data(), word.data() + word.size(), *number);
      if (failed != std::errc() || end != word.data() + word.size()) return std::nullopt;
    }
    const auto role = std::ranges::find(kRoles, words[0], &RoleName::word);
    if (role == std::end(kRoles)) return std::nullopt;
    // Only a name an install of this program gives: ".<item>.<purpose>-" and the random part.
    const std::string prefix = hidden_prefix(item_of(role->role, record.layout), role->purpose);
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kScratchRandomPart ||
        name.find('/') != std::string::npos) {
      return std::nullopt;
    }
    record.made.push_back(
        {role->role, path_of(role->role, record.layout, name), static_cast<dev_t>(device), static_cast<ino_t>(inode)});
  }
  return record;
}

// One of the program's items as a record leaves it: the item, where its new version was made, and the
// scratch its old version may have been moved aside onto.
struct Item {
  fs::path target;
  std::optional<Made> fresh;
  std::optional<Made> aside;
};

std::vector<Item> items_of(const ReadRecord& record) {
  std::vector<Item> items{{record.layout.resource_dir, {}, {}},
                          {record.layout.program_dir / record.layout.engine_name, {}, {}},
                          {record.layout.program_dir / record.layout.executable_name, {}, {}}};
  for (const Made& made : record.made) {
    switch (made.role) {
      case Role::Staging: items[0].fresh = made; break;
      case Role::ResourcesAside: items[0].aside = made; break;
      case Role::EngineNew: items[1].fresh = made; break;
      case Role::EngineAside: items[1].aside = made; break;
      case Role::ProgramNew: items[2].fresh = made; break;
    }
  }
  return items;
}

// Where the new and the old version of an item are now.
struct Versions {
  std::optional<fs::path> fresh;
  std::optional<fs::path> old;
};

Versions versions_of(const Item& item) {
  const auto at_target = look(item.target);
  const auto at_fresh = item.fresh ? look(item.fresh->path) : std::nullopt;
  const auto at_aside = item.aside ? look(item.aside->path) : std::nullopt;
  const bool target_is_new = item.fresh && is_made(at_target, *item.fresh);
  Versions versions;
  if (target_is_new) versions.fresh = item.target;
  if (item.fresh && is_made(at_fresh, *item.fresh)) versions.fresh = item.fresh->path;
  // The old version is wherever something else than what the install made sits.
  if (at_target && !target_is_new) {
    versions.old = item.target;
  } else if (at_fresh && !is_made(at_fresh, *item.fresh)) {
    versions.old = item.fresh->path;
  } else if (at_aside && !is_made(at_aside, *item.aside)) {
    versions.old = item.aside->path;
  }
  return versions;
}

// A killed install is finished once it had replaced the program (the program that starts next is the
// new one, and gets its own engine and resources); otherwise it is undone.
bool finished(const std::vector<Item>& items) {
  const Item& program = items[2];
  return program.fresh && is_made(look(program.target), *program.fresh);
}

// The item holds the version wanted, or no such version is left anywhere.
bool settled(const Item& item, bool finish) {
  const Versions versions = versions_of(item);
  const auto& wanted = finish ? versions.fresh : versions.old;
  return !wanted || *wanted == item.target;
}

// Every item of the record's install holds the version that install is to leave (the new one once the
// program was replaced, else the old one), or no such version is left.
bool put_right(const ReadRecord& record) {
  const auto items = items_of(record);
  const bool finish = record.done || finished(items);
  return std::ranges::all_of(items, [&](const Item& item) { return settled(item, finish); });
}

// Puts the wanted version of an item in its place. A missing item gets whichever version is left, so
// that no item stays missing while a copy of it exists; nothing is removed here.
void repair_item(const Item& item, bool finish, const RenameStep& rename) {
  const Versions versions = versions_of(item);
  const auto& wanted = finish ? versions.fresh : versions.old;
  const auto& other = finish ? versions.old : versions.fresh;
  if (wanted && *wanted == item.target) return;
  if (!look(item.target)) {
    if (const auto& from = wanted ? wanted : other) (void)rename(*from, item.target, false);
    return;
  }
  if (!wanted) return;
  if (rename(*wanted, item.target, true) == 0 || (errno != EINVAL && errno != ENOSYS)) return;
  // Without the exchange: the version in place moves onto a free name of the install's (or its empty
  // scratch), then the wanted one moves in.
  for (const auto& made : {item.fresh, item.aside}) {
    if (!made || made->path == *wanted) continue;
    const auto there = look(made->path);
    if (there && !(made->role == Role::ResourcesAside || made->role == Role::EngineAside ? is_made(there, *made) : false)) continue;
    if (rename(item.target, made->path, false) != 0) return;
    (void)rename(*wanted, item.target, false);
    return;
  }
}

// Each install record of the program in `program_dir` that no live install holds, locked while `use`
// reads it; `use` answers whether the record is to be removed.
void for_each_record(const fs::path& program_dir, const std::string& executable_name,
                     const std::function<bool(const ReadRecord&)>& use) {
  const std::string prefix = hidden_prefix(executable_name, "install");
  std::error_code error;
  for (fs::directory_iterator it(program_dir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kScratchRandomPart) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat file {};
    const auto record = ::fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && file.st_uid == ::geteuid() &&
                                ::flock(fd, LOCK_EX | LOCK_NB) == 0
                            ? read_record(fd, program_dir, executable_name)
                            : std::nullopt;
    if (record && use(*record)) ::unlink(it->path().c_str());
    ::close(fd);
  }
}

// One of the program's own files or folders put in place by a rename from a scratch of ours beside
// it, so that the step can be undone: exchanged with the old one in one step (the scratch's name then
// holds the old one) or, on file systems without an exchange, the old one moved aside onto a scratch
// of ours first, which the record names before the move.
class Replacement {
 public:
  static std::expected<Replacement, std::string> make(const fs::path& fresh, const fs::path& target, bool had_old, Role aside_role,
                                                      InstallRecord& record, const RenameStep& rename) {
    Replacement done(fresh, target, had_old, rename);
    if (!had_old) {
      if (rename(fresh, target, false) != 0) return std::unexpected(os_error_text(errno));
      return done;
    }
    if (rename(fresh, target, true) == 0) return done;
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(os_error_text(errno));
    const std::string prefix = hidden_prefix(target, "old");
    const bool folder = aside_role == Role::ResourcesAside;
    auto made = folder ? Scratch::make_folder(target.parent_path(), prefix) : Scratch::make_file(target.parent_path(), prefix);
    if (!made) return std::unexpected(made.error());
    if (auto noted = record.note(aside_role, *made); !noted) return std::unexpected(noted.error());
    done.aside_.emplace(std::move(*made));
    if (rename(target, done.aside_->path(), false) != 0) return std::unexpected(os_error_text(errno));
    if (rename(fresh, target, false) != 0) {
      const int code = errno;
      if (rename(done.aside_->path(), target, false) != 0) {
        done.aside_->keep();  // never remove the old one; the next start puts it back
        record.keep();
      }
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

// A download folder of ours holds the package and nothing else.
bool is_download_folder(const fs::path& folder) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename() != "package.tar.gz" || !it->is_regular_file(error)) return false;
  }
  return !error;
}

}  // namespace

InstallLayout install_layout_of(const fs::path& executable) {
  InstallLayout layout{.program_dir = executable.parent_path(),
                       .executable_name = executable.filename().string(),
                       .engine_name = std::string(kEngineProgramName),
                       .resource_dir = beside_program_resources(executable.parent_path())};
  const fs::path installed = shared_resources(executable.parent_path());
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
  // An install cut short that its start could not put right is left for the user to see.
  bool unrepaired = false;
  for_each_record(layout.program_dir, layout.executable_name, [&](const ReadRecord& earlier) {
    unrepaired = unrepaired || !put_right(earlier);
    return false;
  });
  if (unrepaired) return refuse("прерванное обновление не исправлено; перезапустите программу");

  auto record = InstallRecord::begin(layout);
  if (!record) return refuse(record.error());
  auto staging = Scratch::make_folder(resource_dir.parent_path(), hidden_prefix(resource_dir, "update"));
  if (!staging) return refuse("папка рядом с папкой ресурсов не создана: " + staging.error());
  if (auto noted = record->note(Role::Staging, *staging); !noted) return refuse(noted.error());
  auto program = Scratch::make_file(layout.program_dir, hidden_prefix(layout.executable_name, "new"));
  if (!program) return refuse("файл рядом с программой " + layout.executable_name + " не создан: " + program.error());
  if (auto noted = record->note(Role::ProgramNew, *program); !noted) return refuse(noted.error());
  auto engine = Scratch::make_file(layout.program_dir, hidden_prefix(layout.engine_name, "new"));
  if (!engine) return refuse("файл рядом с программой " + layout.engine_name + " не создан: " + engine.error());
  if (auto noted = record->note(Role::EngineNew, *engine); !noted) return refuse(noted.error());
  PackagedProgram programs[] = {{kProgramInPackage, *program}, {kEngineProgramName, *engine}};
  if (auto unpacked = unpack_package(archive, programs, staging->path()); !unpacked) return unpacked;
  if (had_resources) {
    if (auto carried = carry_over(resource_dir, staging->path()); !carried) return carried;
  }
  if (::chmod(staging->path().c_str(), had_resources ? (resources_stat.st_mode & 07777) : 0755) != 0) {
    return refuse("права новой папки ресурсов не заданы: " + os_error_text(errno));
  }

  // Step 1: the new resource folder takes the old one's place in one step.
  auto resources = Replacement::make(staging->path(), resource_dir, had_resources, Role::ResourcesAside, *record, rename);
  if (!resources) {
    return refuse("папка ресурсов " + resource_dir.string() + (had_resources ? " не заменена: " : " не создана: ") +
                  resources.error());
  }
  // When a later step fails the old resources come back; if they cannot, whatever holds them stays,
  // and so does the record, for the next start to put them back.
  const auto undo_resources = [&](const std::string& what, const std::string& why) {
    if (resources->undo()) return refuse(what + ": " + why);  // the new resources go with `staging`
    const std::string lost = os_error_text(errno);
    staging->keep();
    resources->keep_old();
    record->keep();
    return refuse(what + " (" + why + "), и прежняя папка ресурсов " + resource_dir.string() + " не возвращена: " + lost);
  };
  // Step 2: the new engine over the old one; the running program starts the old one through the
  // descriptor it holds.
  auto engine_step = Replacement::make(engine->path(), engine_path, had_engine, Role::EngineAside, *record, rename);
  if (!engine_step) return undo_resources("программа расчёта " + engine_path.string() + " не заменена", engine_step.error());
  // Step 3: the new program over the old one; the running process keeps the old one's file.
  const fs::path program_path = layout.program_dir / layout.executable_name;
  if (rename(program->path(), program_path, false) != 0) {
    std::string why = os_error_text(errno);
    if (!engine_step->undo()) {
      why += "; прежняя программа расчёта " + engine_path.string() + " не возвращена: " + os_error_text(errno);
      engine->keep();
      engine_step->keep_old();
      record->keep();
    }
    return undo_resources("программа " + program_path.string() + " не заменена", why);
  }
  program->keep();  // its name is the program's now
  // The old resources now sit under the name of `staging` (or beside it): the running program reads
  // its texts there until it restarts, and the next start removes them. The old engine goes now (its
  // scratch is not kept): the running program holds it open.
  staging->keep();
  resources->keep_old();
  record->keep();
  (void)record->note_done();  // without it the next start finds the program replaced, which is the same
  return {};
}

void repair_interrupted_install(const fs::path& executable, const RenameStep& rename) {
  for_each_record(executable.parent_path(), executable.filename().string(), [&](const ReadRecord& record) {
    if (record.done) return false;
    const auto items = items_of(record);
    const bool finish = finished(items);
    for (const Item& item : items) repair_item(item, finish, rename);
    return false;
  });
}

void remove_install_leftovers(const InstallLayout& layout) {
  for_each_record(layout.program_dir, layout.executable_name, [](const ReadRecord& record) {
    // While an item is not the version its install was to leave, every copy stays.
    if (!put_right(record)) return false;
    // What the install made goes only while the item it stands for is present.
    bool all_gone = true;
    for (const Made& made : record.made) {
      if (!look(made.path)) continue;
      all_gone = look(item_of(made.role, record.layout)) && remove_when_unlocked(made.path) && all_gone;
    }
    return all_gone;
  });
  std::error_code error;
  const fs::path temporary = fs::temp_directory_path(error);
  if (error) return;
  for (fs::directory_iterator it(temporary, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() != kDownloadFolderPrefix.size() + kScratchRandomPart || !name.starts_with(kDownloadFolderPrefix)) continue;
    if (is_download_folder(it->path())) (void)remove_when_unlocked(it->path());
  }
}

}  // namespace kestrivon::desktop
