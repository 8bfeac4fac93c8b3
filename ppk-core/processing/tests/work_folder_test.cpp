// The work folders of runs whose program died, removed at the next start.
#include <kestrivon/parsers/test_support/temp_files.hpp>
#include <kestrivon/processing/work_folder.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrivon::processing {
namespace {

namespace fs = std::filesystem;
using parsers::test_support::TempFolder;

// The id of a process that has ended.
pid_t ended_process() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

TEST(StaleWorkFolders, OnlyThoseOfEndedProgramsGo) {
  TempFolder root;
  const fs::path temp = root.path() / "tmp";
  const fs::path outside = root.path() / "flight";
  fs::create_directory(temp);
  fs::create_directory(outside);
  const auto victim = root.write("flight/rover.obs", "the user's file");
  const std::string dead = std::to_string(ended_process());
  const std::string other_dead = std::to_string(ended_process());

  // A dead program's run folder with its unpacked inputs.
  const fs::path stale_run = temp / ("ppk_work_" + dead + "-12");
  fs::create_directory(stale_run);
  std::ofstream(stale_run / "input0.obs") << "unpacked";
  // A dead run's folder with what a run leaves: the directions' files, copies, and a link.
  const fs::path stale = temp / ("ppk_work_" + dead);
  fs::create_directories(stale / "sub");
  for (const char* name : {"forward.pos", "backward.trace", "backward.options", "rover.05o", "sub/x"}) {
    std::ofstream(stale / name) << "scratch";
  }
  fs::create_symlink(victim, stale / "base.05o");
  // Left alone: a live program's folder (this one's, and another's), a link and a file of that name,
  // and names that only look alike.
  fs::create_directory(temp / ("ppk_work_" + std::to_string(::getpid())));
  fs::create_directory(temp / "ppk_work_1");
  fs::create_directory_symlink(outside, temp / ("ppk_work_" + other_dead));
  root.write("tmp/ppk_work_" + std::to_string(ended_process()), "a file");
  fs::create_directory(temp / ("ppk_work_" + dead + "x"));
  fs::create_directory(temp / ("ppk_work_" + dead + "-"));
  fs::create_directory(temp / ("ppk_work_" + dead + "-1x"));
  fs::create_directory(temp / ("ppk_work_" + std::to_string(::getpid()) + "-1"));
  fs::create_directory(temp / "ppk_work_");
  fs::create_directory(temp / "kestrivon-ppk-logs");
  const std::set<std::string> before = names_in(temp);

  EXPECT_EQ(remove_stale_work_dirs(temp), 2u);
  std::set<std::string> expected = before;
  expected.erase("ppk_work_" + dead);
  expected.erase("ppk_work_" + dead + "-12");
  EXPECT_EQ(names_in(temp), expected);
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_EQ(names_in(outside), (std::set<std::string>{"rover.obs"}));

  // Another user's folder stays (the tests can hand one over only when they run as root).
  const fs::path foreign = temp / ("ppk_work_" + std::to_string(ended_process()));
  fs::create_directory(foreign);
  if (::chown(foreign.c_str(), 65534, 65534) == 0) {
    EXPECT_EQ(remove_stale_work_dirs(temp), 0u);
    EXPECT_TRUE(fs::exists(foreign));
  }
  // A temporary folder that cannot be read: nothing happens.
  EXPECT_EQ(remove_stale_work_dirs(temp / "missing"), 0u);
}

// At the program's end its own folders go, the driver's and every run's, and nothing else.
TEST(OwnWorkFolders, TheProgramsEndRemovesItsOwnOnly) {
  TempFolder root;
  const fs::path temp = root.path() / "tmp";
  fs::create_directory(temp);
  const std::string self = std::to_string(::getpid());
  for (const std::string& name : {"ppk_work_" + self, "ppk_work_" + self + "-1", "ppk_work_" + self + "-20"}) {
    fs::create_directory(temp / name);
    std::ofstream(temp / name / "input0.obs") << "unpacked";
  }
  fs::create_directory(temp / ("ppk_work_" + std::to_string(ended_process()) + "-1"));
  fs::create_directory(temp / "ppk_work_1-1");
  fs::create_directory(temp / ("ppk_work_" + self + "x"));
  fs::create_directory_symlink(root.path(), temp / ("ppk_work_" + self + "-3"));
  std::set<std::string> expected = names_in(temp);
  for (const std::string& gone : {"ppk_work_" + self, "ppk_work_" + self + "-1", "ppk_work_" + self + "-20"}) expected.erase(gone);

  EXPECT_EQ(remove_own_work_dirs(temp), 3u);
  EXPECT_EQ(names_in(temp), expected);
}

}  // namespace
}  // namespace kestrivon::processing
