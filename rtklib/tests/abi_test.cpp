// Guards the assumption that the header we compile against describes the library we link: the
// satellite numbering and the option records both move with the compile definitions the library
// was built with. A mismatch shows here first instead of as silently wrong positions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <cstdio>

// RTKLIB's header defines macros such as `lock`; it comes after the standard headers.
#include <rtklib.h>

namespace {

struct SatelliteCase {
  int system;
  int first_prn;
  int last_prn;
  int first_number;  // satellite number of first_prn as the header's constants lay them out
};

TEST(RtklibAbi, SatelliteNumbersRoundTripInEveryConstellation) {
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
TEST(RtklibAbi, PostposRunsOnSampleStations) {
  const auto rover = sample("07590920.05o");
  const auto base = sample("30400920.05o");
  const auto nav = sample("07590920.05n");
  ASSERT_TRUE(std::filesystem::exists(rover)) << rover;

  const auto out_dir = std::filesystem::temp_directory_path() / ("rtklib-abi-" + std::to_string(::getpid()));
  std::filesystem::create_directories(out_dir);
  const std::string out = (out_dir / "abi.pos").string();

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

}  // namespace
