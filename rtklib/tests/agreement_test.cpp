// Our RTKLIB build against Debian's libRTKLib.so: the same program (RTKLIB's own rnx2rtkp, compiled
// once against each library with that library's header and definitions) with the same options must
// write byte-identical solution and level-2 trace files. A change to the patches, the compile
// definitions or the compiler flags that alters any result fails here.
#include <kestrivon/processing/options.hpp>
#include <kestrivon/processing/test_support/sample_stations.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace kestrivon::processing {
namespace {

namespace fs = std::filesystem;
using test_support::sample_rinex;

int run(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Solution records (lines that are not header comments) and how many of them are fixed.
struct SolutionCount {
  int epochs = 0;
  int fixed = 0;
};

SolutionCount count_solution(const std::string& text) {
  SolutionCount count;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '%') continue;
    ++count.epochs;
    std::istringstream fields(line);
    std::string week, tow, lat, lon, height;
    int quality = 0;
    if (fields >> week >> tow >> lat >> lon >> height >> quality && quality == 1) ++count.fixed;
  }
  return count;
}

class Folder {
 public:
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "rtklib-agreement-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Outputs {
  std::string solution;
  std::string trace;
};

// One program over the inputs, its level-2 trace on, in a folder of its own.
Outputs process(const char* program, const fs::path& folder, const std::string& options,
                const std::vector<fs::path>& inputs) {
  fs::create_directories(folder);
  test_support::write_file(folder / "options.conf", options);
  std::vector<std::string> arguments = {program, "-k", (folder / "options.conf").string(), "-x", "2",
                                        "-o", (folder / "solution.pos").string()};
  for (const auto& input : inputs) arguments.push_back(input.string());
  EXPECT_EQ(run(arguments), 0) << program;
  return {read_text(folder / "solution.pos"), read_text(folder / "solution.pos.trace")};
}

struct Case {
  const char* name;
  FilterType filter;
  FrequencyMode frequency;
};

// Both builds give the same bytes; the solution is a real one (fixed epochs), so that agreement means something.
void expect_agreement(const Case& c, const fs::path& work, const std::vector<fs::path>& inputs, int min_epochs) {
  ProcessingOptions options = default_processing_options();
  options.filter_type = c.filter;
  options.frequency_mode = c.frequency;
  const std::string conf = test_support::rnx2rtkp_options(options, {});
  // The solution header names the input files only, so both runs may write to folders of their own.
  const Outputs ours = process(KESTRIVON_RNX2RTKP_OURS, work / c.name / "ours", conf, inputs);
  const Outputs debian = process(KESTRIVON_RNX2RTKP_DEBIAN, work / c.name / "debian", conf, inputs);
  const SolutionCount count = count_solution(debian.solution);
  EXPECT_GE(count.epochs, min_epochs) << c.name;
  EXPECT_GE(count.fixed, 1) << c.name;
  EXPECT_FALSE(debian.trace.empty()) << c.name;
  // Comparing the texts as a whole prints both on failure; the first differing line is what matters.
  EXPECT_TRUE(ours.solution == debian.solution) << c.name << ": solutions differ (ours " << count_solution(ours.solution).epochs
                                                << " epochs, Debian's " << count.epochs << ")";
  EXPECT_TRUE(ours.trace == debian.trace) << c.name << ": level-2 traces differ";
}

TEST(RtklibAgreement, SampleStationsGiveDebiansSolutions) {
  Folder work;
  ASSERT_FALSE(work.path().empty());
  ASSERT_TRUE(fs::exists(sample_rinex("07590920.05o")));
  const std::vector<fs::path> inputs = {sample_rinex("07590920.05o"), sample_rinex("30400920.05o"),
                                        sample_rinex("07590920.05n")};
  const Case cases[] = {
      {"combined-l1l2", FilterType::Combined, FrequencyMode::L1L2},
      {"forward-l1", FilterType::Forward, FrequencyMode::L1},
      {"backward-l1l2l5", FilterType::Backward, FrequencyMode::L1L2L5},
  };
  // The samples hold an hour of 30-second epochs.
  for (const Case& c : cases) expect_agreement(c, work.path(), inputs, 100);
}

TEST(RtklibAgreement, FourConstellationFlightGivesDebiansSolutions) {
  Folder work;
  ASSERT_FALSE(work.path().empty());
  const char* samples = std::getenv("KESTRIVON_TEST_DATA");
  ASSERT_NE(samples, nullptr);
  const fs::path flight = work.path() / "flight";
  ASSERT_EQ(run({KESTRIVON_SIMFLIGHT, "--out", flight.string(), "--samples", samples,
                 "--seed", "3", "--duration", "120", "--rate", "5", "--systems", "GREC", "--ground_time", "20",
                 "--height", "40", "--line_length", "200"}),
            0);
  const std::vector<fs::path> inputs = {flight / "rover.obs", flight / "base.obs", flight / "nav.rnx"};
  // The combined filter runs forward and backward; the sample stations cover the other modes.
  expect_agreement({"combined-l1l2", FilterType::Combined, FrequencyMode::L1L2}, work.path(), inputs, 550);
}

}  // namespace
}  // namespace kestrivon::processing
