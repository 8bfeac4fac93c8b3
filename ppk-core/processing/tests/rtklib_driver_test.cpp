#include <kestrivon/parsers/test_support/temp_files.hpp>
#include <kestrivon/processing/rtklib_driver.hpp>
#include <kestrivon/processing/test_support/failure_log.hpp>
#include <kestrivon/processing/test_support/sample_stations.hpp>
#include <kestrivon/processing/unmodelled_error.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <csignal>
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The option records are RTKLIB's; the tests read them through its header.
#include <rtklib.h>

// A neighbour in the shared flight folder who acts between the creation of a part file and its first
// write: when armed, the part file whose name holds `swap_name` is moved to `swap_away` and a link to
// `swap_victim` takes its name, the moment the driver opens a stream on it (by name or descriptor).
namespace {
std::string swap_name;
std::filesystem::path swap_away;
std::filesystem::path swap_victim;
bool swapped = false;

void swap_part_file(const std::string& path) {
  if (swap_name.empty() || swapped || path.find(swap_name) == std::string::npos) return;
  swapped = ::rename(path.c_str(), swap_away.c_str()) == 0 && ::symlink(swap_victim.c_str(), path.c_str()) == 0;
}
}  // namespace

extern "C" FILE* fopen(const char* path, const char* mode) {
  static const auto real = reinterpret_cast<FILE* (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, "fopen"));
  if (path != nullptr && mode != nullptr && mode[0] == 'w') swap_part_file(path);
  return real(path, mode);
}

extern "C" FILE* fdopen(int fd, const char* mode) {
  static const auto real = reinterpret_cast<FILE* (*)(int, const char*)>(::dlsym(RTLD_NEXT, "fdopen"));
  if (!swap_name.empty()) {
    std::error_code error;
    swap_part_file(std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).native());
  }
  return real(fd, mode);
}

namespace kestrivon::processing::engine {
void fill_rtklib_options(const ProcessingOptions& options, const BaseHeaderInfo& base, prcopt_t& prc,
                         solopt_t& sol, filopt_t& fil);
}

namespace kestrivon::processing {
namespace {

namespace fs = std::filesystem;
using parsers::SolutionEpoch;
using parsers::SolutionQuality;
using parsers::test_support::TempFolder;
using namespace test_support;

struct Filled {
  prcopt_t prc;
  solopt_t sol;
  filopt_t fil;
};

Filled fill(const ProcessingOptions& options, const BaseHeaderInfo& base = {}) {
  Filled filled;
  std::memset(&filled, 0x5a, sizeof filled);  // every field must be written
  engine::fill_rtklib_options(options, base, filled.prc, filled.sol, filled.fil);
  return filled;
}

bool all_zero(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

TEST(RtklibOptions, DefaultsFillTheRecords) {
  const Filled f = fill(default_processing_options());
  const prcopt_t& p = f.prc;
  EXPECT_EQ(p.mode, PMODE_KINEMA);
  EXPECT_EQ(p.soltype, 2);
  EXPECT_EQ(p.nf, 2);
  EXPECT_EQ(p.navsys, 0x01 | 0x04 | 0x08 | 0x20);
  EXPECT_DOUBLE_EQ(p.elmin, 15.0 * 0.017453292519943295);
  EXPECT_EQ(p.sateph, 0);
  EXPECT_EQ(p.modear, 3);
  EXPECT_EQ(p.glomodear, 1);  // fix-and-hold: the engine has no GLONASS mode of its own for it
  EXPECT_EQ(p.bdsmodear, 1);
  EXPECT_EQ(p.maxout, 5);
  EXPECT_EQ(p.minlock, 0);
  EXPECT_EQ(p.minfix, 10);
  EXPECT_EQ(p.armaxiter, 1);
  EXPECT_EQ(p.ionoopt, 1);
  EXPECT_EQ(p.tropopt, 1);
  EXPECT_EQ(p.dynamics, 0);
  EXPECT_EQ(p.tidecorr, 0);
  EXPECT_EQ(p.niter, 1);
  EXPECT_EQ(p.codesmooth, 0);
  EXPECT_EQ(p.intpref, 1);
  EXPECT_EQ(p.refpos, POSOPT_SINGLE);
  const double eratio[NFREQ] = {100.0, 100.0};
  for (int i = 0; i < NFREQ; ++i) EXPECT_EQ(p.eratio[i], eratio[i]) << i;
  const double err[] = {100.0, 0.003, 0.003, 0.0, 1.0};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(p.err[i], err[i]) << i;
  const double std_[] = {30.0, 0.03, 0.3};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p.std[i], std_[i]) << i;
  const double prn[] = {1e-4, 1e-3, 1e-4, 3.0, 1.0, 0.0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(p.prn[i], prn[i]) << i;
  const double thresar[] = {3.0, 0.9999, 0.25, 0.1, 0.05, 0.0, 0.0, 0.0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(p.thresar[i], thresar[i]) << i;
  EXPECT_EQ(p.sclkstab, 0.0);
  EXPECT_EQ(p.elmaskar, 0.0);
  EXPECT_EQ(p.elmaskhold, 0.0);
  EXPECT_EQ(p.thresslip, 0.05);
  EXPECT_EQ(p.maxtdiff, 30.0);
  // Our build's own slip tests and the spare satellites of a fix (one with two frequencies, two with L1).
  EXPECT_EQ(p.thresmw, 1.0);
  EXPECT_EQ(p.thresdop, 0.5);
  EXPECT_EQ(p.minfixsats, 5);
  ProcessingOptions l1 = default_processing_options();
  l1.frequency_mode = FrequencyMode::L1;
  EXPECT_EQ(fill(l1).prc.minfixsats, 6);
  EXPECT_EQ(p.maxinno, 30.0);
  EXPECT_EQ(p.maxaveep, 0);
  EXPECT_EQ(p.initrst, 1);
  EXPECT_EQ(p.outsingle, 0);
  // Everything else stays zero: no antennas, no excluded satellites, no position options.
  EXPECT_TRUE(all_zero(&p.snrmask, sizeof p.snrmask));
  EXPECT_TRUE(all_zero(p.rb, sizeof p.rb));
  EXPECT_TRUE(all_zero(p.ru, sizeof p.ru));
  EXPECT_TRUE(all_zero(p.antdel, sizeof p.antdel));
  EXPECT_TRUE(all_zero(p.anttype, sizeof p.anttype));
  EXPECT_TRUE(all_zero(p.pcvr, sizeof p.pcvr));
  EXPECT_TRUE(all_zero(p.exsats, sizeof p.exsats));
  EXPECT_TRUE(all_zero(p.posopt, sizeof p.posopt));
  EXPECT_TRUE(all_zero(p.rnxopt, sizeof p.rnxopt));
  EXPECT_EQ(p.maxgdop, 30.0);
  EXPECT_TRUE(all_zero(&f.fil, sizeof f.fil));

  const solopt_t& s = f.sol;
  EXPECT_EQ(s.posf, SOLF_LLH);
  EXPECT_EQ(s.times, 0);
  EXPECT_EQ(s.timef, 0);
  EXPECT_EQ(s.timeu, 3);
  EXPECT_EQ(s.degf, 0);
  EXPECT_EQ(s.outhead, 1);
  EXPECT_EQ(s.outopt, 1);
  EXPECT_EQ(s.outvel, 0);
  EXPECT_EQ(s.datum, 0);
  EXPECT_EQ(s.height, 0);
  EXPECT_EQ(s.geoid, 0);
  EXPECT_EQ(s.solstatic, 0);
  EXPECT_EQ(s.sstat, 0);
  EXPECT_EQ(s.trace, 0);
  EXPECT_EQ(s.nmeaintv[0], 0.0);
  EXPECT_EQ(s.nmeaintv[1], 0.0);
  EXPECT_TRUE(all_zero(s.sep, sizeof s.sep));
  EXPECT_TRUE(all_zero(s.prog, sizeof s.prog));
  EXPECT_EQ(s.maxsolstd, 0.0);
}

TEST(RtklibOptions, ChoicesMapOntoTheRecords) {
  ProcessingOptions options = default_processing_options();
  options.systems = {GnssSystem::BeiDou};
  options.frequency_mode = FrequencyMode::L1;
  options.elevation_mask = 10.0;
  options.filter_type = FilterType::Forward;
  options.glonass_ar = GlonassArMode::Autocal;
  Filled f = fill(options);
  EXPECT_EQ(f.prc.navsys, 0x20);
  EXPECT_EQ(f.prc.nf, 1);
  EXPECT_NEAR(f.prc.elmin, 0.1745329, 1e-7);
  EXPECT_EQ(f.prc.soltype, 0);
  EXPECT_EQ(f.prc.glomodear, 2);

  options.systems = {GnssSystem::Gps, GnssSystem::Qzss, GnssSystem::NavIc, GnssSystem::Galileo};
  options.frequency_mode = FrequencyMode::L1L2L5;
  options.filter_type = FilterType::Backward;
  f = fill(options);
  EXPECT_EQ(f.prc.navsys, 0x01 | 0x10 | 0x40 | 0x08);
  EXPECT_EQ(f.prc.nf, 3);
  EXPECT_EQ(f.prc.soltype, 1);
}

TEST(RtklibOptions, BaseModes) {
  const Ecef entered{-3978242.4348, 3382841.1715, 3649902.7667};
  const Ecef header{-3978241.0, 3382840.0, 3649900.0};
  struct Case {
    const char* name;
    bool manual;
    PositionSource source;
    AntennaDelta delta;
    int refpos;
    std::optional<Ecef> rb;
  };
  const Case cases[] = {
      // A manual position is used as it stands, with the manual antenna height.
      {"manual", true, PositionSource::manual, {0, 0, 1.8}, POSOPT_POS, entered},
      // The header's position and offset as read_base_header settled them, never the engine's own
      // reading of the file (which would add any offset line, even a rejected one).
      {"header", false, PositionSource::rinex_header, {0.1, 0.2, 1.5}, POSOPT_POS, header},
      {"header, offset rejected", false, PositionSource::rinex_header, {0, 0, 0}, POSOPT_POS, header},
      {"averaged", false, PositionSource::averaged, {0, 0, 0}, POSOPT_SINGLE, std::nullopt},
  };
  for (const Case& c : cases) {
    ProcessingOptions options = default_processing_options();
    if (c.manual) options.base_position = entered;
    BaseHeaderInfo base;
    base.position_source = c.source;
    base.position = c.manual ? std::optional(entered) : c.source == PositionSource::rinex_header ? std::optional(header)
                                                                                                 : std::nullopt;
    base.header_position = header;
    base.antenna_delta = c.delta;
    const Filled f = fill(options, base);
    EXPECT_EQ(f.prc.refpos, c.refpos) << c.name;
    EXPECT_EQ(f.prc.antdel[1][0], c.delta.east) << c.name;
    EXPECT_EQ(f.prc.antdel[1][1], c.delta.north) << c.name;
    EXPECT_EQ(f.prc.antdel[1][2], c.delta.up) << c.name;
    EXPECT_EQ(f.prc.rb[0], c.rb ? c.rb->x : 0.0) << c.name;
    EXPECT_EQ(f.prc.rb[1], c.rb ? c.rb->y : 0.0) << c.name;
    EXPECT_EQ(f.prc.rb[2], c.rb ? c.rb->z : 0.0) << c.name;
    EXPECT_TRUE(all_zero(f.prc.antdel[0], sizeof f.prc.antdel[0])) << c.name;
  }
}

TEST(RtklibDriverPaths, SolutionPath) {
  struct Case {
    std::string rover;
    std::optional<std::string> output_dir;
    std::string expected;
  };
  const Case cases[] = {
      {"/data/flight/rover.24o", std::nullopt, "/data/flight/solution.pos"},
      {"rover.24o", std::nullopt, "solution.pos"},
      {"/", std::nullopt, "./solution.pos"},
      {"/data/flight/rover.24o", "/out", "/out/solution.pos"},
  };
  for (const Case& c : cases) {
    RtklibJob job{c.rover, "base.24o", {"nav"}, c.output_dir};
    EXPECT_EQ(solution_path(job).string(), c.expected) << c.rover;
  }
}

TEST(RtklibDriverPaths, CPathRefusesAnInteriorNul) {
  EXPECT_EQ(*to_c_path("/data/Полёт/a.nav"), std::string("/data/Полёт/a.nav") + '\0');
  const std::string with_nul("/data/a\0b.nav", 13);
  const auto refused = to_c_path(with_nul);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ProcessingError::Kind::InvalidPath);
  EXPECT_EQ(refused.error().text, with_nul);
}

TEST(RtklibDriverPaths, CopiesKeepTheExtension) {
  TempFolder folder;
  const auto work = folder.path() / "work";
  fs::create_directory(work);
  struct Case {
    std::string name;
    std::string stem;
    std::string copy;
  };
  const Case cases[] = {
      {"BRDC", "nav0", "nav0.dat"},
      {"base.24O", "base", "base.24O"},
      {".hidden", "nav1", "nav1.dat"},
      {"rover.obs.gz", "rover", "rover.gz"},
      {"a\xff.\xfe", "nav2", "nav2.dat"},
  };
  for (const Case& c : cases) {
    const auto source = folder.write(c.name, "content of " + c.name);
    const auto copy = copy_inputs_to_work_dir(work, source.string(), c.stem);
    ASSERT_TRUE(copy) << c.name;
    EXPECT_EQ(*copy, (work / c.copy).string());
    std::ifstream in(*copy);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "content of " + c.name);
  }
  const std::string gone = (folder.path() / "gone.nav").string();
  const auto missing = copy_inputs_to_work_dir(work, gone, "nav0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ProcessingError::Kind::NotFound);
  EXPECT_EQ(missing.error().text, gone);

  const auto unwritable = copy_inputs_to_work_dir(folder.path() / "no-folder", folder.write("x.nav", "x").string(), "nav0");
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().kind, ProcessingError::Kind::Io);
  EXPECT_EQ(unwritable.error().text, "No such file or directory (os error 2)");
}

TEST(RtklibDriverPaths, WorkFolderIsPrivate) {
  const fs::path work = work_dir_path();
  EXPECT_EQ(work.filename().string(), "ppk_work_" + std::to_string(::getpid()));
  EXPECT_EQ(work.parent_path(), fs::temp_directory_path());

  // Created owner-only, whatever the file mask.
  fs::remove_all(work);
  const mode_t mask = ::umask(0277);
  const auto made = prepare_work_dir();
  ::umask(mask);
  ASSERT_TRUE(made);
  struct stat info {};
  ASSERT_EQ(::lstat(work.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A stale folder of ours is never reused: it is made anew, empty and owner-only; what was planted
  // in it is gone and what its links pointed to is untouched.
  TempFolder outside;
  const auto victim = outside.write("victim.05o", "the user's file");
  ::chmod(work.c_str(), 0777);
  std::ofstream(work / "rover.05o") << "planted";
  fs::create_symlink(victim, work / "base.05o");
  fs::create_directory_symlink(outside.path(), work / "nav0");
  fs::create_directory(work / "sub");
  std::ofstream(work / "sub" / "solution.pos") << "planted";
  ASSERT_TRUE(prepare_work_dir());
  ASSERT_EQ(::lstat(work.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_empty(work));
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_EQ(fs::file_size(victim), std::string("the user's file").size());
  fs::remove_all(work);

  // Never through a link, never a file.
  fs::create_directory_symlink(fs::temp_directory_path(), work);
  auto refused = prepare_work_dir();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ProcessingError::Kind::Io);
  EXPECT_EQ(refused.error().text, "Permission denied (os error 13)");
  fs::remove(work);
  std::ofstream(work) << "x";
  EXPECT_FALSE(prepare_work_dir());
  fs::remove(work);

  // Never a folder of another user (the tests can hand one over only when they run as root).
  fs::create_directory(work);
  if (::chown(work.c_str(), 65534, 65534) == 0) {
    refused = prepare_work_dir();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "Permission denied (os error 13)");
  }
  fs::remove(work);
}

// Each run of the program has a work folder of its own beside the driver's, owner-only, gone with it.
TEST(RtklibDriverPaths, RunWorkFoldersAreOwnAndPrivate) {
  const mode_t mask = ::umask(0);
  auto first = RunWorkFolder::open();
  auto second = RunWorkFolder::open();
  ::umask(mask);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->path(), second->path());
  for (const RunWorkFolder* run : {&*first, &*second}) {
    EXPECT_EQ(run->path().parent_path(), fs::temp_directory_path());
    EXPECT_TRUE(run->path().filename().native().starts_with(work_dir_path().filename().native() + "-"));
    struct stat info {};
    ASSERT_EQ(::lstat(run->path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
  const fs::path first_path = first->path();
  std::ofstream(first_path / "input0.obs") << "unpacked";
  {
    RunWorkFolder moved = std::move(*first);
    EXPECT_TRUE(fs::exists(first_path / "input0.obs"));
  }
  EXPECT_FALSE(fs::exists(first_path));
  EXPECT_TRUE(fs::exists(second->path()));
}

TEST(RtklibDriverPaths, WorkFolderDecision) {
  struct Case {
    RtklibJob job;
    bool copies;
  };
  const Case cases[] = {
      {{"/data/rover.24o", "/data/base.24o", {"/data/a.nav", "/data/b.nav"}, {}}, false},
      {{"/data/Полёт/rover.24o", "/data/base.24o", {"/data/a.nav"}, {}}, true},
      {{"/data/rover.24o", "/data/base.24o", {"/data/a.nav", "/data/é.nav"}, {}}, true},
      {{"/data/rover.24o", "/data/100%b/base.24o", {"/data/a.nav"}, {}}, true},
      // RTKLIB expands these to every matching file of the folder.
      {{"/data/rover*.24o", "/data/base.24o", {"/data/a.nav"}, {}}, true},
      {{"/data/rover.24o", "/data/base.24o", {"/data/a.nav", "/data/b?.nav"}, {}}, true},
      {{"/data/flight*/rover.24o", "/data/base.24o", {"/data/a.nav"}, {}}, true},
      // RTKLIB's path buffers: 1000 bytes and more go through copies.
      {{"/" + std::string(997, 'd') + "/r", "/data/base.24o", {"/data/a.nav"}, {}}, true},
      {{"/data/rover.24o", "/data/base.24o", {"/" + std::string(996, 'd') + "/n"}, {}}, false},
      // A rover path just short of that: RTKLIB writes nothing beside the solution (the runs' files
      // are in the work folder), so a long flight folder alone needs no copies.
      {{"/" + std::string(996, 'd') + "/r", "/data/base.24o", {"/data/a.nav"}, {}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(needs_work_dir(c.job), c.copies) << c.job.rover_path;
}

// The sample stations' hour in a folder of the test: rover 0759, base 3040 (the minutes of the day
// given), the rover's navigation file.
struct SampleHour {
  explicit SampleHour(const fs::path& folder, int base_first = 0, int base_end = 60,
                      std::string (*base_header)(const std::string&) = nullptr)
      : rover(folder / "0759.05o"), base(folder / "3040.05o"), nav(folder / "0759.05n") {
    fs::create_directories(folder);
    write_file(rover, cut_observations(sample_rinex("07590920.05o"), 0, 60));
    write_file(base, cut_observations(sample_rinex("30400920.05o"), base_first, base_end, base_header));
    fs::copy_file(sample_rinex("07590920.05n"), nav, fs::copy_options::overwrite_existing);
  }
  RtklibJob job() const { return {rover.string(), base.string(), {nav.string()}, std::nullopt}; }
  fs::path rover, base, nav;
};

ProcessingOptions gps_options() {
  ProcessingOptions options = default_processing_options();
  options.systems = {GnssSystem::Gps};
  return options;
}

// One pass instead of two, where the direction does not matter.
ProcessingOptions forward_options() {
  ProcessingOptions options = gps_options();
  options.filter_type = FilterType::Forward;
  return options;
}

std::size_t fixed(const std::vector<SolutionEpoch>& epochs) {
  return static_cast<std::size_t>(std::count_if(epochs.begin(), epochs.end(), [](const auto& e) {
    return e.quality == SolutionQuality::Fix;
  }));
}

// The largest 3-D distance between epochs of the same time in both lists, and how many matched.
std::pair<double, std::size_t> largest_difference(const std::vector<SolutionEpoch>& a,
                                                  const std::vector<SolutionEpoch>& b) {
  double largest = 0.0;
  std::size_t matched = 0;
  for (const auto& p : a) {
    for (const auto& q : b) {
      if (p.week == q.week && std::abs(p.tow - q.tow) < 1e-3) {
        largest = std::max(largest, std::hypot(p.x - q.x, p.y - q.y, p.z - q.z));
        ++matched;
      }
    }
  }
  return {largest, matched};
}

TEST(RtklibDriverRun, SampleStationsMatchRnx2rtkp) {
  TempFolder folder;
  const SampleHour hour(folder.path());
  const auto epochs = run_rtklib(gps_options(), hour.job());
  ASSERT_TRUE(epochs) << epochs.error().text;
  EXPECT_GE(epochs->size(), 110u);
  EXPECT_EQ(fixed(*epochs), epochs->size());
  // ASCII paths: RTKLIB wrote beside the rover, and the files stay.
  EXPECT_TRUE(fs::exists(folder.path() / "solution.pos"));
  EXPECT_TRUE(fs::exists(folder.path() / "solution.trace"));

  const auto reference = run_rnx2rtkp(folder.path(), gps_options(), {}, {hour.rover, hour.base, hour.nav});
  ASSERT_TRUE(reference);
  const auto [largest, matched] = largest_difference(*epochs, *reference);
  EXPECT_EQ(matched, epochs->size());
  EXPECT_EQ(reference->size(), epochs->size());
  EXPECT_LT(largest, 0.001);
}

TEST(RtklibDriverRun, EachBaseModeReachesTheEngine) {
  TempFolder folder;
  const SampleHour hour(folder.path() / "header");
  const auto from_header = run_rtklib(gps_options(), hour.job());
  ASSERT_TRUE(from_header);

  // A manual base 10 m east of the header's moves every rover position by the same 10 m.
  ProcessingOptions manual = gps_options();
  const Ecef header{-3978242.4348, 3382841.1715, 3649902.7667};
  const double lon = std::atan2(header.y, header.x);
  manual.base_position = Ecef{header.x - 10.0 * std::sin(lon), header.y + 10.0 * std::cos(lon), header.z};
  const auto moved = run_rtklib(manual, hour.job());
  ASSERT_TRUE(moved) << static_cast<int>(moved.error().kind) << moved.error().text << moved.error().log_path;
  ASSERT_EQ(moved->size(), from_header->size());
  for (std::size_t i = 0; i < moved->size(); ++i) {
    const auto& a = (*moved)[i];
    const auto& b = (*from_header)[i];
    EXPECT_NEAR(std::hypot(a.x - b.x, a.y - b.y, a.z - b.z), 10.0, 0.05);
  }

  // Without a header position the engine averages the base's single solutions: a solution a few
  // metres off the header run, the same as rnx2rtkp's averaging.
  const SampleHour no_position(folder.path() / "averaged", 0, 60, [](const std::string& line) {
    return line.find("APPROX POSITION XYZ") != std::string::npos ? std::string() : line;
  });
  const auto averaged = run_rtklib(gps_options(), no_position.job());
  ASSERT_TRUE(averaged) << averaged.error().text;
  const auto [offset, matched] = largest_difference(*averaged, *from_header);
  EXPECT_EQ(matched, averaged->size());
  EXPECT_GT(offset, 0.05);
  EXPECT_LT(offset, 50.0);
  const auto reference = run_rnx2rtkp(folder.path() / "averaged", gps_options(), ReferenceBase{"single", {}, 0.0},
                                      {no_position.rover, no_position.base, no_position.nav});
  ASSERT_TRUE(reference);
  EXPECT_LT(largest_difference(*averaged, *reference).first, 0.001);
}

// A RINEX antenna offset line: the height in its field of 14 columns, east and north zero.
std::string antenna_line(const std::string& height) {
  const std::string values = std::string(14 - height.size(), ' ') + height + "        0.0000        0.0000";
  return values + std::string(60 - values.size(), ' ') + "ANTENNA: DELTA H/E/N";
}

// Puts `lines` in place of the base file's antenna offset line.
void replace_antenna_line(const fs::path& base, const std::string& lines) {
  std::ifstream in(base, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto label = text.find("ANTENNA: DELTA H/E/N");
  const auto start = text.rfind('\n', label) + 1;
  text.replace(start, text.find('\n', label) - start, lines);
  write_file(base, text);
}

// In header mode the engine uses exactly the base that read_base_header reports: the same as a manual
// base at the header position with the reported offset, and an offset line rejected there (a value of
// 100 m or more, a second line) is never added.
TEST(RtklibDriverRun, HeaderBaseIsTheReportedOne) {
  struct Case {
    const char* name;
    std::string lines;
    double reported_up;
  };
  const Case cases[] = {
      {"antenna height 1.5 m", antenna_line("1.5000"), 1.5},
      {"antenna height 150 m", antenna_line("150.0000"), 0.0},
      {"two offset lines", antenna_line("1.5000") + "\n" + antenna_line("3.0000"), 1.5},
  };
  TempFolder folder;
  const SampleHour flat(folder.path() / "flat");
  const auto without = run_rtklib(forward_options(), flat.job());
  ASSERT_TRUE(without);
  for (const Case& c : cases) {
    const SampleHour hour(folder.path() / c.name);
    replace_antenna_line(hour.base, c.lines);
    const BaseHeaderInfo reported = read_base_header(forward_options(), hour.base);
    ASSERT_EQ(reported.position_source, PositionSource::rinex_header) << c.name;
    EXPECT_EQ(reported.antenna_delta.up, c.reported_up) << c.name;
    const auto from_header = run_rtklib(forward_options(), hour.job());
    ASSERT_TRUE(from_header) << c.name;
    ASSERT_EQ(from_header->size(), without->size()) << c.name;
    // Every epoch moves straight up by the reported antenna height, and by nothing else.
    for (std::size_t i = 0; i < without->size(); ++i) {
      const auto& a = (*from_header)[i];
      const auto& b = (*without)[i];
      EXPECT_NEAR(a.height - b.height, c.reported_up, 0.005) << c.name << " epoch " << i;
      EXPECT_NEAR(a.latitude, b.latitude, 1e-7) << c.name << " epoch " << i;
      EXPECT_NEAR(a.longitude, b.longitude, 1e-7) << c.name << " epoch " << i;
    }
  }
  // The header's antenna height counts once: the same as a manual base at the header position with it.
  const SampleHour tall(folder.path() / "manual");
  replace_antenna_line(tall.base, cases[0].lines);
  ProcessingOptions manual = forward_options();
  manual.base_position = Ecef{-3978242.4348, 3382841.1715, 3649902.7667};
  manual.base_antenna_delta = {0.0, 0.0, 1.5};
  const auto entered = run_rtklib(manual, tall.job());
  const auto from_header = run_rtklib(forward_options(), tall.job());
  ASSERT_TRUE(entered);
  ASSERT_TRUE(from_header);
  EXPECT_LT(largest_difference(*from_header, *entered).first, 0.005);
}

TEST(RtklibDriverRun, MissingInputs) {
  TempFolder folder;
  const auto rover = folder.write("rover.24o", "x").string();
  const auto base = folder.write("base.24o", "x").string();
  const auto nav = folder.write("a.nav", "x").string();
  const std::string gone = (folder.path() / "gone").string();
  struct Case {
    RtklibJob job;
    ProcessingError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {{gone, base, {nav}, {}}, ProcessingError::Kind::NotFound, "Rover OBS: " + gone},
      {{gone, base, {}, {}}, ProcessingError::Kind::NotFound, "Rover OBS: " + gone},
      {{rover, gone, {nav}, {}}, ProcessingError::Kind::NotFound, "Base OBS: " + gone},
      {{rover, base, {}, {}}, ProcessingError::Kind::Message, "No navigation files provided"},
      {{rover, base, {nav, gone}, {}}, ProcessingError::Kind::NotFound, "NAV: " + gone},
      {{rover, base, {nav, ""}, {}}, ProcessingError::Kind::NotFound, "NAV: "},
      // RTKLIB keeps the indices of at most 1000 input files and writes past them: refused before any
      // navigation file is looked at.
      {{rover, base, std::vector<std::string>(999, gone), {}}, ProcessingError::Kind::Message,
       "Too many input files: 1001, RTKLIB takes at most 1000"},
      {{rover, base, std::vector<std::string>(5000, nav), {}}, ProcessingError::Kind::Message,
       "Too many input files: 5002, RTKLIB takes at most 1000"},
      {{rover, base, std::vector<std::string>(998, gone), {}}, ProcessingError::Kind::NotFound, "NAV: " + gone},
  };
  for (const Case& c : cases) {
    const auto result = run_rtklib(default_processing_options(), c.job);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().kind, c.kind) << c.text;
    EXPECT_EQ(result.error().text, c.text);
  }
  // Nothing ran: no solution or trace was written.
  EXPECT_FALSE(fs::exists(folder.path() / "solution.pos"));
  EXPECT_FALSE(fs::exists(folder.path() / "solution.trace"));
}

// The solution goes into the job's output folder, made when missing as RTKLIB would; a folder that
// cannot be made fails before RTKLIB runs, with the system's error.
TEST(RtklibDriverRun, OutputFolder) {
  TempFolder folder;
  const SampleHour hour(folder.path() / "data");
  RtklibJob job = hour.job();
  job.output_dir = (folder.path() / "out").string();
  const auto epochs = run_rtklib(gps_options(), job);
  ASSERT_TRUE(epochs) << epochs.error().text;
  EXPECT_TRUE(fs::exists(folder.path() / "out" / "solution.pos"));
  EXPECT_FALSE(fs::exists(folder.path() / "data" / "solution.pos"));

  job.output_dir = (folder.path() / "data" / "0759.05o" / "out").string();
  const auto refused = run_rtklib(gps_options(), job);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ProcessingError::Kind::Io);
  EXPECT_EQ(refused.error().text, "Not a directory (os error 20)");
}

// The solution and its trace beside the rover are files like any the user's tools write: their mode
// is the one the user's file mask gives, also where they replace older ones owner-only, and they are
// still replaced whole (no part file is left).
TEST(RtklibDriverRun, SolutionFilesTakeTheModeOfTheFileMask) {
  TempFolder folder;
  const SampleHour hour(folder.path() / "data");
  const fs::path solution = folder.path() / "data" / "solution.pos";
  const fs::path trace = folder.path() / "data" / "solution.trace";
  write_file(solution, "an older solution");
  ::chmod(solution.c_str(), 0600);
  const std::pair<mode_t, unsigned> cases[] = {{022, 0644}, {077, 0600}, {002, 0664}};
  for (const auto& [mask, mode] : cases) {
    const mode_t saved = ::umask(mask);
    const auto epochs = run_rtklib(forward_options(), hour.job());
    ::umask(saved);
    ASSERT_TRUE(epochs) << epochs.error().text;
    for (const fs::path& written : {solution, trace}) {
      struct stat info {};
      ASSERT_EQ(::stat(written.c_str(), &info), 0) << written;
      EXPECT_EQ(info.st_mode & 0777, mode) << written << " under umask 0" << std::oct << mask;
    }
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder.path() / "data")) names.insert(entry.path().filename().native());
    EXPECT_EQ(names, (std::set<std::string>{"0759.05o", "3040.05o", "0759.05n", "solution.pos", "solution.trace"}));
  }
}

// The solution is written through the descriptor of the file the driver made: a name swapped for a
// link after the creation leaves the linked file alone, and the content is in the driver's own file.
TEST(RtklibDriverRun, TheSolutionIsWrittenIntoTheFileTheDriverMade) {
  TempFolder folder;
  const SampleHour hour(folder.path() / "data");
  swap_victim = folder.write("victim", "the user's file");
  swap_away = folder.path() / "moved-away";
  swap_name = "solution.pos.part-";
  swapped = false;
  (void)run_rtklib(forward_options(), hour.job());
  swap_name.clear();
  ASSERT_TRUE(swapped);
  std::ifstream victim(swap_victim, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "the user's file");
  std::ifstream ours(swap_away, std::ios::binary);
  const std::string solution(std::istreambuf_iterator<char>(ours), {});
  EXPECT_TRUE(solution.starts_with("%")) << solution.substr(0, 200);
  EXPECT_NE(solution.find("ratio"), std::string::npos);
}

// A base file without observations (a manual base, so RTKLIB goes on): no epoch is written.
TEST(RtklibDriverRun, EmptySolutionIsDiagnosed) {
  TempFolder folder;
  const auto logs = folder.path() / "local";
  ::setenv("LOCALAPPDATA", logs.c_str(), 1);
  const SampleHour hour(folder.path() / "data", 300, 360);
  ProcessingOptions options = gps_options();
  options.base_position = Ecef{-3978242.4348, 3382841.1715, 3649902.7667};
  const auto result = run_rtklib(options, hour.job());
  ::unsetenv("LOCALAPPDATA");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ProcessingError::Kind::Rtklib);
  ASSERT_FALSE(result.error().failure_kinds.empty());
  EXPECT_EQ(fs::path(result.error().log_path).parent_path(), logs / "Kestrivon PPK" / "logs");
  const std::string trace =
      expect_empty_run_log(result.error().log_path, hour.rover.string(), hour.base.string(), hour.nav.string());
  EXPECT_EQ(result.error().failure_kinds, classify_rtklib_trace(trace));
}

// RTKLIB writes no solution file when it reads no observations although postpos reports success: such
// a run is diagnosed like one without epochs, and a solution left by an earlier run is never read.
TEST(RtklibDriverRun, NoSolutionFileIsDiagnosed) {
  TempFolder folder;
  const auto logs = folder.path() / "local";
  struct Case {
    const char* name;
    void (*spoil)(const SampleHour&);
  };
  const Case cases[] = {
      {"rover emptied", [](const SampleHour& hour) { fs::resize_file(hour.rover, 0); }},
      {"base of 0 bytes", [](const SampleHour& hour) { fs::resize_file(hour.base, 0); }},
      {"rover of zeros", [](const SampleHour& hour) { write_file(hour.rover, std::string(1 << 20, '\0')); }},
  };
  const SampleHour earlier(folder.path() / "earlier");
  ASSERT_TRUE(run_rtklib(forward_options(), earlier.job()));
  for (const Case& c : cases) {
    const SampleHour hour(folder.path() / c.name);
    // An earlier run of the same folder left its solution beside the rover.
    fs::copy_file(earlier.rover.parent_path() / "solution.pos", hour.rover.parent_path() / "solution.pos");
    c.spoil(hour);
    ::setenv("LOCALAPPDATA", logs.c_str(), 1);
    const auto result = run_rtklib(forward_options(), hour.job());
    ::unsetenv("LOCALAPPDATA");
    ASSERT_FALSE(result) << c.name << ": " << result->size() << " epochs";
    EXPECT_EQ(result.error().kind, ProcessingError::Kind::Rtklib) << c.name << ": " << result.error().text;
    ASSERT_FALSE(result.error().failure_kinds.empty()) << c.name;
    EXPECT_EQ(fs::path(result.error().log_path).parent_path(), logs / "Kestrivon PPK" / "logs") << c.name;
    const auto lines = lines_of(result.error().log_path);
    ASSERT_GE(lines.size(), 9u) << c.name;
    EXPECT_EQ(lines[0], "postpos succeeded but produced no solution epochs") << c.name;
    EXPECT_EQ(lines[1], "postpos returned 0") << c.name;
    EXPECT_EQ(lines[2], "rover: " + hour.rover.string()) << c.name;
    EXPECT_EQ(lines[8], "=== RTKLIB TRACE ===") << c.name;
  }
}

// Runs `body` in a child process that cannot write into another user's folders (a test run as root
// becomes the user nobody there) and answers the child's exit code.
int run_unprivileged(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return 91;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A write-protected card or a read-only share: RTKLIB writes its solution into the work folder instead.
TEST(RtklibDriverRun, ReadOnlyFlightFolderRunsThroughTheWorkFolder) {
  TempFolder folder;
  const SampleHour hour(folder.path() / "card");
  ::chmod(hour.rover.parent_path().c_str(), 0555);
  const int code = run_unprivileged([&] {
    const RtklibJob job = hour.job();
    if (solution_folder_writable(job)) return 1;
    const auto epochs = run_rtklib(forward_options(), job);
    if (!epochs) return 2;
    if (fixed(*epochs) < 110) return 3;
    if (fs::exists(work_dir_path())) return 4;
    return 0;
  });
  ::chmod(hour.rover.parent_path().c_str(), 0755);
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(fs::exists(hour.rover.parent_path() / "solution.pos"));
  EXPECT_TRUE(solution_folder_writable(hour.job()));
}

// Watches the work folder while a run goes on: whether it appeared, and its permissions then.
class WorkFolderWatch {
 public:
  WorkFolderWatch()
      : thread_([this] {
          while (!stop_) {
            struct stat info {};
            if (::lstat(work_dir_path().c_str(), &info) == 0) {
              seen_ = true;
              mode_ = info.st_mode & 0777;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~WorkFolderWatch() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool seen() const { return seen_; }
  unsigned mode() const { return mode_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> seen_{false};
  std::atomic<unsigned> mode_{0};
  std::thread thread_;
};

TEST(RtklibDriverRun, CyrillicFolderRunsThroughTheWorkFolder) {
  TempFolder folder;
  const SampleHour hour(folder.path() / "Полёт 12 мая");
  fs::remove_all(work_dir_path());
  WorkFolderWatch watch;
  const auto epochs = run_rtklib(gps_options(), hour.job());
  watch.finish();
  ASSERT_TRUE(epochs) << epochs.error().text;
  EXPECT_GE(fixed(*epochs), 110u);
  EXPECT_TRUE(watch.seen());
  EXPECT_EQ(watch.mode(), 0700u);
  EXPECT_FALSE(fs::exists(work_dir_path()));
  EXPECT_FALSE(fs::exists(hour.rover.parent_path() / "solution.pos"));

  // RTKLIB would read "%b" and "%r" in a path as its station keywords: such paths go through copies too.
  const SampleHour keywords(folder.path() / "flight%b%r");
  const auto read = run_rtklib(gps_options(), keywords.job());
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->size(), epochs->size());
  EXPECT_FALSE(fs::exists(keywords.rover.parent_path() / "solution.pos"));

  // RTKLIB would read every file a "*" matches: here the base's observations as the rover's too.
  const SampleHour stars(folder.path() / "stars");
  const fs::path starred = stars.rover.parent_path() / "0759*.05o";
  fs::rename(stars.rover, starred);
  fs::copy_file(stars.base, stars.rover.parent_path() / "0759b.05o");
  RtklibJob starred_job = stars.job();
  starred_job.rover_path = starred.string();
  const auto matched = run_rtklib(gps_options(), starred_job);
  ASSERT_TRUE(matched) << matched.error().text;
  EXPECT_EQ(matched->size(), epochs->size());
  EXPECT_LT(largest_difference(*matched, *epochs).first, 0.001);
  EXPECT_FALSE(fs::exists(stars.rover.parent_path() / "solution.pos"));

  // A failed run removes it too.
  const SampleHour apart(folder.path() / "База отдельно", 300, 360);
  ::setenv("LOCALAPPDATA", (folder.path() / "local").c_str(), 1);
  ProcessingOptions manual = gps_options();
  manual.base_position = Ecef{-3978242.4348, 3382841.1715, 3649902.7667};
  const auto failed = run_rtklib(manual, apart.job());
  ::unsetenv("LOCALAPPDATA");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ProcessingError::Kind::Rtklib);
  EXPECT_FALSE(fs::exists(work_dir_path()));
  // The log names the run's own paths, not the copies.
  EXPECT_EQ(lines_of(failed.error().log_path)[2], "rover: " + apart.rover.string());
}

// A folder name holding a line break reaches the engine as it is; the solution's header stays whole
// (the inputs, the base position and the column names), the break shown as "?".
TEST(RtklibDriverRun, ALineBreakInAPathKeepsTheHeaderWhole) {
  TempFolder folder;
  const SampleHour hour(folder.path() / "flight\nmay");
  const auto epochs = run_rtklib(gps_options(), hour.job());
  ASSERT_TRUE(epochs) << epochs.error().text;
  std::ifstream in(hour.rover.parent_path() / "solution.pos", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string solution = text.str();
  const std::string rover_line = "% inp file  : " + (folder.path() / "flight?may").string() + "/" + hour.rover.filename().string();
  EXPECT_NE(solution.find(rover_line + "\r\n% inp file  : "), std::string::npos) << solution.substr(0, 600);
  EXPECT_NE(solution.find("\n% ref pos   :"), std::string::npos) << solution.substr(0, 600);
  EXPECT_NE(solution.find("\n%  GPST          latitude(deg)"), std::string::npos) << solution.substr(0, 600);
  // No line of the file but the header's starts otherwise than with "%" or a week number.
  std::istringstream lines(solution);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with('%') || line.starts_with("1316")) << line;
  }
}

TEST(RtklibDriverRun, WorkFolderThroughALinkIsRefused) {
  TempFolder folder;
  const SampleHour hour(folder.path() / "Полёт");
  const fs::path target = folder.path() / "target";
  fs::create_directory(target);
  fs::remove_all(work_dir_path());
  fs::create_directory_symlink(target, work_dir_path());
  const auto result = run_rtklib(gps_options(), hour.job());
  fs::remove(work_dir_path());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ProcessingError::Kind::Io);
  EXPECT_TRUE(fs::is_empty(target));
}

// RTKLIB overruns its path buffers of 1024 bytes: a flight folder at the end of a long path runs through
// the work folder, and a work folder whose own path is too long is refused before RTKLIB runs.
TEST(RtklibDriverRun, LongPathsNeverReachTheEngine) {
  TempFolder folder;
  fs::path deep = folder.path();
  for (char letter : std::string("abcdef")) deep /= std::string(200, letter);
  const SampleHour hour(deep);
  ASSERT_GE(hour.rover.string().size(), max_rtklib_path);
  const auto epochs = run_rtklib(forward_options(), hour.job());
  ASSERT_TRUE(epochs) << epochs.error().text;
  EXPECT_GE(fixed(*epochs), 110u);
  EXPECT_FALSE(fs::exists(deep / "solution.pos"));
  EXPECT_FALSE(fs::exists(work_dir_path()));

  const SampleHour cyrillic(folder.path() / "Полёт");
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string saved = tmpdir ? tmpdir : "";
  ::setenv("TMPDIR", deep.c_str(), 1);
  const fs::path long_work = work_dir_path();
  const auto refused = run_rtklib(forward_options(), cyrillic.job());
  if (tmpdir) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ProcessingError::Kind::InvalidPath);
  EXPECT_EQ(refused.error().text, (long_work / "rover.05o").string());
  EXPECT_FALSE(fs::exists(deep / "solution.pos"));
}

// How often RTKLIB's own trace line about the missing antenna models (two per run) occurs in a file.
std::size_t engine_runs_traced(const fs::path& trace) {
  std::ifstream in(trace);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) lines += line.find("no receiver antenna pcv") != std::string::npos;
  return lines / 2;
}

// The base a latitude/longitude/height solution names in its header ("% ref pos   :").
std::optional<Ecef> header_base(const fs::path& solution) {
  std::ifstream in(solution);
  for (std::string line; std::getline(in, line) && line.starts_with('%');) {
    double latitude = 0.0, longitude = 0.0, height = 0.0;
    if (std::sscanf(line.c_str(), "%% ref pos : %lf %lf %lf", &latitude, &longitude, &height) == 3) {
      return geodetic_to_ecef(latitude, longitude, height);
    }
  }
  return std::nullopt;
}

// A Doppler-free rover (the sample stations carry none) with every filter direction, beside rnx2rtkp
// with the same direction: the same positions; no deviation under the (1 mm)² floor; one engine run
// per direction in the trace, and no file of the runs left beside the solution.
TEST(RtklibDriverRun, RoverWithoutDopplerFixesInEveryDirection) {
  TempFolder folder;
  const SampleHour hour(folder.path());
  for (FilterType filter : {FilterType::Forward, FilterType::Backward, FilterType::Combined}) {
    const int name = static_cast<int>(filter);
    ProcessingOptions options = gps_options();
    options.filter_type = filter;
    const auto epochs = run_rtklib(options, hour.job());
    ASSERT_TRUE(epochs) << name;
    EXPECT_GE(fixed(*epochs), epochs->size() * 9 / 10) << name;
    EXPECT_EQ(engine_runs_traced(folder.path() / "solution.trace"), filter == FilterType::Combined ? 2u : 1u) << name;
    for (const auto& entry : fs::directory_iterator(folder.path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("solution.pos.")) << entry.path();
    }

    const auto reference = run_rnx2rtkp(folder.path(), options, {}, {hour.rover, hour.base, hour.nav});
    ASSERT_TRUE(reference) << name;
    const auto [largest, matched] = largest_difference(*epochs, *reference);
    EXPECT_EQ(matched, epochs->size()) << name;
    EXPECT_LT(largest, 0.001) << name;
    const auto base = header_base(folder.path() / "solution.pos");
    ASSERT_TRUE(base) << name;
    double widest_gap = 0.0;
    for (const auto& e : *epochs) {
      EXPECT_GE(std::min({e.sdn, e.sde, e.sdu}), 0.001) << name << " " << e.tow;
      if (filter == FilterType::Combined) continue;
      // The unmodelled variance along each local axis.
      const Matrix3 added = unmodelled_covariance(*base, {e.x, e.y, e.z});
      const LocalAxes axes = local_axes(e.latitude, e.longitude);
      const auto variance = [&](const std::array<double, 3>& axis) {
        double sum = 0.0;
        for (std::size_t i = 0; i < 3; ++i) {
          for (std::size_t j = 0; j < 3; ++j) sum += axis[i] * added[i * 3 + j] * axis[j];
        }
        return sum;
      };
      const auto widened = [](double engine, double unmodelled) { return std::sqrt(engine * engine + unmodelled); };
      for (const auto& r : *reference) {
        if (std::abs(r.tow - e.tow) > 1e-3) continue;
        widest_gap = std::max({widest_gap, std::abs(e.sdn - widened(r.sdn, variance(axes.north))),
                               std::abs(e.sde - widened(r.sde, variance(axes.east))),
                               std::abs(e.sdu - widened(r.sdu, variance(axes.up)))});
      }
    }
    // A single direction reports the engine's own deviations (to their printed 0.1 mm) where they are
    // sound, with the error the engine leaves unmodelled over the baseline added.
    EXPECT_LE(widest_gap, 0.0005) << name;
  }
}

TEST(RtklibDriverRun, RunsTakeTurns) {
  TempFolder folder;
  const SampleHour first(folder.path() / "Первый");
  const SampleHour second(folder.path() / "Второй");
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  auto run = [&] {
    return with_rtklib_lock([&]() -> RtklibOutcome {
      most = std::max(most.load(), ++inside);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      --inside;
      return std::vector<SolutionEpoch>{};
    });
  };
  std::thread a([&] { (void)run(); });
  std::thread b([&] { (void)run(); });
  a.join();
  b.join();
  EXPECT_EQ(most.load(), 1);

  RtklibOutcome ra, rb;
  std::thread c([&] { ra = run_rtklib(gps_options(), first.job()); });
  std::thread d([&] { rb = run_rtklib(gps_options(), second.job()); });
  c.join();
  d.join();
  ASSERT_TRUE(ra);
  ASSERT_TRUE(rb);
  EXPECT_EQ(ra->size(), rb->size());
  EXPECT_GE(ra->size(), 110u);
  EXPECT_FALSE(fs::exists(work_dir_path()));
}

// The engine processes of this test process (running, or ended and not yet waited for), each with
// its command line.
std::vector<std::pair<pid_t, std::string>> engine_children() {
  std::vector<std::pair<pid_t, std::string>> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent != ::getpid()) continue;
    std::ifstream cmdline_in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(cmdline_in)), {});
    if (cmdline.starts_with("kestrivon-ppk-engine")) found.emplace_back(std::stoi(name), cmdline);
  }
  return found;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// The two directions side by side in their engine processes give the solution and the trace of the
// same runs one after the other, byte for byte; the runs' files stay in the work folder, which goes.
TEST(RtklibDriverRun, DirectionsTogetherGiveTheSolutionOfOneAfterAnother) {
  TempFolder folder;
  const SampleHour hour(folder.path());
  const std::set<std::string> flight_files = {"0759.05o", "3040.05o", "0759.05n", "solution.pos", "solution.trace"};
  std::string solutions[2], traces[2];
  int i = 0;
  for (DirectionSchedule schedule : {DirectionSchedule::OneAfterAnother, DirectionSchedule::Together}) {
    const auto epochs = run_rtklib(gps_options(), hour.job(), schedule);
    ASSERT_TRUE(epochs) << epochs.error().text;
    EXPECT_GE(fixed(*epochs), 110u);
    solutions[i] = file_text(folder.path() / "solution.pos");
    traces[i] = file_text(folder.path() / "solution.trace");
    EXPECT_EQ(names_in(folder.path()), flight_files);
    EXPECT_FALSE(fs::exists(work_dir_path()));
    ++i;
  }
  EXPECT_EQ(solutions[0], solutions[1]);
  EXPECT_EQ(traces[0], traces[1]);
  EXPECT_EQ(engine_runs_traced(folder.path() / "solution.trace"), 2u);
  EXPECT_TRUE(engine_children().empty());
}

// An engine process that dies is a failed run with its diagnosis, never a wait: the other direction
// is ended, the log tells what happened, and nothing of the run is left.
TEST(RtklibDriverRun, AnEngineThatDiesFailsTheRun) {
  TempFolder folder;
  const auto logs = folder.path() / "local";
  const SampleHour hour(folder.path() / "flight");
  std::atomic<bool> finished{false};
  std::atomic<bool> killed{false};
  std::thread killer([&] {
    while (!finished && !killed) {
      for (const auto& [pid, cmdline] : engine_children()) {
        if (cmdline.find("backward.options") == std::string::npos) continue;
        ::kill(pid, SIGKILL);
        killed = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ::setenv("LOCALAPPDATA", logs.c_str(), 1);
  const auto result = run_rtklib(gps_options(), hour.job());
  ::unsetenv("LOCALAPPDATA");
  finished = true;
  killer.join();
  ASSERT_TRUE(killed);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ProcessingError::Kind::Rtklib);
  const auto lines = lines_of(result.error().log_path);
  ASSERT_GE(lines.size(), 9u);
  EXPECT_EQ(lines[0], "RTKLIB engine of the backward run ended by signal 9 (Killed)");
  EXPECT_EQ(lines[1], "postpos returned -1");
  EXPECT_EQ(lines[2], "rover: " + hour.rover.string());
  EXPECT_EQ(names_in(hour.rover.parent_path()), (std::set<std::string>{"0759.05o", "3040.05o", "0759.05n", "solution.trace"}));
  EXPECT_FALSE(fs::exists(work_dir_path()));
  EXPECT_TRUE(engine_children().empty());
}

// The program ends (its window closed) during a run: the engines are killed, nothing is written
// beside the rover any more, no failure is logged, the work folder goes, and no run starts again.
TEST(RtklibDriverRun, TheProgramsEndEndsARunUnderWay) {
  TempFolder folder;
  const auto logs = folder.path() / "local";
  ::setenv("LOCALAPPDATA", logs.c_str(), 1);
  const SampleHour hour(folder.path() / "flight");
  const auto user_files = names_in(hour.rover.parent_path());
  RtklibOutcome result;
  std::thread run([&] { result = run_rtklib(gps_options(), hour.job()); });
  for (int i = 0; i < 60000 && engine_children().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(engine_children().size(), 2u);
  end_rtklib_runs();
  run.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ProcessingError::Kind::Internal);
  EXPECT_EQ(names_in(hour.rover.parent_path()), user_files);
  EXPECT_FALSE(fs::exists(work_dir_path()));
  EXPECT_FALSE(fs::exists(logs));
  EXPECT_TRUE(engine_children().empty());

  const auto later = run_rtklib(gps_options(), hour.job());
  ::unsetenv("LOCALAPPDATA");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, ProcessingError::Kind::Message);
  EXPECT_EQ(names_in(hour.rover.parent_path()), user_files);
  EXPECT_TRUE(engine_children().empty());
}

}  // namespace
}  // namespace kestrivon::processing
