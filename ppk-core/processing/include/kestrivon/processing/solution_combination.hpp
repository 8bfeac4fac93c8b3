#pragma once
// Forward and backward runs of the RTK filter combined into one trajectory, and a single-direction
// run made fit to report. Each direction's ECEF covariance is made symmetric and its eigenvalues are
// floored at (1 mm)² first: the engine updates its covariance without the Joseph form, so after a fix
// its position variances carry errors as large as themselves and can even be negative.
// Pure functions on epochs; the RTKLIB driver does the runs and the files.
#include <kestrivon/processing/ecef_solution.hpp>
#include <kestrivon/processing/engine_settings.hpp>
#include <kestrivon/processing/matrix3.hpp>

#include <cstddef>
#include <span>
#include <vector>

namespace kestrivon::processing {

// The smallest eigenvalue a direction's position covariance keeps: (1 mm)², well above the engine's
// float-precision noise (a floor near that noise lets the weighted mean run away by decimetres).
inline constexpr double kPositionVarianceFloor = 1e-6;

// The smallest variance on each axis that a float solution of this engine can honestly claim when a
// fix of the other direction is judged against it, or when it stands alone: (0.5 m)². Under
// fix-and-hold its float epochs after a lost fix inherit the held ambiguities' millimetre covariance
// while their positions are decimetres to more than a metre off (1.35 m on a simulated 15 km flight
// with slips), so at their own σ they would call every right fix wrong.
inline constexpr double kFloatVarianceFloor = 0.25;

// A direction's track jumps where one step departs from the steps around it by more than this (m). The
// drone's own motion changes a 5 Hz step by centimetres; an unnoticed cycle slip moves a held solution
// by decimetres to metres at once, in both directions alike.
inline constexpr double kJumpThreshold = 0.1;

// A step of a direction's epochs is a gap when it is longer than this many times the longest of the
// steps beside it (not the flight's median step, so that a change of the rover's rate is none).
inline constexpr double kGapFactor = 2.0;

inline constexpr double kSpeedOfLight = 299792458.0;

// A fix of a direction alone stays Fix on base data up to this old (s): the stale data's error
// (stale_base_covariance) stays within 2.3 cm per axis. Older, the engine's fix drifts by centimetres
// (5.2 cm on a simulated 3 km flight under a 30 s base with a 60 s hole): Float, at its own σ and the
// stale term.
inline constexpr double kOldestBaseOfALoneFix = 15.0;

// Two epochs of the two directions are the same epoch within this time (the engine's own tolerance).
inline constexpr double kEpochTimeTolerance = 0.025;

// (A + Aᵀ) / 2 with every eigenvalue raised to at least `floor`.
Matrix3 floored_covariance(const Matrix3& covariance, double floor = kPositionVarianceFloor);

// The engine's agreement test of two solutions of one epoch: on every ECEF axis
// dr² ≤ 16 (q_a + q_b), the difference within four standard deviations of the summed variances.
bool directions_agree(const EcefEpoch& a, const EcefEpoch& b);

// The base's own spacing: the ages of differential data run evenly from 0 up to the spacing less one
// step of the trajectory, so twice their median plus that step. One step without base ages; 0 without
// epochs.
double base_spacing(std::span<const EcefEpoch> epochs);

// The oldest base data an epoch may be computed from: twice the base's own spacing plus the time
// resolution. The engine carries base observations across a gap in the base file for up to 30 s (the
// last ones going on, or the next ones with a negative age), and those epochs drift by centimetres
// while keeping their fix: a gap of two base epochs or more is a hole in the trajectory, like a gap in
// the rover file. 0 without epochs.
double longest_base_age(std::span<const EcefEpoch> epochs);

// The covariance of base data `age` seconds old: c · kStaleBaseClockStability · |age| per axis.
Matrix3 stale_base_covariance(double age);

// What the engine's slip tests see: across a gap in a direction's epochs no longer than
// `checked_gap` seconds a slip is found by the engine (the widelane test of two-frequency data); a
// longer gap, or any gap of single-frequency data (checked_gap 0), is crossed untested.
struct SlipChecks {
  double checked_gap = 0.0;
};

// Where a direction's track jumps, in time order: jumped[k] when the step into epoch k differs from
// the mean of the steps around it by more than kJumpThreshold while those two steps agree with each
// other (a new velocity after a take-off or a turn changes the steps for good, a position jump for one
// step only). Velocities, so that a missing epoch is no jump. Next to a gap (kGapFactor) nothing is
// told: no jump there.
std::vector<bool> track_jumps(std::span<const EcefEpoch> epochs);

// What a direction's own history says at an epoch, counted in its own processing order (the forward
// run in time order, the backward run from the end) since it last agreed with the other direction:
struct History {
  bool suspect = false;   // an established fix (kEstablishedFix fixes in a row) has jumped
  bool untested = false;  // it crossed a gap the engine's slip tests do not see across
  bool held = false;      // not Fix here, but continuing an established fix without a jump or such a gap
  bool trusted() const { return !suspect && !untested; }
};

// The histories of one direction's epochs (time order); `agreeing[k]` whether epoch k agrees with the
// other direction (never for a direction alone).
std::vector<History> direction_histories(std::span<const EcefEpoch> epochs, bool backward,
                                         const std::vector<bool>& agreeing, SlipChecks checks);

// The epochs of one direction fit to report, in their own order: those computed from base data older
// than longest_base_age left out, covariances floored.
std::vector<EcefEpoch> with_floored_covariances(std::vector<EcefEpoch> epochs);

// The rules for one epoch of both directions, tried in this order; the first that speaks decides.
// - agreeing (directions_agree): equal qualities give the covariance-weighted mean
//   x = x_f + Q Q_b⁻¹ (x_b − x_f), Q = (Q_f⁻¹ + Q_b⁻¹)⁻¹, at the mean of the two times, with the forward
//   satellite count, age and ratio, reported with 2Q (both directions read the same observations:
//   covariance intersection with equal weights, sound whatever their correlation); different
//   qualities the better direction as it stands.
// - a trusted fix against an untrusted direction: each direction is right until it crosses what threw
//   the other off (a slip the engine missed moves both tracks at the same epoch, the forward one wrong
//   after it, the backward one wrong before it); a fix whose direction is neither suspect nor untested
//   is kept when the other direction is.
// - a trusted fix within reach of the other's trusted non-fix: kept when it lies within four σ of it,
//   the other's variances raised to kFloatVarianceFloor unless it is held.
// - otherwise Float: two suspect or untested directions that disagree, two trusted fixes apart, or a
//   fix out of reach of the float. The weighted mean (equal qualities) or the better direction, with
//   the disagreement added to its covariance: Q + ¼·dr·drᵀ, dr = x_f − x_b, so that its σ along dr is
//   at least half the distance between the directions.
enum class MatchedRule { Agreeing, TrustedFixAgainstUntrusted, TrustedFixWithinTheFloat, Disagreeing };
struct MatchedEpoch {
  EcefEpoch reported;
  MatchedRule rule;
};
MatchedEpoch combine_epoch(const EcefEpoch& forward, const EcefEpoch& backward, History forward_history,
                           History backward_history);

// One epoch of a direction alone (the other has none at its time, or the request asked for one
// direction): stale base data's error (stale_base_covariance) added to its covariance; a fix of an
// untrusted direction is Float, and so is a fix on base data older than `oldest_base` seconds;
// anything not Fix that is not held (by a trusted direction, or as such a fix) has its variances raised
// to kFloatVarianceFloor: a float is good to 0.5 m per axis at best unless it continues a fix held
// without a jump.
EcefEpoch lone_epoch(EcefEpoch epoch, History history, double oldest_base);

// Forward and backward epochs (any order) matched by time, in ascending time, every covariance
// floored first: matched epochs by combine_epoch, an epoch of one direction alone by lone_epoch with
// kOldestBaseOfALoneFix (inside the flight one direction is alone where the other had no base data
// young enough: a gap in the base file).
std::vector<EcefEpoch> combine_directions(std::span<const EcefEpoch> forward, std::span<const EcefEpoch> backward,
                                          SlipChecks checks);

// A single-direction request: every epoch is a lone one (with_floored_covariances, then lone_epoch on
// base data of any age the run uses: its ages are the base's ordinary ones).
std::vector<EcefEpoch> single_direction(std::vector<EcefEpoch> epochs, bool backward, SlipChecks checks);

}  // namespace kestrivon::processing
