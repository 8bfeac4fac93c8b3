#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>
#include <vector>

#include "ephemerides.hpp"
#include "rinex_text.hpp"

namespace kestrivon::simflight {
namespace {

constexpr double kEphemerisStep = 7200.0;  // GPS issues on the even hours; GLONASS's quarter hours fit too
// Planes of the made-up constellations: the GPS planes turned about the Earth's axis, so that the
// new satellites fly between the GPS ones. A rotation of the node keeps consecutive ephemerides of
// one satellite as consistent as the originals were.
constexpr double kGalileoNodeShift = 25.0 * D2R;
constexpr double kBeidouNodeShift = -25.0 * D2R;
constexpr int kBeidouPrnOffset = 10;  // C11 onwards: medium orbits, never the geostationary numbers
constexpr int kGalileoSisaIndex = 107;  // 3.12 m
constexpr int kGalileoInavSources = 517;  // I/NAV E1-B and E5b, clock for E5b/E1

void shift_eph(eph_t& eph, double seconds) {
  eph.toe = timeadd(eph.toe, seconds);
  eph.toc = timeadd(eph.toc, seconds);
  eph.ttr = timeadd(eph.ttr, seconds);
  eph.toes = time2gpst(eph.toe, &eph.week);
}

eph_t galileo_from_gps(const eph_t& gps, int prn) {
  eph_t eph = gps;
  eph.sat = satno(SYS_GAL, prn);
  eph.OMG0 += kGalileoNodeShift;
  eph.svh = 0;
  eph.sva = kGalileoSisaIndex;
  eph.code = kGalileoInavSources;
  eph.flag = 0;
  eph.tgd[1] = gps.tgd[0];  // BGD E5b/E1
  eph.tgd[0] = gps.tgd[0];  // BGD E5a/E1
  eph.iode = gps.iode % 1024;
  return eph;
}

eph_t beidou_from_gps(const eph_t& gps, int prn) {
  eph_t eph = gps;
  eph.sat = satno(SYS_CMP, prn);
  eph.OMG0 += kBeidouNodeShift;
  eph.svh = 0;
  eph.flag = 0;
  eph.code = 0;
  eph.tgd[0] = gps.tgd[0];          // TGD1 B1/B3
  eph.tgd[1] = gps.tgd[0] * 0.6;    // TGD2 B2/B3
  eph.iode = gps.iode % 256;        // AODE
  eph.iodc = gps.iodc % 256;        // AODC
  eph.toes = time2bdt(gpst2bdt(eph.toe), &eph.week);  // BeiDou keeps its ephemerides in BDT
  return eph;
}

}  // namespace

Navigation::Navigation() : nav_(std::make_unique<nav_t>()) { *nav_ = nav_t{}; }
Navigation::~Navigation() { freenav(nav_.get(), 0xFF); }

gtime_t sample_day() {
  const double ep[6] = {2012, 10, 31, 0, 0, 0};
  return epoch2time(ep);
}

char system_letter(int sys) {
  switch (sys) {
    case SYS_GPS: return 'G';
    case SYS_GLO: return 'R';
    case SYS_GAL: return 'E';
    case SYS_CMP: return 'C';
    default: return 0;
  }
}

std::expected<std::unique_ptr<Navigation>, std::string> read_sample_ephemerides(const std::filesystem::path& samples) {
  auto nav = std::make_unique<Navigation>();
  for (const char* name : {"tle/brdc3050.12n", "tle/brdc3050.12g"}) {
    const std::filesystem::path file = samples / name;
    obs_t obs{};
    sta_t sta{};
    if (!std::filesystem::exists(file) || readrnx(file.c_str(), 0, "", &obs, &nav->get(), &sta) <= 0) {
      freeobs(&obs);
      return std::unexpected("cannot read the sample ephemerides " + file.string());
    }
    freeobs(&obs);
  }
  uniqnav(&nav->get());
  return nav;
}

std::string navigation_file_text(const Navigation& sample, gtime_t day, const std::string& systems) {
  const nav_t& src = sample.get();
  const double shift = std::round(timediff(day, sample_day()) / kEphemerisStep) * kEphemerisStep;
  auto wanted = [&](char letter) { return systems.find(letter) != std::string::npos; };

  std::vector<eph_t> ephs;
  std::vector<geph_t> gephs;
  for (int i = 0; i < src.n; ++i) {
    eph_t gps = src.eph[i];
    int prn = 0;
    if (satsys(gps.sat, &prn) != SYS_GPS) continue;
    shift_eph(gps, shift);
    if (wanted('G')) ephs.push_back(gps);
    if (gps.svh != 0) continue;
    if (wanted('E') && prn <= MAXPRNGAL) ephs.push_back(galileo_from_gps(gps, prn));
    if (wanted('C')) ephs.push_back(beidou_from_gps(gps, prn + kBeidouPrnOffset));
  }
  std::sort(ephs.begin(), ephs.end(), [](const eph_t& a, const eph_t& b) {
    return std::tuple(a.sat, a.toe.time) < std::tuple(b.sat, b.toe.time);
  });
  if (wanted('R')) {
    // GLONASS keeps its ephemeris times on the quarter hours of UTC: move by the leap seconds too.
    auto leap_seconds = [](gtime_t t) { return -timediff(gpst2utc(t), t); };
    const double glonass_shift = shift + leap_seconds(day) - leap_seconds(sample_day());
    for (int i = 0; i < src.ng; ++i) {
      geph_t geph = src.geph[i];
      geph.toe = timeadd(geph.toe, glonass_shift);
      geph.tof = timeadd(geph.tof, glonass_shift);
      gephs.push_back(geph);
    }
  }

  rnxopt_t opt{};
  opt.rnxver = 304;
  opt.navsys = (wanted('G') ? SYS_GPS : 0) | (wanted('R') ? SYS_GLO : 0) | (wanted('E') ? SYS_GAL : 0) |
               (wanted('C') ? SYS_CMP : 0);
  opt.outiono = 1;
  opt.outleaps = 1;
  std::snprintf(opt.prog, sizeof opt.prog, "%s", kProgramName);
  std::snprintf(opt.runby, sizeof opt.runby, "%s", kRunBy);

  nav_t header{};
  for (int i = 0; i < 8; ++i) header.ion_gps[i] = src.ion_gps[i];
  header.utc_gps[4] = -timediff(gpst2utc(day), day);  // leap seconds on the flight's day

  return rinex_text([&](FILE* fp) {
    outrnxnavh(fp, &opt, &header);
    for (const eph_t& eph : ephs) outrnxnavb(fp, &opt, &eph);
    for (const geph_t& geph : gephs) outrnxgnavb(fp, &opt, &geph);
  }, day);
}

std::expected<std::unique_ptr<Navigation>, std::string> read_navigation_file(const std::filesystem::path& file) {
  auto nav = std::make_unique<Navigation>();
  obs_t obs{};
  sta_t sta{};
  const int read = readrnx(file.c_str(), 0, "", &obs, &nav->get(), &sta);
  freeobs(&obs);
  if (read <= 0) return std::unexpected("cannot read back " + file.string());
  uniqnav(&nav->get());
  return nav;
}

}  // namespace kestrivon::simflight
