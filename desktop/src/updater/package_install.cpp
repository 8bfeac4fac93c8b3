#include "scratch.hpp"

#include <kestrivon/desktop/updater.hpp>
#include <kestrivon/files/descriptor.hpp>
#include <kestrivon/files/replace.hpp>
#include <kestrivon/parsers/text.hpp>

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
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
      std::error_code kind_error;
      if (!fs::is_directory(fs::symlink_status(path, kind_error))) return refuse("недопустимое имя в архиве: " + name->string());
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
// an install makes and everything it replaces, each with its file identity (and, for the programs,
// their content), written down (and on disk) before the install moves anything. A start after a
// killed install reads it to put the program's items back or to finish them, and removes only what
// it recognises as its own.
//
//   kestrivon-ppk install record 2
//   resources beside|share              which of the program's two resource folders it replaced
//   where <id> <id> <id>                the program's folder, the resource folder's folder, the record
//   old resources <id>                  the versions it replaces, as they were before it began
//   old engine|program <id> <size> <digest>
//   <role> <id> <name>                  one per file or folder made, in the order made
//   new engine|program <size> <digest>  the new versions' content, once they are whole ...
//   ready                               ... which this line says
//   done                                the install finished and its renames are on disk
// An <id> is "<device> <inode> <birth>"; a <digest> is the content's BLAKE2b-256 in hexadecimal.

constexpr std::string_view kRecordHead = "kestrivon-ppk install record 2";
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

// The program's three items, in the order an install replaces them.
enum ItemIndex : std::size_t { kResources, kEngine, kProgram };
constexpr std::string_view kItemWords[] = {"resources", "engine", "program"};

ItemIndex item_index(Role role) {
  switch (role) {
    case Role::Staging:
    case Role::ResourcesAside: return kResources;
    case Role::EngineNew:
    case Role::EngineAside: return kEngine;
    case Role::ProgramNew: return kProgram;
  }
  return kProgram;
}

fs::path beside_program_resources(const fs::path& program_dir) { return program_dir / "resources"; }
fs::path shared_resources(const fs::path& program_dir) { return program_dir.parent_path() / "share" / "kestrivon-ppk"; }

fs::path item_path(ItemIndex item, const InstallLayout& layout) {
  switch (item) {
    case kResources: return layout.resource_dir;
    case kEngine: return layout.program_dir / layout.engine_name;
    case kProgram: return layout.program_dir / layout.executable_name;
  }
  return {};
}

fs::path path_of(Role role, const InstallLayout& layout, const std::string& name) {
  return item_path(item_index(role), layout).parent_path() / name;
}

using Identity = FileIdentity;

// What a name or a descriptor holds: its kind, length and identity. The identity carries the birth
// time where the file system keeps one, so that a file made in place of one removed, which may get
// its inode number again, is not taken for it.
struct Entry {
  mode_t mode = 0;
  std::uint64_t size = 0;
  Identity identity;
};

std::optional<Entry> entry_of(int folder, const char* name, int flags) {
  struct statx entry {};
  if (::statx(folder, name, flags, STATX_BASIC_STATS | STATX_BTIME, &entry) != 0) return std::nullopt;
  const std::uint64_t birth = (entry.stx_mask & STATX_BTIME) != 0
                                  ? static_cast<std::uint64_t>(entry.stx_btime.tv_sec) * 1000000000u + entry.stx_btime.tv_nsec
                                  : 0;
  return Entry{entry.stx_mode, entry.stx_size, {makedev(entry.stx_dev_major, entry.stx_dev_minor), entry.stx_ino, birth}};
}

std::optional<Entry> look(const fs::path& path) { return entry_of(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW); }
std::optional<Entry> look(int fd) { return entry_of(fd, "", AT_EMPTY_PATH); }

// A program file's content: its length and digest (BLAKE2b-256, hexadecimal).
struct Content {
  std::uint64_t size = 0;
  std::string digest;
  bool operator==(const Content&) const = default;
};
constexpr std::size_t kDigestBytes = crypto_generichash_BYTES;

// The content of the regular file open as `fd`, read from its start; nothing when it cannot be read.
std::optional<Content> content_of(int fd) {
  struct stat file {};
  if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || sodium_init() < 0) return std::nullopt;
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, kDigestBytes);
  std::vector<unsigned char> buffer(1 << 16);
  std::uint64_t size = 0;
  while (true) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    crypto_generichash_update(&state, buffer.data(), static_cast<unsigned long long>(n));
    size += static_cast<std::uint64_t>(n);
  }
  unsigned char digest[kDigestBytes];
  crypto_generichash_final(&state, digest, sizeof digest);
  std::string hex(2 * kDigestBytes + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest, sizeof digest);
  hex.pop_back();
  return Content{size, std::move(hex)};
}

std::optional<Content> content_at(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto content = content_of(fd);
  ::close(fd);
  return content;
}


// Puts the entries of the program's folder and of the folder holding the resources on disk (one folder
// when the resources sit beside the program): 0, or the errno of the first that failed.
int flush_folders(const InstallLayout& layout) {
  const int program = files::flush_folder(layout.program_dir);
  const fs::path resources_parent = layout.resource_dir.parent_path();
  const int resources = resources_parent == layout.program_dir ? 0 : files::flush_folder(resources_parent);
  return program != 0 ? program : resources;
}

// What an install replaces, as it is before the install begins.
struct OldVersions {
  std::optional<Identity> identity[3];
  std::optional<Content> content[3];  // the engine and the program
};

class InstallRecord {
 public:
  static std::expected<InstallRecord, std::string> begin(const InstallLayout& layout, const OldVersions& old) {
    std::string where;
    if (layout.resource_dir == beside_program_resources(layout.program_dir)) where = "beside";
    if (layout.resource_dir == shared_resources(layout.program_dir)) where = "share";
    if (where.empty()) return std::unexpected("папка ресурсов " + layout.resource_dir.string() + " не там, где её ищет программа");
    if (layout.executable_name.find('\n') != std::string::npos) return std::unexpected("имя программы содержит перевод строки");
    auto file = Scratch::make_file(layout.program_dir, hidden_prefix(layout.executable_name, "install"));
    if (!file) return std::unexpected("запись об установке рядом с программой не создана: " + file.error());
    InstallRecord record(std::move(*file));
    std::string text = std::string(kRecordHead) + "\nresources " + where + "\nwhere";
    const auto program_folder = look(layout.program_dir);
    const auto resources_folder = look(layout.resource_dir.parent_path());
    const auto self = look(record.file_.fd());
    if (!program_folder || !resources_folder || !self) return std::unexpected("запись об установке не начата: " + os_error_text(errno));
    for (const Entry& place : {*program_folder, *resources_folder, *self}) text += " " + words(place.identity);
    text += "\n";
    for (const ItemIndex item : {kResources, kEngine, kProgram}) {
      if (!old.identity[item]) continue;
      text += "old " + std::string(kItemWords[item]) + " " + words(*old.identity[item]);
      if (old.content[item]) text += " " + words(*old.content[item]);
      text += "\n";
    }
    if (auto written = record.append(text); !written) return std::unexpected(written.error());
    return record;
  }

  // Writes down what `scratch` is before anything is moved into it.
  std::expected<void, std::string> note(Role role, const Scratch& scratch) {
    const auto made = look(scratch.fd());
    if (!made) return std::unexpected("запись об установке не дополнена: " + os_error_text(errno));
    return append(std::string(role_name(role).word) + " " + words(made->identity) + " " + scratch.path().filename().string() + "\n");
  }
  // The new engine and program are whole: what they hold, so that a start can tell them by content.
  std::expected<void, std::string> note_ready(const Scratch& engine, const Scratch& program) {
    std::string text;
    for (const auto& [item, scratch] : {std::pair{kEngine, &engine}, std::pair{kProgram, &program}}) {
      const auto content = content_of(scratch->fd());
      if (!content) return std::unexpected("файл " + scratch->path().string() + " не прочитан: " + os_error_text(errno));
      text += "new " + std::string(kItemWords[item]) + " " + words(*content) + "\n";
    }
    return append(text + "ready\n");
  }
  std::expected<void, std::string> note_done() { return append("done\n"); }
  void keep() { file_.keep(); }

 private:
  explicit InstallRecord(Scratch file) : file_(std::move(file)) {}
  static std::string words(const Identity& id) {
    return std::to_string(id.device) + " " + std::to_string(id.inode) + " " + std::to_string(id.birth);
  }
  static std::string words(const Content& content) { return std::to_string(content.size) + " " + content.digest; }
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
  Identity identity;
};

struct ReadRecord {
  fs::path path;
  InstallLayout layout;
  OldVersions old;
  std::optional<Content> fresh[3];  // the new engine and program, once whole
  std::vector<Made> made;
  bool ready = false;
  bool done = false;
  // Where the record's identities still hold: the device each recorded device is now. Empty when
  // the folders are not the ones recorded (a copy restored from a backup): then only content tells.
  std::map<std::uint64_t, std::uint64_t> devices;
};

// Splits off the next word of `rest`; nothing when there is none.
std::optional<std::string_view> next_word(std::string_view& rest, bool last = false) {
  if (rest.empty()) return std::nullopt;
  const std::size_t space = last ? std::string_view::npos : rest.find(' ');
  const std::string_view word = rest.substr(0, space);
  rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
  return word;
}

std::optional<std::uint64_t> next_number(std::string_view& rest) {
  const auto word = next_word(rest);
  std::uint64_t number = 0;
  if (!word) return std::nullopt;
  const auto [end, failed] = std::from_chars(word->data(), word->data() + word->size(), number);
  if (failed != std::errc() || end != word->data() + word->size()) return std::nullopt;
  return number;
}

std::optional<Identity> next_identity(std::string_view& rest) {
  const auto device = next_number(rest);
  const auto inode = next_number(rest);
  const auto birth = next_number(rest);
  if (!device || !inode || !birth) return std::nullopt;
  return Identity{*device, *inode, *birth};
}

std::optional<Content> next_content(std::string_view& rest) {
  const auto size = next_number(rest);
  const auto digest = next_word(rest);
  if (!size || !digest || digest->size() != 2 * kDigestBytes ||
      digest->find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    return std::nullopt;
  }
  return Content{*size, std::string(*digest)};
}

std::optional<ItemIndex> next_item(std::string_view& rest) {
  const auto word = next_word(rest);
  const auto found = word ? std::ranges::find(kItemWords, *word) : std::end(kItemWords);
  if (found == std::end(kItemWords)) return std::nullopt;
  return static_cast<ItemIndex>(found - std::begin(kItemWords));
}

// Which recorded devices are which now: only when the program's folder, the resource folder's
// folder and the record itself are still the files recorded (same inodes; a restart may have
// numbered the devices anew).
void match_devices(ReadRecord& record, const Identity (&recorded)[3], const Entry& self) {
  const std::optional<Entry> now[3] = {look(record.layout.program_dir), look(record.layout.resource_dir.parent_path()), self};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto known = now[i] ? record.devices.find(recorded[i].device) : record.devices.end();
    if (!now[i] || now[i]->identity.inode != recorded[i].inode || now[i]->identity.birth != recorded[i].birth ||
        (known != record.devices.end() && known->second != now[i]->identity.device)) {
      record.devices.clear();
      return;
    }
    record.devices[recorded[i].device] = now[i]->identity.device;
  }
}

// Reads a record of this program; nothing when it is not one (another's file, cut short, or naming
// anything but the program's own scratch names).
std::optional<ReadRecord> read_record(int fd, const Entry& self, const fs::path& path, const std::string& executable_name) {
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
  if (lines.size() < 3 || lines[0] != kRecordHead) return std::nullopt;
  const fs::path program_dir = path.parent_path();
  ReadRecord record;
  record.path = path;
  record.layout = {.program_dir = program_dir,
                   .executable_name = executable_name,
                   .engine_name = std::string(kEngineProgramName),
                   .resource_dir = {}};
  if (lines[1] == "resources beside") record.layout.resource_dir = beside_program_resources(program_dir);
  if (lines[1] == "resources share") record.layout.resource_dir = shared_resources(program_dir);
  if (record.layout.resource_dir.empty()) return std::nullopt;
  std::string_view where = lines[2];
  Identity places[3];
  if (next_word(where) != "where") return std::nullopt;
  for (Identity& place : places) {
    const auto identity = next_identity(where);
    if (!identity) return std::nullopt;
    place = *identity;
  }
  if (!where.empty()) return std::nullopt;
  for (std::size_t i = 3; i < lines.size(); ++i) {
    std::string_view rest = lines[i];
    const auto word = next_word(rest);
    if (!word) return std::nullopt;
    if (*word == "done" && rest.empty() && record.ready && i + 1 == lines.size()) {
      record.done = true;
    } else if (*word == "ready" && rest.empty() && !record.ready) {
      record.ready = record.fresh[kEngine] && record.fresh[kProgram];
      if (!record.ready) return std::nullopt;
    } else if (*word == "old") {
      const auto item = next_item(rest);
      const auto identity = next_identity(rest);
      if (!item || !identity || record.old.identity[*item]) return std::nullopt;
      record.old.identity[*item] = identity;
      if (*item != kResources && !(record.old.content[*item] = next_content(rest))) return std::nullopt;
    } else if (*word == "new") {
      const auto item = next_item(rest);
      if (!item || *item == kResources || record.ready || !(record.fresh[*item] = next_content(rest))) return std::nullopt;
    } else {
      // "<role> <device> <inode> <name>": the name is the rest of the line.
      const auto role = std::ranges::find(kRoles, *word, &RoleName::word);
      const auto identity = next_identity(rest);
      if (role == std::end(kRoles) || !identity) return std::nullopt;
      // Only a name an install of this program gives: ".<item>.<purpose>-" and the random part.
      const std::string name(rest);
      const std::string prefix = hidden_prefix(item_path(item_index(role->role), record.layout), role->purpose);
      if (!name.starts_with(prefix) || name.size() != prefix.size() + kScratchRandomPart ||
          name.find('/') != std::string::npos) {
        return std::nullopt;
      }
      record.made.push_back({role->role, path_of(role->role, record.layout, name), *identity});
      continue;
    }
    if (!rest.empty()) return std::nullopt;
  }
  match_devices(record, places, self);
  return record;
}

// What a name of the record holds now, for the item it stands for.
enum class Holds {
  Nothing,
  Old,      // the version the install replaced
  New,      // the version the install brought, whole
  Scratch,  // something the install made that is no version (yet): an empty or half-written scratch
  Other,    // anything else: not the install's, never moved or removed (a link always is)
};

struct Place {
  fs::path path;
  Holds holds = Holds::Nothing;
  Identity identity;  // what was there when it was looked at
};

// One of the program's items as a record leaves it: where it belongs and the names its install made
// for it (where its new version was made, where its old one may have been moved aside).
struct Item {
  ItemIndex index;
  Place target;
  std::vector<Place> names;
};

class Versions {
 public:
  explicit Versions(const ReadRecord& record) : record_(record) {}

  Holds at(ItemIndex item, const fs::path& path, const Entry& entry) const {
    const bool folder = item == kResources;
    if (folder ? !S_ISDIR(entry.mode) : !S_ISREG(entry.mode)) return Holds::Other;
    const auto& fresh = record_.ready ? record_.fresh[item] : std::nullopt;
    const auto& old = record_.old.content[item];
    // A program file is a version only at its recorded length.
    const auto sized = [&](const std::optional<Content>& content) { return folder || (content && content->size == entry.size); };
    for (const Made& made : record_.made) {
      if (item_index(made.role) != item || !same(made.identity, entry)) continue;
      const bool is_fresh = made.role == Role::Staging || made.role == Role::ProgramNew || made.role == Role::EngineNew;
      if (!is_fresh || !record_.ready) return Holds::Scratch;
      return sized(fresh) ? Holds::New : Holds::Other;
    }
    if (record_.old.identity[item] && same(*record_.old.identity[item], entry)) return sized(old) ? Holds::Old : Holds::Other;
    // A program file whose identity is not the recorded one is told by its content.
    if (folder) return Holds::Other;
    if (!sized(fresh) && !sized(old)) return Holds::Other;
    const auto content = content_at(path);
    if (content && content == fresh) return Holds::New;
    if (content && content == old) return Holds::Old;
    return Holds::Other;
  }

 private:
  bool same(const Identity& recorded, const Entry& entry) const {
    const auto device = record_.devices.find(recorded.device);
    return device != record_.devices.end() && device->second == entry.identity.device && recorded.inode == entry.identity.inode &&
           recorded.birth == entry.identity.birth;
  }
  const ReadRecord& record_;
};

Place place_of(const Versions& versions, ItemIndex item, const fs::path& path) {
  const auto entry = look(path);
  if (!entry) return {path, Holds::Nothing, {}};
  return {path, versions.at(item, path, *entry), entry->identity};
}

std::vector<Item> items_of(const ReadRecord& record) {
  const Versions versions(record);
  std::vector<Item> items;
  for (const ItemIndex index : {kResources, kEngine, kProgram}) {
    Item item{index, place_of(versions, index, item_path(index, record.layout)), {}};
    for (const Made& made : record.made) {
      if (item_index(made.role) == index) item.names.push_back(place_of(versions, index, made.path));
    }
    items.push_back(std::move(item));
  }
  return items;
}

const Place* holding(const Item& item, Holds holds) {
  const auto found = std::ranges::find(item.names, holds, &Place::holds);
  return found == item.names.end() ? nullptr : &*found;
}

// A killed install is finished once it had replaced the program (the program that starts next is the
// new one, and gets its own engine and resources), or once it says it was done; otherwise it is undone.
bool finished(const ReadRecord& record, const std::vector<Item>& items) {
  const Item& program = items[kProgram];
  return record.done || program.target.holds == Holds::New ||
         (program.target.holds == Holds::Nothing && holding(program, Holds::New) != nullptr);
}

Holds wanted_of(bool finish) { return finish ? Holds::New : Holds::Old; }

// Why the record's install is not put right: an item that does not hold the version wanted while
// that version is at one of the record's names, or a resource folder that cannot be told from the
// install's other one. Nothing when it is right.
std::optional<std::string> not_put_right(const ReadRecord& record, const std::vector<Item>& items) {
  const Holds wanted = wanted_of(finished(record, items));
  for (const Item& item : items) {
    if (item.target.holds == wanted) continue;
    const bool other_at_a_name = std::ranges::any_of(item.names, [](const Place& p) { return p.holds == Holds::Other; });
    if (record.devices.empty() && item.index == kResources && other_at_a_name && holding(item, wanted) == nullptr) {
      std::string names = "«" + item.target.path.string() + "»";
      for (const Place& place : item.names) {
        if (place.holds != Holds::Nothing) names += ", «" + place.path.string() + "»";
      }
      return "прерванное обновление не исправлено: папки ресурсов " + names +
             " не отличить друг от друга (они не те, что записаны в «" + record.path.string() +
             "»: папку программы скопировали или восстановили из копии); все оставлены как есть";
    }
    if (item.target.holds == Holds::Other) continue;  // not the install's any more: left to its owner
    const bool version_at_a_name = holding(item, Holds::New) != nullptr || holding(item, Holds::Old) != nullptr;
    if (item.target.holds == Holds::Nothing ? version_at_a_name : holding(item, wanted) != nullptr) {
      return std::string("прерванное обновление не исправлено; перезапустите программу");
    }
  }
  return std::nullopt;
}

// Puts the wanted version of an item in its place. A missing item gets whichever version is left, so
// that no item stays missing while a copy of it exists; what is not the install's is never moved;
// nothing is removed here.
void repair_item(const Item& item, Holds wanted, const RenameStep& rename) {
  const Holds there = item.target.holds;
  if (there == wanted || there == Holds::Other) return;
  const fs::path& target = item.target.path;
  const Place* version = holding(item, wanted);
  if (there == Holds::Nothing) {
    if (!version) version = holding(item, wanted == Holds::New ? Holds::Old : Holds::New);
    if (version) (void)rename(version->path, target, false);
    return;
  }
  if (!version) return;
  if (rename(version->path, target, true) == 0 || (errno != EINVAL && errno != ENOSYS)) return;
  // Without the exchange: the version in place moves onto a free name of the install's (or its
  // empty scratch), then the wanted one moves in.
  for (const Place& free : item.names) {
    if (&free == version || (free.holds != Holds::Nothing && free.holds != Holds::Scratch)) continue;
    if (rename(target, free.path, false) != 0) continue;
    (void)rename(version->path, target, false);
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
    const auto self = look(fd);
    const auto record = self && ::fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && file.st_uid == ::geteuid() &&
                                ::flock(fd, LOCK_EX | LOCK_NB) == 0
                            ? read_record(fd, *self, it->path(), executable_name)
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
  std::optional<std::string> unrepaired;
  for_each_record(layout.program_dir, layout.executable_name, [&](const ReadRecord& earlier) {
    if (!unrepaired) unrepaired = not_put_right(earlier, items_of(earlier));
    return false;
  });
  if (unrepaired) return refuse(*unrepaired);

  // What is replaced, written down first: a start tells it from the new versions by these.
  OldVersions old;
  if (had_resources) {
    const auto entry = look(resource_dir);
    if (!entry || !S_ISDIR(entry->mode)) return refuse("папка ресурсов не прочитана: " + resource_dir.string());
    old.identity[kResources] = entry->identity;
  }
  for (const auto& [item, path] : {std::pair{kEngine, engine_path}, std::pair{kProgram, layout.program_dir / layout.executable_name}}) {
    const auto entry = look(path);
    if (!entry || !S_ISREG(entry->mode)) continue;
    old.content[item] = content_at(path);
    if (!old.content[item]) return refuse("файл " + path.string() + " не прочитан: " + os_error_text(errno));
    old.identity[item] = entry->identity;
  }
  auto record = InstallRecord::begin(layout, old);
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
  if (auto noted = record->note_ready(*engine, *program); !noted) return refuse(noted.error());
  // The record and the scratches are on disk before anything is moved.
  if (const int error = flush_folders(layout); error != 0) {
    return refuse("папка программы не записана на диск: " + os_error_text(error));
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
  // "done" only once the renames are on disk; without it the next start finds the program replaced
  // and finishes the install, which is the same.
  if (flush_folders(layout) == 0) (void)record->note_done();
  return {};
}

void repair_interrupted_install(const fs::path& executable, const RenameStep& rename) {
  for_each_record(executable.parent_path(), executable.filename().string(), [&](const ReadRecord& record) {
    const auto items = items_of(record);
    const Holds wanted = wanted_of(finished(record, items));
    for (const Item& item : items) repair_item(item, wanted, rename);
    // What was put back is on disk before the clean-up removes the other versions.
    (void)flush_folders(record.layout);
    return false;
  });
}

void remove_install_leftovers(const InstallLayout& layout) {
  for_each_record(layout.program_dir, layout.executable_name, [](const ReadRecord& record) {
    const auto items = items_of(record);
    // While an item is not the version its install was to leave, every copy stays.
    if (not_put_right(record, items)) return false;
    const Holds wanted = wanted_of(finished(record, items));
    bool all_gone = true;
    for (const Item& item : items) {
      // A version at an install's name goes only while the item holds the one wanted (or, after a
      // finished install, whatever has replaced it since); never while the item is missing.
      const bool replaced = item.target.holds == wanted || (record.done && item.target.holds != Holds::Nothing);
      for (const Place& place : item.names) {
        if (place.holds == Holds::Nothing) continue;
        const bool ours = place.holds == Holds::Scratch || ((place.holds == Holds::New || place.holds == Holds::Old) && replaced);
        all_gone = ours && item.target.holds != Holds::Nothing &&
                   remove_when_unlocked(place.path, place.identity) && all_gone;
      }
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
