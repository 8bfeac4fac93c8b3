/*
 * Groups broadcast ephemerides of the observed systems by satellite, gives each satellite two
 * signal codes and their frequencies, and evaluates satellite positions and clocks through
 * RTKLIB's `satpos`. A scratch `nav_t` is pointed at one satellite's records by `view` before each
 * library call. `state` remembers the last result per satellite and extrapolates it along its
 * velocity for requests within 2 ms that share the same ephemeris time, which serves the
 * receiver's repeated light-time evaluations.
 */
#include <algorithm>
#include <cmath>

#include "sky.hpp"

namespace kestrivon::simflight {
namespace {

// A remembered state is carried along its velocity for at most this long: the neglected
// acceleration then moves a satellite by less than a micrometre.
constexpr double kReuseSpan = 2e-3;

// Systems not listed get `CODE_NONE`, which leaves them without a valid frequency, so the
// constructor drops them.
std::array<std::uint8_t, 2> signal_codes(int sys) {
  switch (sys) {
    case SYS_GPS: return {CODE_L1C, CODE_L2W};
    case SYS_GLO: return {CODE_L1C, CODE_L2C};
    case SYS_GAL: return {CODE_L1C, CODE_L7Q};
    case SYS_CMP: return {CODE_L2I, CODE_L7I};
    default: return {CODE_NONE, CODE_NONE};
  }
}

bool same_time(gtime_t a, gtime_t b) { return a.time == b.time && a.sec == b.sec; }

}  // namespace

Sky::Sky(const Navigation& nav, const std::string& systems) : scratch_(std::make_unique<nav_t>()) {
  *scratch_ = nav_t{};
  const nav_t& src = nav.get();
  // The GPS Klobuchar coefficients are kept for the receivers' ionosphere model.
  std::copy(std::begin(src.ion_gps), std::end(src.ion_gps), klobuchar_.begin());
  auto slot = [&](int sat) -> Satellite& {
    auto it = std::find_if(satellites_.begin(), satellites_.end(), [&](const Satellite& s) { return s.sat == sat; });
    if (it != satellites_.end()) return *it;
    Satellite s;
    s.sat = sat;
    s.code = signal_codes(satsys(sat, nullptr));
    satellites_.push_back(s);
    return satellites_.back();
  };
  auto observed = [&](int sat) {
    const char letter = system_letter(satsys(sat, nullptr));
    return letter != 0 && systems.find(letter) != std::string::npos;
  };
  for (int i = 0; i < src.n; ++i) {
    if (observed(src.eph[i].sat)) slot(src.eph[i].sat).eph.push_back(src.eph[i]);
  }
  for (int i = 0; i < src.ng; ++i) {
    if (observed(src.geph[i].sat)) slot(src.geph[i].sat).geph.push_back(src.geph[i]);
  }
  // Sorting by satellite number gives the receivers their output order.
  std::sort(satellites_.begin(), satellites_.end(), [](const Satellite& a, const Satellite& b) { return a.sat < b.sat; });
  for (Satellite& s : satellites_) {
    // `view` runs first so the frequency lookup sees this satellite's own records, which GLONASS
    // channels depend on.
    view(s);
    for (int f = 0; f < 2; ++f) s.frequency[f] = sat2freq(s.sat, s.code[f], scratch_.get());
  }
  // Satellites lacking a positive frequency on either signal are removed; `remembered_` is sized
  // afterwards, so its indices match `satellites_`.
  std::erase_if(satellites_, [](const Satellite& s) { return s.frequency[0] <= 0.0 || s.frequency[1] <= 0.0; });
  remembered_.resize(satellites_.size());
}

void Sky::view(const Satellite& satellite) {
  // The scratch structure points into the satellite's vectors rather than copying them.
  scratch_->eph = const_cast<eph_t*>(satellite.eph.data());
  scratch_->n = scratch_->nmax = static_cast<int>(satellite.eph.size());
  scratch_->geph = const_cast<geph_t*>(satellite.geph.data());
  scratch_->ng = scratch_->ngmax = static_cast<int>(satellite.geph.size());
}

bool Sky::state(std::size_t index, gtime_t t, gtime_t teph, double* rs, double* dts) {
  Remembered& r = remembered_[index];
  // Reuse requires the identical ephemeris time and a request within 2 ms of the remembered time.
  if (r.valid && same_time(r.teph, teph) && std::fabs(timediff(t, r.t)) < kReuseSpan) {
    const double dt = timediff(t, r.t);
    for (int i = 0; i < 3; ++i) {
      rs[i] = r.rs[i] + r.rs[3 + i] * dt;
      rs[3 + i] = r.rs[3 + i];
    }
    dts[0] = r.dts[0] + r.dts[1] * dt;
    dts[1] = r.dts[1];
    return r.ok;
  }
  const Satellite& satellite = satellites_[index];
  view(satellite);
  double var = 0.0;
  int svh = 0;
  // A state counts as valid only if `satpos` succeeds and the health flag is 0; failures are
  // remembered and reused as well.
  r.ok = satpos(t, teph, satellite.sat, EPHOPT_BRDC, scratch_.get(), r.rs, r.dts, &var, &svh) && svh == 0;
  r.valid = true;
  r.t = t;
  r.teph = teph;
  std::copy(r.rs, r.rs + 6, rs);
  std::copy(r.dts, r.dts + 2, dts);
  return r.ok;
}

}  // namespace kestrivon::simflight
