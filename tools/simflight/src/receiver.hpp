#pragma once
// One GNSS receiver: tracks the satellites of the simulated constellations and makes its code,
// carrier-phase, Doppler and signal-strength observations from the true geometry.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "random.hpp"
#include "sky.hpp"

#include <rtklib.h>

namespace kestrivon::simflight {

using Ecef = std::array<double, 3>;

struct Antenna {
  Ecef position{};  // antenna reference point at the true time of reception
  Ecef velocity{};
  // Unit vector along the antenna's axis when it is tilted (a banked drone): satellites lower than
  // kAntennaHorizon above the antenna's own horizon are lost.
  std::optional<Ecef> axis;
};

struct Atmosphere {
  double humidity = 0.5;
};

struct Noise {
  double code = 0.3;     // metres at the zenith
  double phase = 0.002;  // metres at the zenith
};

class Receiver {
 public:
  // `rcv`: 1 rover, 2 base (RTKLIB's numbering). `systems`: letters of the tracked constellations.
  // Tracks the satellites of `sky`; the clock error grows linearly from `clock_epoch`.
  Receiver(Sky& sky, int rcv, RandomStream random, Atmosphere atmosphere, Noise noise, gtime_t clock_epoch);

  // Receiver clock error at receiver time `t` (seconds; receiver time = true time + error).
  double clock_error(gtime_t t) const;

  // The observations of one epoch at receiver time `t`, sorted by satellite.
  std::vector<obsd_t> observe(gtime_t t, const Antenna& antenna);

  // A slip of whole cycles on the two frequencies from the next epoch on; `satellite` is an id
  // ("G05") or a system letter for the highest tracked satellite of that system. Answers the
  // satellite number, or 0 when no such satellite is tracked.
  int slip(const std::string& satellite, const std::array<int, 2>& cycles, bool flagged);

  static constexpr double kElevationMask = 5.0 * D2R;
  static constexpr double kAntennaHorizon = 10.0 * D2R;

 private:
  struct Track {
    bool tracking = false;
    bool tracked_before = false;
    bool slip_flag = false;
    double tau = 0.0;  // last signal travel time
    double elevation = 0.0;
    std::array<long long, 2> ambiguity{};
    std::array<int, 2> slip{};
  };
  struct Epoch;  // what one epoch's satellites share
  void refresh_candidates(gtime_t t, const Ecef& position);
  std::optional<obsd_t> observe_satellite(std::size_t index, const Epoch& epoch);

  Sky& sky_;
  std::array<Track, MAXSAT> tracks_{};
  std::vector<bool> candidate_;  // coarse visibility, refreshed now and then
  gtime_t candidates_time_{};
  bool have_candidates_ = false;
  int rcv_;
  RandomStream random_;
  Atmosphere atmosphere_;
  Noise noise_;
  double clock_bias_ = 0.0, clock_drift_ = 0.0;
  gtime_t clock_epoch_{};
};

}  // namespace kestrivon::simflight
