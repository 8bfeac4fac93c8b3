// The file-writing layer against the system's own failures. `write` and `fsync` are taken over inside
// this test program (its definitions come before the C library's), so that interrupted and short
// writes happen on cue and every flush is seen.
#include <kestrivon/files/descriptor.hpp>
#include <kestrivon/files/new_file.hpp>
#include <kestrivon/files/replace.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// What the next calls of write() on `scripted_fd` do: a count of bytes to take at most, or -errno.
int scripted_fd = -1;
std::deque<long> script;
// The paths every fsync() was called on.
std::vector<fs::path> flushed;

fs::path path_of(int fd) {
  std::error_code error;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  if (fd == scripted_fd && !script.empty()) {
    const long step = script.front();
    script.pop_front();
    if (step < 0) {
      errno = static_cast<int>(-step);
      return -1;
    }
    if (static_cast<size_t>(step) < size) size = static_cast<size_t>(step);
    if (size == 0) return 0;
  }
  return ::syscall(SYS_write, fd, data, size);
}

extern "C" int fsync(int fd) {
  flushed.push_back(path_of(fd));
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace kestrivon::files {
namespace {

class Folder {
 public:
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "kestrivon-files-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void put_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().native());
  return names;
}

// A name source that gives `names` in turn.
std::function<fs::path()> names_from(std::vector<fs::path> names) {
  auto next = std::make_shared<std::size_t>(0);
  return [names = std::move(names), next] { return names[std::min((*next)++, names.size() - 1)]; };
}

TEST(WriteAll, GoesOnAfterInterruptedAndShortWritesAndReportsTheFailure) {
  struct Case {
    const char* what;
    std::vector<long> script;
    std::string expected_file;  // what the file holds afterwards
    int expected_error;         // 0: written whole
  };
  const std::string text = "0123456789abcdefghij";
  const Case cases[] = {
      {"interrupted before any byte", {-EINTR, -EINTR}, text, 0},
      {"short writes", {3, 1, 7}, text, 0},
      {"interrupted between short writes", {5, -EINTR, 2, -EINTR}, text, 0},
      {"disk full after a short write", {4, -ENOSPC}, text.substr(0, 4), ENOSPC},
      {"no progress and no error", {6, 0}, text.substr(0, 6), EIO},
      {"an error at once", {-EIO}, "", EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Folder folder;
    const fs::path file = folder.path() / "out";
    Descriptor out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(out.is_open());
    scripted_fd = out.get();
    script.assign(c.script.begin(), c.script.end());
    const auto written = write_all(out.get(), text);
    scripted_fd = -1;
    EXPECT_TRUE(script.empty());
    if (c.expected_error == 0) {
      EXPECT_TRUE(written);
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), c.expected_error);
    }
    EXPECT_EQ(out.close(), 0);
    EXPECT_EQ(read_text(file), c.expected_file);
  }
  // The system's own refusals come back as they are.
  Descriptor full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.is_open());
  EXPECT_EQ(write_all(full.get(), text).error(), ENOSPC);
  EXPECT_EQ(write_all(-1, text).error(), EBADF);
}

TEST(Descriptor, IsClosedOnceByItsOwner) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {
    Descriptor reader(fds[0]);
    Descriptor moved(std::move(reader));
    EXPECT_FALSE(reader.is_open());
    EXPECT_EQ(moved.get(), fds[0]);
  }
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed when its last owner went
  Descriptor writer(fds[1]);
  EXPECT_EQ(writer.close(), 0);
  EXPECT_EQ(writer.close(), 0);  // nothing left to close
  EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);
}

TEST(RandomNamePart, IsSixLettersOrDigitsAndDiffers) {
  std::set<std::string> parts;
  for (int i = 0; i < 200; ++i) {
    const std::string part = random_name_part();
    ASSERT_EQ(part.size(), random_name_length);
    for (char c : part) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << part;
    parts.insert(part);
  }
  EXPECT_GT(parts.size(), 195u);
}

// A name that anything holds is passed over, a link above all: the file is never made through it, and
// what the link points to is left as it was.
TEST(NewFile, NeverTakesOverANameOrFollowsALinkThere) {
  Folder folder;
  const fs::path victim = folder.path() / "victim";
  put_text(victim, "the user's file");
  fs::create_symlink(victim, folder.path() / "link");
  fs::create_symlink(folder.path() / "nowhere", folder.path() / "dangling");
  put_text(folder.path() / "taken", "someone's");
  auto created = create_new_file(names_from({folder.path() / "link", folder.path() / "dangling", folder.path() / "taken",
                                             folder.path() / "fresh"}),
                                 0600);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->path, folder.path() / "fresh");
  ASSERT_TRUE(write_all(created->descriptor.get(), "ours"));
  EXPECT_EQ(read_text(victim), "the user's file");
  EXPECT_FALSE(fs::exists(folder.path() / "nowhere"));
  EXPECT_EQ(read_text(folder.path() / "taken"), "someone's");
  // Every name taken: EEXIST, nothing made.
  const auto none = create_new_file([&] { return folder.path() / "link"; }, 0600);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), EEXIST);
  const auto folder_taken = create_new_folder([&] { return folder.path() / "taken"; }, 0700);
  ASSERT_FALSE(folder_taken);
  EXPECT_EQ(folder_taken.error(), EEXIST);
  // Another failure is reported at once.
  const auto missing = create_new_file([&] { return folder.path() / "no-folder" / "file"; }, 0600);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
}

// A new file or folder takes the mode the user's umask gives, as from any other tool.
TEST(NewFile, TakesTheModeOfTheFileMask) {
  struct Case {
    mode_t mask;
    mode_t file_mode;
    mode_t folder_mode;
  };
  const Case cases[] = {{022, 0644, 0755}, {077, 0600, 0700}, {002, 0664, 0775}};
  for (const Case& c : cases) {
    Folder folder;
    const mode_t saved = ::umask(c.mask);
    auto file = create_new_file([&] { return folder.path() / ("file-" + random_name_part()); }, 0666);
    auto made = create_new_folder([&] { return folder.path() / ("folder-" + random_name_part()); }, 0777);
    ::umask(saved);
    ASSERT_TRUE(file);
    ASSERT_TRUE(made);
    struct stat info {};
    ASSERT_EQ(::fstat(file->descriptor.get(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, c.file_mode) << "umask 0" << std::oct << c.mask;
    ASSERT_EQ(::stat(made->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, c.folder_mode) << "umask 0" << std::oct << c.mask;
  }
}

// The file is written through the descriptor it was made with: a name swapped for a link to another
// file after the creation leaves that file alone, and the content is in the file we made.
TEST(ScratchFile, IsWrittenThroughItsDescriptorWhateverBecomesOfItsName) {
  Folder folder;
  const fs::path victim = folder.path() / "victim";
  put_text(victim, "the user's file");
  auto scratch = ScratchFile::create([&] { return folder.path() / ("solution.pos.part-" + random_name_part()); }, 0666);
  ASSERT_TRUE(scratch);
  const fs::path ours = folder.path() / "moved-away";
  fs::rename(scratch->path(), ours);
  fs::create_symlink(victim, scratch->path());
  ASSERT_TRUE(write_all(scratch->fd(), "% solution\n"));
  EXPECT_EQ(scratch->close(), 0);
  EXPECT_EQ(read_text(victim), "the user's file");
  EXPECT_EQ(read_text(ours), "% solution\n");
}

// Whole or not at all: a failure at any step leaves the old file as it was and nothing of the new one.
TEST(ReplaceWhole, LeavesTheOldFileOrTheWholeNewOne) {
  using Step = ReplaceFailure::Step;
  struct Case {
    const char* what;
    bool target_is_folder;     // a folder that holds something stands at the target's name
    bool scratch_name_missing; // the new file's folder is missing
    int write_error;           // what the writer answers after half of its bytes
    std::optional<Step> failed;
  };
  const Case cases[] = {
      {"written whole", false, false, 0, std::nullopt},
      {"the writer fails half-way", false, false, ENOSPC, Step::Write},
      {"the new file cannot be made", false, true, 0, Step::Create},
      {"the rename is refused", true, false, 0, Step::Rename},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Folder folder;
    const fs::path target = folder.path() / "catalog.json";
    if (c.target_is_folder) {
      fs::create_directory(target);
      put_text(target / "inside", "kept");
    } else {
      put_text(target, "old content");
    }
    const fs::path scratch_folder = c.scratch_name_missing ? folder.path() / "missing" : folder.path();
    const auto names_before = names_in(folder.path());
    const auto replaced = replace_whole(
        target, [&] { return scratch_folder / (".catalog.json." + random_name_part() + ".new"); }, 0644, [&](int fd) {
          const std::string text = "new content, long enough to be cut";
          const std::string_view first_half = std::string_view(text).substr(0, text.size() / 2);
          if (auto written = write_all(fd, first_half); !written) return written.error();
          if (c.write_error != 0) return c.write_error;
          auto rest = write_all(fd, std::string_view(text).substr(first_half.size()));
          return rest ? 0 : rest.error();
        });
    if (!c.failed) {
      ASSERT_TRUE(replaced);
      EXPECT_EQ(read_text(target), "new content, long enough to be cut");
    } else {
      ASSERT_FALSE(replaced);
      EXPECT_EQ(replaced.error().step, *c.failed);
      if (c.target_is_folder) {
        EXPECT_EQ(read_text(target / "inside"), "kept");
      } else {
        EXPECT_EQ(read_text(target), "old content");
      }
    }
    EXPECT_EQ(names_in(folder.path()), names_before);  // no new file left beside it
  }
}

// The new file is on disk before the rename, and the folder holding the name after it: a crash at
// any moment finds the old file or the whole new one.
TEST(ReplaceWhole, PutsTheFileAndThenItsFolderOnDisk) {
  Folder folder;
  const fs::path target = folder.path() / "solution.pos";
  put_text(target, "old");
  fs::path scratch;
  flushed.clear();
  const auto replaced = replace_whole(
      target,
      [&] { return scratch = fs::path(target.native() + ".part-" + random_name_part()); }, 0666,
      [](int fd) {
        auto written = write_all(fd, "new");
        return written ? 0 : written.error();
      });
  ASSERT_TRUE(replaced);
  // The file is flushed under its scratch name, before it has one in the folder; then the folder.
  EXPECT_EQ(flushed, (std::vector<fs::path>{scratch, folder.path()}));
  EXPECT_EQ(read_text(target), "new");
  EXPECT_EQ(flush_folder(folder.path() / "missing"), ENOENT);
}

}  // namespace
}  // namespace kestrivon::files
