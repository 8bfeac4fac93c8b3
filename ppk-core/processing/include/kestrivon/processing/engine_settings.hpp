#pragma once
// Settings of the engine's filter that our own reading of its solutions also relies on: the driver
// hands them to the engine, and the combination of the two directions reads its output by them.
#include <cstddef>

namespace kestrivon::processing {

// The engine holds its ambiguities after this many fixes in a row (`arminfix`): a jump of a fix held
// that long is a slip the engine missed, while a jump of a float or of a fix only just found is the
// filter settling (at the start of a run it can be a metre).
inline constexpr std::size_t kEstablishedFix = 10;

// The engine carries base observations across a gap in the base file for up to this many seconds
// (`maxage`).
inline constexpr double kLongestDifferentialAge = 30.0;

// The engine's own default satellite clock stability (s/s), which the run sets to zero (`sclkstab`:
// the engine then does not weigh stale base data at all); our combination counts stale base data's
// error at this rate, times the speed of light 1.5 mm per second of age, per axis.
inline constexpr double kStaleBaseClockStability = 5e-12;

// Slip tests our engine build adds to the geometry-free one, which misses slips that leave L1 − L2
// nearly unchanged ((9, 7) cycles moves it by 3 mm) and every slip of L1-only data:
// - the Melbourne–Wübbena widelane, free of geometry and ionosphere, keeps its mean across a gap in the
//   rover data: a jump of more than this many widelane cycles at the zenith (the code noise in it grows
//   towards the horizon as 0.5 + 0.5 / sin(elevation)) is a slip. A (9, 7) slip moves it by 2 cycles;
//   its noise at the zenith is about a third of a cycle for a drone receiver.
inline constexpr double kWidelaneSlipThreshold = 1.0;
//   The widelane mean spans gaps of up to this many seconds (the engine's MWMAXGAP): across a shorter
//   gap in the rover's data a slip is seen.
inline constexpr double kWidelaneMeanSpan = 60.0;
// - the single-differenced phase advance against the integrated Doppler, after a fit of a velocity error
//   and a clock term common to the satellites: a departure of more than this many cycles is a slip (a
//   one-cycle slip of L1 data included); the threshold grows with the step for the drone's jerk, so a
//   long gap is not tested.
inline constexpr double kDopplerSlipThreshold = 0.5;

// The fewest satellites in the set of fixed ambiguities: four satellites fit any integers (three double
// differences for three coordinates, ratio 999.9), so a fix needs at least one spare satellite to be
// checked at all. With L1 alone one spare is not enough: on a simulated GPS flight under a 30° mask
// (five satellites, 8 km) the backward run fixed 1.2 m off with a σ of 3 cm and a ratio above 3; with
// two frequencies the second one checks each satellite as well.
inline constexpr int kFewestFixSatellites = 5;
inline constexpr int kFewestL1FixSatellites = 6;

}  // namespace kestrivon::processing
