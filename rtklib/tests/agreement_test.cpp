// Our RTKLIB build against Debian's libRTKLib.so: the same program (RTKLIB's own rnx2rtkp, compiled
// once against each library with that library's header and definitions) with the same options must
// write byte-identical solution and level-2 trace files. A change to the patches, the compile
// definitions or the compiler flags that alters any result fails here. Our build's own slip tests and
// its spare satellite for a fix are options that Debian's library does not have; off (the options
// file here does not name them) they change nothing, and their own tests below run our build with
// them on, as the program does.
#include "observation_holes.hpp"

#include <kestrivon/processing/engine_settings.hpp>
#include <kestrivon/processing/options.hpp>
#include <kestrivon/processing/test_support/sample_stations.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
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

// Our build's options that the program sets: the widelane and Doppler slip tests and the fewest
// satellites of a fix.
std::string with_our_checks(std::string conf, bool widelane = true, bool doppler = true, bool satellites = true) {
  // Numbers in the engine's own notation, whatever the locale.
  const auto number = [](double value) {
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
  };
  conf += "pos2-mwslipthres=" + number(widelane ? kWidelaneSlipThreshold : 0.0) + "\n";
  conf += "pos2-thresdop=" + number(doppler ? kDopplerSlipThreshold : 0.0) + "\n";
  conf += "pos2-minfixsats=" + std::to_string(satellites ? kFewestFixSatellites : 0) + "\n";
  return conf;
}

// The slips a trace reports, as "time sat=NN test" (time of day as the trace writes it).
std::vector<std::string> slips_reported(const std::string& trace) {
  std::vector<std::string> slips;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(": slip detected ");
    if (at == std::string::npos || line.find("GF jump") != std::string::npos) continue;
    const auto sat = line.find("sat=");
    std::string number = line.substr(sat + 4, 3);
    number.erase(std::remove(number.begin(), number.end(), ' '), number.end());
    const std::string test = line.find("MW jump") != std::string::npos ? "widelane" : "doppler";
    slips.push_back(line.substr(2, at - 2) + " sat=" + number.substr(0, number.find_first_not_of("0123456789")) + " " + test);
  }
  std::sort(slips.begin(), slips.end());
  slips.erase(std::unique(slips.begin(), slips.end()), slips.end());
  return slips;
}

// A 200 s flight of simflight's with `extra` options.
fs::path flight_of(const fs::path& folder, std::vector<std::string> extra) {
  const char* samples = std::getenv("KESTRIVON_TEST_DATA");
  EXPECT_NE(samples, nullptr);
  const fs::path flight = folder / "flight";
  std::vector<std::string> arguments = {KESTRIVON_SIMFLIGHT, "--out", flight.string(), "--samples", samples ? samples : "",
                                        "--duration", "200", "--ground_time", "20"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  EXPECT_EQ(run(arguments), 0);
  return flight;
}

std::vector<fs::path> inputs_of(const fs::path& flight) {
  return {flight / "rover.obs", flight / "base.obs", flight / "nav.rnx"};
}

ProcessingOptions forward_options(FrequencyMode frequency) {
  ProcessingOptions options = default_processing_options();
  options.filter_type = FilterType::Forward;
  options.frequency_mode = frequency;
  return options;
}

// Unflagged (9, 7) slips leave the geometry-free phase within 3 mm: one on G05 at 100 s, one on G21 at
// 151 s inside a 3.5 s hole of the rover file. The widelane test sees each, the one in the hole at the
// first epochs after it, where the Doppler test (not across a gap) does not; with the tests off
// nothing is seen; and nothing else is reported over the flight.
TEST(RtklibSlipTests, WidelaneSeesAHiddenSlipAndOneAcrossAGap) {
  Folder work;
  ASSERT_FALSE(work.path().empty());
  const fs::path flight =
      flight_of(work.path(), {"--seed", "81", "--slips",
                              R"([{"time": 100, "satellite": "G05", "cycles": [9, 7], "flagged": false},)"
                              R"( {"time": 151, "satellite": "G21", "cycles": [9, 7], "flagged": false}])"});
  bench::cut_hole(flight, {"rover.obs", 150.0, 153.5}, 9 * 3600.0);
  const std::string conf = test_support::rnx2rtkp_options(forward_options(FrequencyMode::L1L2), {});
  struct Case {
    const char* name;
    std::string conf;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"widelane alone", with_our_checks(conf, true, false, false),
       {"09:01:40.20 sat=5 widelane", "09:02:33.80 sat=21 widelane"}},
      {"both tests", with_our_checks(conf),
       {"09:01:40.00 sat=5 doppler", "09:02:33.80 sat=21 widelane"}},
      {"off", conf, {}},
  };
  for (const Case& c : cases) {
    const Outputs out = process(KESTRIVON_RNX2RTKP_OURS, work.path() / c.name, c.conf, inputs_of(flight));
    EXPECT_EQ(slips_reported(out.trace), c.expected) << c.name;
  }
}

// L1 data alone, 17 km, GPS and GLONASS: unflagged one-cycle slips on three GPS satellites at 100 s
// (the geometry-free and widelane tests need two frequencies). The Doppler test sees the three, and
// nothing else over the flight, the take-off and the end of the climb (velocity steps of the
// simulated path) included.
TEST(RtklibSlipTests, DopplerSeesOneCycleSlipsOfL1Data) {
  Folder work;
  ASSERT_FALSE(work.path().empty());
  const fs::path flight = flight_of(
      work.path(), {"--seed", "82", "--systems", "GR", "--baseline", "17000", "--slips",
                    R"([{"time": 100, "satellite": "G05", "cycles": [1, 1], "flagged": false},)"
                    R"( {"time": 100, "satellite": "G21", "cycles": [1, 1], "flagged": false},)"
                    R"( {"time": 100, "satellite": "G30", "cycles": [1, 1], "flagged": false}])"});
  const std::string conf = with_our_checks(test_support::rnx2rtkp_options(forward_options(FrequencyMode::L1), {}));
  const Outputs out = process(KESTRIVON_RNX2RTKP_OURS, work.path() / "l1", conf, inputs_of(flight));
  const std::vector<std::string> expected = {"09:01:40.00 sat=21 doppler", "09:01:40.00 sat=30 doppler",
                                             "09:01:40.00 sat=5 doppler"};
  EXPECT_EQ(slips_reported(out.trace), expected);
}

// GPS L1 under a 35° mask: four satellites, which fit any integers (three double differences, three
// coordinates). Without a spare satellite the engine fixes most epochs; with ours it fixes none.
TEST(RtklibFixRedundancy, NoFixOfFourSatellites) {
  Folder work;
  ASSERT_FALSE(work.path().empty());
  const fs::path flight = flight_of(work.path(), {"--seed", "83", "--systems", "G", "--baseline", "8000"});
  ProcessingOptions options = forward_options(FrequencyMode::L1);
  options.systems = {GnssSystem::Gps};
  options.elevation_mask = 35.0;
  const std::string conf = test_support::rnx2rtkp_options(options, {});
  // Fixed epochs, and epochs of fewer than five satellites.
  const auto count = [](const std::string& solution) {
    std::pair<int, int> fixed_and_four{0, 0};
    std::istringstream lines(solution);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] == '%') continue;
      std::istringstream fields(line);
      std::string week, tow, lat, lon, height;
      int quality = 0, satellites = 0;
      fields >> week >> tow >> lat >> lon >> height >> quality >> satellites;
      fixed_and_four.first += quality == 1;
      fixed_and_four.second += satellites < 5;
    }
    return fixed_and_four;
  };
  const auto without = count(process(KESTRIVON_RNX2RTKP_OURS, work.path() / "without", with_our_checks(conf, true, true, false),
                                     inputs_of(flight)).solution);
  const auto with = count(process(KESTRIVON_RNX2RTKP_OURS, work.path() / "with", with_our_checks(conf), inputs_of(flight)).solution);
  EXPECT_EQ(without.second, 1000);  // every epoch of the flight has four satellites
  EXPECT_GT(without.first, 500);
  EXPECT_EQ(with.second, 1000);
  EXPECT_EQ(with.first, 0);
}

}  // namespace
}  // namespace kestrivon::processing
