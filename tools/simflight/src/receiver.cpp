/*
 * Builds each epoch's simulated observations for one receiver. `observe` first computes what all
 * satellites of the epoch share (clock error, true reception time, geodetic position, zenith
 * tropospheric delays) into an `Epoch`, refreshing a coarse candidate list from `Sky` at least
 * every 30 s. It then calls `observe_satellite` for each candidate, which solves the signal travel
 * time, applies the elevation mask and antenna tilt, and forms code, phase, Doppler and signal
 * strength. Per-satellite `Track` state, indexed by satellite number minus one, carries lock
 * status, ambiguities and pending slips between epochs, and `slip` writes into it so a slip
 * appears at the next observed epoch.
 */
#include <algorithm>
#include <cmath>

#include "receiver.hpp"

namespace kestrivon::simflight {
namespace {

// Candidates are recomputed once 30 s separate `t` from the last check, in either direction, since
// `fabs` is taken.
constexpr double kCandidateRefresh = 30.0;     // seconds between coarse visibility checks
// The margin lets satellites that rise between two refreshes already be candidates; the exact mask
// is applied every epoch in `observe_satellite`.
constexpr double kCandidateMargin = 3.0 * D2R;  // satellites this far below the mask are watched
constexpr double kDopplerNoise = 0.03;          // Hz at the zenith
// Each new arc draws its ambiguities uniformly from [-200000, 200000] cycles.
constexpr long long kAmbiguityRange = 200000;   // cycles

// Delay of the code on frequency `f` against the broadcast clock, which refers to the
// ionosphere-free combination (GPS, Galileo) or to B3 (BeiDou): metres.
double code_group_delay(int sys, const eph_t& eph, int f) {
  // GPS and Galileo scale the single broadcast delay by the squared frequency ratio on the second
  // signal; BeiDou takes a separate broadcast delay per frequency index (0 or 1); other systems,
  // such as GLONASS, get none.
  switch (sys) {
    case SYS_GPS: return CLIGHT * eph.tgd[0] * (f == 0 ? 1.0 : (FREQ1 / FREQ2) * (FREQ1 / FREQ2));
    case SYS_GAL: return CLIGHT * eph.tgd[1] * (f == 0 ? 1.0 : (FREQ1 / FREQ7) * (FREQ1 / FREQ7));
    case SYS_CMP: return CLIGHT * eph.tgd[f];
    default: return 0.0;
  }
}

double dot(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

}  // namespace

// Filled once per call to `observe` and read by every satellite of that epoch.
struct Receiver::Epoch {
  gtime_t t{};       // receiver time
  // Because receiver time equals true time plus clock error, `observe` sets this to `t - dtr`.
  gtime_t t_true{};  // GPS time of reception
  double dtr = 0.0, ddtr = 0.0;
  const Antenna* antenna = nullptr;
  double geodetic[3]{};
  double zhd = 0.0, zwd = 0.0;  // zenith delays: hydrostatic, wet
};

Receiver::Receiver(Sky& sky, int rcv, RandomStream random, Atmosphere atmosphere, Noise noise, gtime_t clock_epoch)
    : sky_(sky), rcv_(rcv), random_(random), atmosphere_(atmosphere), noise_(noise), clock_epoch_(clock_epoch) {
  candidate_.assign(sky_.satellites().size(), false);
  // Bias (within ±0.5 µs) and drift (within ±2e-9 s/s) are drawn once, in this order, from the
  // receiver's own stream.
  clock_bias_ = random_.uniform(-5e-7, 5e-7);
  clock_drift_ = random_.uniform(-2e-9, 2e-9);
}

double Receiver::clock_error(gtime_t t) const { return clock_bias_ + clock_drift_ * timediff(t, clock_epoch_); }

// Evaluates each satellite at `t` without light-time correction; a satellite is a candidate when
// its state is valid and healthy, its range is positive and it stands above the mask minus the
// margin.
void Receiver::refresh_candidates(gtime_t t, const Ecef& position) {
  double geodetic[3];
  ecef2pos(position.data(), geodetic);
  for (std::size_t i = 0; i < candidate_.size(); ++i) {
    double rs[6], dts[2], e[3], azel[2];
    candidate_[i] = sky_.state(i, t, t, rs, dts) && geodist(rs, position.data(), e) > 0.0 &&
                    satazel(geodetic, e, azel) > kElevationMask - kCandidateMargin;
  }
  candidates_time_ = t;
  have_candidates_ = true;
}

std::vector<obsd_t> Receiver::observe(gtime_t t, const Antenna& antenna) {
  Epoch epoch;
  epoch.t = t;
  epoch.dtr = clock_error(t);
  epoch.ddtr = clock_drift_;
  epoch.t_true = timeadd(t, -epoch.dtr);
  epoch.antenna = &antenna;
  ecef2pos(antenna.position.data(), epoch.geodetic);
  // An elevation of π/2 yields the zenith delays: the model with humidity 0 gives the hydrostatic
  // part, and the wet part is what the humid model adds on top.
  const double zenith[2] = {0.0, M_PI / 2.0};
  epoch.zhd = tropmodel(t, epoch.geodetic, zenith, 0.0);
  epoch.zwd = tropmodel(t, epoch.geodetic, zenith, atmosphere_.humidity) - epoch.zhd;

  // The first call always refreshes, because `have_candidates_` starts false.
  if (!have_candidates_ || std::fabs(timediff(t, candidates_time_)) >= kCandidateRefresh) {
    refresh_candidates(t, antenna.position);
  }
  std::vector<obsd_t> observations;
  for (std::size_t i = 0; i < candidate_.size(); ++i) {
    if (!candidate_[i]) {
      // Dropping lock here makes a satellite that comes back start a new arc with fresh
      // ambiguities and a slip flag.
      tracks_[sky_.satellites()[i].sat - 1].tracking = false;
      continue;
    }
    // The output keeps `Sky`'s order, which is sorted by satellite number.
    if (auto obs = observe_satellite(i, epoch)) observations.push_back(*obs);
  }
  return observations;
}

std::optional<obsd_t> Receiver::observe_satellite(std::size_t index, const Epoch& epoch) {
  const Sky::Satellite& satellite = sky_.satellites()[index];
  Track& track = tracks_[satellite.sat - 1];
  const double* rr = epoch.antenna->position.data();
  const double* vr = epoch.antenna->velocity.data();

  // Signal travel time: the satellite's position at transmission, by RTKLIB's broadcast model,
  // carried the last microseconds along its velocity.
  double tau0 = track.tau > 0.0 ? track.tau : 0.075;
  double tau = tau0, rho = 0.0, rs[6], dts[2], sat_position[3], e[3];
  // The ephemeris is evaluated at most three times, at `t_true - tau0`; in between, four
  // fixed-point steps move that position along the satellite velocity by `tau0 - tau`. For
  // example, with tau0 = 0.075 s and a true tau of 0.070 s, the satellite is moved by 0.005 s of
  // velocity. The loop stops once tau changes by less than 1 µs.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!sky_.state(index, timeadd(epoch.t_true, -tau0), epoch.t, rs, dts)) {
      track.tracking = false;
      return std::nullopt;
    }
    for (int k = 0; k < 4; ++k) {
      for (int j = 0; j < 3; ++j) sat_position[j] = rs[j] + rs[3 + j] * (tau0 - tau);
      rho = geodist(sat_position, rr, e);
      tau = rho / CLIGHT;
    }
    if (std::fabs(tau - tau0) < 1e-6) break;
    tau0 = tau;
  }
  // Geometry and the satellite clock are recomputed with the final tau, so range, line of sight
  // and clock refer to one consistent transmission time.
  for (int j = 0; j < 3; ++j) sat_position[j] = rs[j] + rs[3 + j] * (tau0 - tau);
  rho = geodist(sat_position, rr, e);
  const double sat_clock = dts[0] + dts[1] * (tau0 - tau);

  double azel[2];
  const double elevation = satazel(epoch.geodetic, e, azel);
  // `geodist` signals failure with a non-positive range, so such a satellite is treated like one
  // below the mask.
  bool visible = rho > 0.0 && elevation >= kElevationMask;
  if (visible && epoch.antenna->axis) {
    // The dot product of the line of sight with the antenna axis is the sine of the elevation
    // above the tilted antenna's horizon; the clamp keeps rounding error out of `asin`'s domain.
    visible = std::asin(std::clamp(dot(e, epoch.antenna->axis->data()), -1.0, 1.0)) >= kAntennaHorizon;
  }
  if (!visible) {
    track.tracking = false;
    return std::nullopt;
  }

  std::uint8_t lli = 0;
  // The first arc of a satellite carries no slip flag, while every later arc does. Accumulated
  // slip offsets are cleared because fresh ambiguities replace them.
  if (!track.tracking) {  // a new arc: new integer ambiguities
    track.tracking = true;
    if (track.tracked_before) lli |= LLI_SLIP;
    track.tracked_before = true;
    track.slip = {0, 0};
    for (auto& n : track.ambiguity) n = random_.integer(-kAmbiguityRange, kAmbiguityRange);
  }
  // Set by `slip`; it is consumed at the first epoch that observes the satellite.
  if (track.slip_flag) {
    lli |= LLI_SLIP;
    track.slip_flag = false;
  }
  track.tau = tau;
  track.elevation = elevation;

  const double* vs = rs + 3;
  // Line-of-sight relative velocity, plus the rate of change of the Earth-rotation (Sagnac)
  // correction that `geodist` includes in the range.
  const double range_rate = (vs[0] - vr[0]) * e[0] + (vs[1] - vr[1]) * e[1] + (vs[2] - vr[2]) * e[2] +
                            OMGE / CLIGHT * (vs[0] * rr[1] + sat_position[0] * vr[1] - vs[1] * rr[0] - sat_position[1] * vr[0]);
  const double iono_l1 = ionmodel(epoch.t, sky_.klobuchar(), epoch.geodetic, azel);
  double wet_mapping = 0.0;
  const double hydrostatic_mapping = tropmapf(epoch.t, epoch.geodetic, azel, &wet_mapping);
  const double troposphere = hydrostatic_mapping * epoch.zhd + wet_mapping * epoch.zwd;
  const double common = rho + CLIGHT * (epoch.dtr - sat_clock) + troposphere;
  const double sin_el = std::sin(elevation);
  // Noise grows toward the horizon: the weight is 1 at the zenith, 1.5 at 30° and about 6.24 at
  // the 5° mask.
  const double weight = 0.5 + 0.5 / sin_el;
  const int sys = satsys(satellite.sat, nullptr);
  // Group delays come from the satellite's first ephemeris record.
  const eph_t* eph = satellite.eph.empty() ? nullptr : &satellite.eph.front();  // as RTKLIB reads group delays

  obsd_t obs{};
  obs.time = epoch.t;
  obs.sat = static_cast<std::uint8_t>(satellite.sat);
  obs.rcv = static_cast<std::uint8_t>(rcv_);
  for (int f = 0; f < 2; ++f) {
    const double freq = satellite.frequency[f];
    const double lambda = CLIGHT / freq;
    // The ionosphere scales with (FREQ1/f)²; it delays the code (+) and advances the phase (−).
    const double iono = iono_l1 * (FREQ1 / freq) * (FREQ1 / freq);
    const double group_delay = eph ? code_group_delay(sys, *eph, f) : 0.0;
    obs.code[f] = satellite.code[f];
    obs.P[f] = common + iono + group_delay + noise_.code * weight * random_.normal();
    // The phase in cycles is the geometric part, minus the ionosphere, plus noise, divided by the
    // wavelength, plus the integer ambiguity and all slips so far.
    obs.L[f] = (common - iono + noise_.phase * weight * random_.normal()) / lambda +
               static_cast<double>(track.ambiguity[f] + track.slip[f]);
    // The Doppler in Hz is the negated range rate, including receiver drift minus satellite clock
    // drift, over the wavelength.
    obs.D[f] = static_cast<float>(-(range_rate + CLIGHT * (epoch.ddtr - dts[1])) / lambda +
                                  kDopplerNoise * weight * random_.normal());
    // Signal strength is 30 + 18·sin(el), 3 lower on the second frequency, clamped to [20, 55]; at
    // the zenith the first frequency centres on 48. It is stored in whole `SNR_UNIT` steps.
    const double snr = std::clamp(30.0 + 18.0 * sin_el - 3.0 * f + 0.7 * random_.normal(), 20.0, 55.0);
    obs.SNR[f] = static_cast<std::uint16_t>(std::lround(snr / SNR_UNIT));
    obs.LLI[f] = lli;
  }
  return obs;
}

// A single letter chooses, by the elevation recorded at its last epoch, the highest satellite of
// that system that is still tracked; anything longer is parsed as an id. Slips add to earlier
// ones, the flag is overwritten, and an untracked or unknown satellite leaves everything
// unchanged.
int Receiver::slip(const std::string& satellite, const std::array<int, 2>& cycles, bool flagged) {
  int sat = 0;
  if (satellite.size() == 1) {
    double highest = -1.0;
    for (const Sky::Satellite& s : sky_.satellites()) {
      const Track& track = tracks_[s.sat - 1];
      if (track.tracking && system_letter(satsys(s.sat, nullptr)) == satellite[0] && track.elevation > highest) {
        highest = track.elevation;
        sat = s.sat;
      }
    }
  } else {
    sat = satid2no(satellite.c_str());
  }
  if (sat <= 0 || !tracks_[sat - 1].tracking) return 0;
  Track& track = tracks_[sat - 1];
  track.slip[0] += cycles[0];
  track.slip[1] += cycles[1];
  track.slip_flag = flagged;
  return sat;
}

}  // namespace kestrivon::simflight
