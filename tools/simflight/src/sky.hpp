#pragma once
// The satellites of one navigation record as receivers see them: positions and clocks by RTKLIB's
// broadcast model. Receivers that observe the same epochs share one Sky, which remembers each
// satellite's last state, so that a second receiver microseconds later costs no new evaluation.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ephemerides.hpp"

#include <rtklib.h>

namespace kestrivon::simflight {

class Sky {
 public:
  struct Satellite {
    int sat = 0;
    std::array<std::uint8_t, 2> code{};     // the two signals a receiver tracks
    std::array<double, 2> frequency{};      // their carrier frequencies (Hz)
    std::vector<eph_t> eph;                 // this satellite's ephemerides only: RTKLIB's selection
    std::vector<geph_t> geph;               // among them is the same as among all
  };

  // The satellites of `nav` in the constellations `systems` ("GREC").
  Sky(const Navigation& nav, const std::string& systems);

  const std::vector<Satellite>& satellites() const { return satellites_; }
  const double* klobuchar() const { return klobuchar_.data(); }

  // Position and velocity (rs[6], ECEF) and clock bias and drift (dts[2]) of satellite `index` at
  // transmission time `t`, from the ephemeris RTKLIB selects for the epoch `teph`. False when there
  // is none or the satellite is unhealthy.
  bool state(std::size_t index, gtime_t t, gtime_t teph, double* rs, double* dts);

 private:
  struct Remembered {
    bool valid = false;
    bool ok = false;
    gtime_t t{}, teph{};
    double rs[6]{}, dts[2]{};
  };
  void view(const Satellite& satellite);

  std::vector<Satellite> satellites_;
  std::vector<Remembered> remembered_;
  std::array<double, 8> klobuchar_{};
  std::unique_ptr<nav_t> scratch_;  // a nav_t viewing one satellite's ephemerides
};

}  // namespace kestrivon::simflight
