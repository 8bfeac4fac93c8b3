// Guards that every program compiles against the header and the definitions our RTKLIB library was
// built with: the satellite numbering and the records passed by pointer move with those definitions,
// and a mismatch shows here first instead of as silently wrong positions. Also checks the one change
// our build makes to RTKLIB's behaviour: a trace message's arguments are evaluated only when the
// message is written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <cstdio>

// RTKLIB's header defines macros such as `lock`; it comes after the standard headers.
#include <rtklib.h>

extern "C" {
extern const std::size_t kestrivon_rtklib_layout[];
extern const std::size_t kestrivon_rtklib_layout_count;
}

namespace {

std::filesystem::path scratch_folder(const std::string& name) {
  const auto folder = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  return folder;
}

TEST(RtklibBuild, HeaderSeesTheLayoutTheLibraryWasBuiltWith) {
  const std::size_t header[] = {
      NFREQ, NEXOBS, MAXSAT, MAXOBS,
      sizeof(obsd_t), sizeof(obs_t), sizeof(eph_t), sizeof(geph_t), sizeof(nav_t),
      sizeof(prcopt_t), sizeof(solopt_t), sizeof(filopt_t), sizeof(sol_t), sizeof(ssat_t), sizeof(rtk_t),
  };
  const char* names[] = {"NFREQ", "NEXOBS", "MAXSAT", "MAXOBS", "obsd_t", "obs_t", "eph_t", "geph_t", "nav_t",
                         "prcopt_t", "solopt_t", "filopt_t", "sol_t", "ssat_t", "rtk_t"};
  ASSERT_EQ(kestrivon_rtklib_layout_count, std::size(header));
  for (std::size_t i = 0; i < std::size(header); ++i) {
    EXPECT_EQ(header[i], kestrivon_rtklib_layout[i]) << names[i];
  }
  // The program's frequency modes go up to L1+L2+L5; no extended codes are stored.
  EXPECT_EQ(NFREQ, 3);
  EXPECT_EQ(NEXOBS, 0);
}

int formatted = 0;
const char* formatting(const char* text) {
  ++formatted;
  return text;
}

// Messages above the trace level cost nothing; those at or below it are written as RTKLIB writes them.
TEST(RtklibBuild, TraceEvaluatesArgumentsOnlyForMessagesItWrites) {
  const auto folder = scratch_folder("rtklib-trace");
  const std::string file = (folder / "run.trace").string();
  traceopen(file.c_str());
  tracelevel(2);
  formatted = 0;
  trace(3, "skipped %s\n", formatting("three"));
  trace(5, "skipped %s\n", formatting("five"));
  EXPECT_EQ(formatted, 0);
  trace(2, "kept %s %d\n", formatting("two"), 7);
  EXPECT_EQ(formatted, 1);
  tracelevel(3);
  trace(3, "kept %s\n", formatting("three"));
  EXPECT_EQ(formatted, 2);
  traceclose();
  tracelevel(0);
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "2 kept two 7\n3 kept three\n");
  std::filesystem::remove_all(folder);
}

struct SatelliteCase {
  int system;
  int first_prn;
  int last_prn;
  int first_number;  // satellite number of first_prn as the header's constants lay them out
};

TEST(RtklibBuild, SatelliteNumbersRoundTripInEveryConstellation) {
  const SatelliteCase cases[] = {
      {SYS_GPS, MINPRNGPS, MAXPRNGPS, 1},
      {SYS_GLO, MINPRNGLO, MAXPRNGLO, NSATGPS + 1},
      {SYS_GAL, MINPRNGAL, MAXPRNGAL, NSATGPS + NSATGLO + 1},
      {SYS_QZS, MINPRNQZS, MAXPRNQZS, NSATGPS + NSATGLO + NSATGAL + 1},
      {SYS_CMP, MINPRNCMP, MAXPRNCMP, NSATGPS + NSATGLO + NSATGAL + NSATQZS + 1},
      {SYS_IRN, MINPRNIRN, MAXPRNIRN, NSATGPS + NSATGLO + NSATGAL + NSATQZS + NSATCMP + 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(satno(c.system, c.first_prn), c.first_number) << "system " << c.system;
    for (int prn = c.first_prn; prn <= c.last_prn; ++prn) {
      const int sat = satno(c.system, prn);
      ASSERT_GT(sat, 0) << "system " << c.system << " prn " << prn;
      ASSERT_LE(sat, MAXSAT);
      int back_prn = 0;
      EXPECT_EQ(satsys(sat, &back_prn), c.system);
      EXPECT_EQ(back_prn, prn);
    }
  }
  EXPECT_EQ(satno(SYS_IRN, MAXPRNIRN + 1), 0);
}

std::filesystem::path sample(const std::string& name) {
  const char* root = std::getenv("KESTRIVON_TEST_DATA");
  return std::filesystem::path(root ? root : "") / "rinex" / name;
}

// A short kinematic run over RTKLIB's own sample stations: option, solution and file records are
// passed by pointer, so a layout mismatch garbles the options and the run gives no fixed epochs.
TEST(RtklibBuild, PostposRunsOnSampleStations) {
  const auto rover = sample("07590920.05o");
  const auto base = sample("30400920.05o");
  const auto nav = sample("07590920.05n");
  ASSERT_TRUE(std::filesystem::exists(rover)) << rover;

  const auto out_dir = scratch_folder("rtklib-postpos");
  const std::string out = (out_dir / "postpos.pos").string();

  prcopt_t popt = prcopt_default;
  popt.mode = PMODE_KINEMA;
  popt.nf = 2;
  popt.navsys = SYS_GPS;
  popt.elmin = 15.0 * D2R;
  popt.modear = ARMODE_CONT;
  popt.refpos = POSOPT_RINEX;
  popt.dynamics = 0;
  solopt_t sopt = solopt_default;
  sopt.posf = SOLF_XYZ;
  sopt.timef = 0;  // GPS week and seconds
  filopt_t fopt = {};

  std::string files[] = {rover.string(), base.string(), nav.string()};
  char* infile[] = {files[0].data(), files[1].data(), files[2].data()};
  const double start_ep[] = {2005, 4, 2, 0, 0, 0};
  const double end_ep[] = {2005, 4, 2, 0, 10, 0};
  char out_path[1024];
  std::snprintf(out_path, sizeof out_path, "%s", out.c_str());
  const int status = postpos(epoch2time(start_ep), epoch2time(end_ep), 0.0, 0.0, &popt, &sopt, &fopt,
                             infile, 3, out_path, "", "");
  EXPECT_EQ(status, 0);

  std::ifstream solution(out);
  ASSERT_TRUE(solution.good());
  int epochs = 0, fixed = 0;
  double x = 0, y = 0, z = 0;
  for (std::string line; std::getline(solution, line);) {
    if (line.empty() || line[0] == '%') continue;
    int week = 0, q = 0;
    double tow = 0;
    if (std::sscanf(line.c_str(), "%d %lf %lf %lf %lf %d", &week, &tow, &x, &y, &z, &q) == 6) {
      ++epochs;
      if (q == 1) ++fixed;
    }
  }
  EXPECT_GE(epochs, 15);
  EXPECT_GE(fixed, 1);
  // The rover is a permanent station: its header position is good to a few metres.
  EXPECT_LT(std::hypot(x - -3976219.5082, y - 3382372.5671, z - 3652512.9849), 10.0);
  std::filesystem::remove_all(out_dir);
}

// RTKLIB once unpacked inputs named like compressed files with a shell command built from the path,
// wrote the copy beside them (over a same-named file of the user) and deleted it afterwards. Our
// build reads every file as it is: a plain RINEX file under such a name in a folder whose name holds
// shell commands is read whole, no command runs, and no file of the folder changes.
TEST(RtklibBuild, ReadsFilesAsTheyAreWithoutAShell) {
  const auto root = scratch_folder("rtklib-no-shell");
  const auto markers = root / "markers";
  std::filesystem::create_directories(markers);
  const auto folder = root / "inj$(touch ../markers/PWNED)`touch ../markers/PWNED`;touch ../markers/PWNED;x";
  std::filesystem::create_directories(folder);
  const auto saved_cwd = std::filesystem::current_path();
  std::filesystem::current_path(folder);  // where a command with relative paths would act

  std::ifstream source(sample("07590920.05o"), std::ios::binary);
  std::stringstream rinex;
  rinex << source.rdbuf();
  const std::string users_own = "the user's own 0759.12o, which must stay\n";
  std::ofstream(folder / "0759.12o") << users_own;
  for (const char* name : {"0759.05o.gz", "0759.05o.Z", "0759.12d", "0759.crx", "0759.tar", "0759.zip"}) {
    SCOPED_TRACE(name);
    const auto path = folder / name;
    std::ofstream(path, std::ios::binary) << rinex.str();
    obs_t obs = {};
    nav_t nav = {};
    sta_t sta = {};
    const gtime_t all = {};
    const int read = readrnxt(path.c_str(), 1, all, all, 0.0, "", &obs, &nav, &sta);
    EXPECT_EQ(read, 1);
    EXPECT_GT(obs.n, 0);
    free(obs.data);
    freenav(&nav, 0xFF);
    std::ifstream kept(path, std::ios::binary);
    std::stringstream after;
    after << kept.rdbuf();
    EXPECT_EQ(after.str(), rinex.str());
  }
  std::ifstream own(folder / "0759.12o");
  std::stringstream own_after;
  own_after << own.rdbuf();
  EXPECT_EQ(own_after.str(), users_own);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 7);
  EXPECT_TRUE(std::filesystem::is_empty(markers));
  std::filesystem::current_path(saved_cwd);
  std::filesystem::remove_all(root);
}

}  // namespace
