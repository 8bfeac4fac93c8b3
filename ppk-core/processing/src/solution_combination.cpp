#include <kestrivon/processing/solution_combination.hpp>

#include <kestrivon/processing/interpolation.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

namespace kestrivon::processing {

namespace {

// The disagreement of two directions in the covariance: Q + ¼·dr·drᵀ, so that the σ along dr is at
// least half of |dr| (the reported position is at most that far from the middle of the two).
Matrix3 with_disagreement(const Matrix3& covariance, const EcefEpoch& a, const EcefEpoch& b) {
  const double dr[3] = {a.position.x - b.position.x, a.position.y - b.position.y, a.position.z - b.position.z};
  Matrix3 result = covariance;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) element(result, i, j) += 0.25 * dr[i] * dr[j];
  }
  return result;
}

// The covariance-weighted mean of the two directions, at the mean of their times, with the forward
// satellite count, age and ratio.
EcefEpoch weighted_mean(const EcefEpoch& forward, const EcefEpoch& backward) {
  constexpr double kSecondsOfWeek = 604800.0;
  EcefEpoch combined = forward;
  const double apart = seconds_between(forward, backward);
  combined.tow -= apart / 2.0;
  if (combined.tow < 0.0) {
    combined.tow += kSecondsOfWeek;
    --combined.week;
  } else if (combined.tow >= kSecondsOfWeek) {
    combined.tow -= kSecondsOfWeek;
    ++combined.week;
  }
  const Matrix3 backward_information = spd_inverse(backward.covariance);
  Matrix3 information = spd_inverse(forward.covariance);
  for (std::size_t i = 0; i < information.size(); ++i) information[i] += backward_information[i];
  const Matrix3 independent = spd_inverse(information);
  // x = Q (Q_f⁻¹ x_f + Q_b⁻¹ x_b), written as a correction of x_f so that the ECEF magnitudes cancel.
  const std::array<double, 3> difference = {backward.position.x - forward.position.x,
                                            backward.position.y - forward.position.y,
                                            backward.position.z - forward.position.z};
  const auto shift = times(product(independent, backward_information), difference);
  combined.position = {forward.position.x + shift[0], forward.position.y + shift[1], forward.position.z + shift[2]};
  // Both directions read the same observations with the same unmodelled errors, so they are not two
  // independent measurements: the covariance is that of covariance intersection with equal weights,
  // (½ Q_f⁻¹ + ½ Q_b⁻¹)⁻¹ = 2 Q, which holds whatever their correlation (Q alone would shrink the σ of
  // two copies of one error by √2).
  for (std::size_t i = 0; i < independent.size(); ++i) combined.covariance[i] = 2.0 * independent[i];
  return combined;
}

// One epoch of both directions and what each one's history says there.
struct Pair {
  const EcefEpoch& forward;
  const EcefEpoch& backward;
  History forward_history;
  History backward_history;
};

// The better of the two, or the mean of equals.
EcefEpoch better_or_mean(const Pair& pair) {
  if (pair.forward.status == pair.backward.status) return weighted_mean(pair.forward, pair.backward);
  return pair.forward.status < pair.backward.status ? pair.forward : pair.backward;
}

// The fix of a trusted direction and the other direction, when there is one such fix.
struct FixAndOther {
  const EcefEpoch& fixed;
  const EcefEpoch& other;
  History other_history;
};
std::optional<FixAndOther> trusted_fix(const Pair& pair) {
  const bool forward = pair.forward.status == kFixStatus && pair.forward_history.trusted();
  const bool backward = pair.backward.status == kFixStatus && pair.backward_history.trusted();
  if (forward == backward) return std::nullopt;  // none, or two trusted fixes apart: nothing to choose by
  if (forward) return FixAndOther{pair.forward, pair.backward, pair.backward_history};
  return FixAndOther{pair.backward, pair.forward, pair.forward_history};
}

std::optional<EcefEpoch> agreeing(const Pair& pair) {
  if (!directions_agree(pair.forward, pair.backward)) return std::nullopt;
  return better_or_mean(pair);
}

// A direction that jumped or crossed an untested gap carries what it crossed in all it reports after
// it, its float included (held ambiguities keep that float's σ at millimetres): it cannot speak
// against a fix that did neither.
std::optional<EcefEpoch> trusted_fix_against_untrusted(const Pair& pair) {
  const auto fix = trusted_fix(pair);
  if (!fix || fix->other_history.trusted()) return std::nullopt;
  return fix->fixed;
}

// A float that continues an established fix is as good as that fix and is judged at its own σ; any
// other float at no better than kFloatVarianceFloor.
std::optional<EcefEpoch> trusted_fix_within_the_float(const Pair& pair) {
  const auto fix = trusted_fix(pair);
  if (!fix || fix->other.status == kFixStatus) return std::nullopt;
  EcefEpoch other = fix->other;
  if (!fix->other_history.held) other.covariance = floored_covariance(other.covariance, kFloatVarianceFloor);
  if (!directions_agree(fix->fixed, other)) return std::nullopt;
  return fix->fixed;
}

std::optional<EcefEpoch> disagreeing(const Pair& pair) {
  EcefEpoch reported = better_or_mean(pair);
  reported.covariance = with_disagreement(reported.covariance, pair.forward, pair.backward);
  if (reported.status == kFixStatus) reported.status = kFloatStatus;
  return reported;
}

struct NamedRule {
  MatchedRule name;
  std::optional<EcefEpoch> (*apply)(const Pair&);
};
// The last rule always speaks.
constexpr NamedRule kMatchedRules[] = {
    {MatchedRule::Agreeing, agreeing},
    {MatchedRule::TrustedFixAgainstUntrusted, trusted_fix_against_untrusted},
    {MatchedRule::TrustedFixWithinTheFloat, trusted_fix_within_the_float},
    {MatchedRule::Disagreeing, disagreeing},
};

// Seconds of each epoch from the first.
std::vector<double> seconds_of(std::span<const EcefEpoch> epochs) {
  std::vector<double> seconds;
  seconds.reserve(epochs.size());
  for (const EcefEpoch& epoch : epochs) seconds.push_back(seconds_between(epoch, epochs.front()));
  return seconds;
}

// gap[k]: the step into epoch k is more than kGapFactor times the longest step beside it.
std::vector<bool> gaps(std::span<const double> seconds) {
  const std::size_t n = seconds.size();
  std::vector<bool> gap(n, false);
  const auto step = [&](std::size_t k) { return seconds[k] - seconds[k - 1]; };
  for (std::size_t k = 1; k < n; ++k) {
    double around = 0.0;
    if (k >= 2) around = std::max(around, step(k - 1));
    if (k + 1 < n) around = std::max(around, step(k + 1));
    gap[k] = around > 0.0 && step(k) > kGapFactor * around + kSolutionTimeResolution;
  }
  return gap;
}

// The median of `values` (the mean of the two middle ones for an even count); 0 for none.
double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t half = values.size() / 2;
  return values.size() % 2 == 1 ? values[half] : (values[half - 1] + values[half]) / 2.0;
}

std::vector<EcefEpoch> in_time_order(std::span<const EcefEpoch> epochs) {
  std::vector<EcefEpoch> ordered = with_floored_covariances({epochs.begin(), epochs.end()});
  std::stable_sort(ordered.begin(), ordered.end(), earlier);
  return ordered;
}

}  // namespace

Matrix3 floored_covariance(const Matrix3& covariance, double floor) { return raised_eigenvalues(covariance, floor); }

bool directions_agree(const EcefEpoch& a, const EcefEpoch& b) {
  const double difference[3] = {a.position.x - b.position.x, a.position.y - b.position.y, a.position.z - b.position.z};
  for (int axis = 0; axis < 3; ++axis) {
    const double variance = element(a.covariance, axis, axis) + element(b.covariance, axis, axis);
    if (!(difference[axis] * difference[axis] <= 16.0 * variance)) return false;
  }
  return true;
}

double base_spacing(std::span<const EcefEpoch> epochs) {
  if (epochs.empty()) return 0.0;
  std::vector<double> ages, seconds;
  for (const EcefEpoch& epoch : epochs) {
    ages.push_back(std::abs(epoch.age));
    seconds.push_back(seconds_between(epoch, epochs.front()));
  }
  std::sort(seconds.begin(), seconds.end());
  // A base at 1 Hz under a 5 Hz rover: ages 0, 0.2 … 0.8 s, median 0.4 s, spacing 0.8 + 0.2 s. A base
  // that observes with the rover reads 0 throughout: one rover step.
  const double rover_step = (longest_ordinary_step(seconds) - kSolutionTimeResolution) / 2.0;
  return 2.0 * median(std::move(ages)) + std::max(rover_step, 0.0);
}

double longest_base_age(std::span<const EcefEpoch> epochs) {
  if (epochs.empty()) return 0.0;
  return 2.0 * base_spacing(epochs) + kSolutionTimeResolution;
}

Matrix3 stale_base_covariance(double age) {
  const double sigma = kSpeedOfLight * kStaleBaseClockStability * std::abs(age);
  Matrix3 covariance{};
  for (int axis = 0; axis < 3; ++axis) element(covariance, axis, axis) = sigma * sigma;
  return covariance;
}

std::vector<bool> track_jumps(std::span<const EcefEpoch> epochs) {
  const std::size_t n = epochs.size();
  std::vector<bool> jumped(n, false);
  const std::vector<double> seconds = seconds_of(epochs);
  const std::vector<bool> gap = gaps(seconds);
  const auto step = [&](std::size_t k) { return seconds[k] - seconds[k - 1]; };
  const auto velocity = [&](std::size_t k) {
    const double dt = step(k);
    const Ecef& a = epochs[k - 1].position;
    const Ecef& b = epochs[k].position;
    return std::array<double, 3>{(b.x - a.x) / dt, (b.y - a.y) / dt, (b.z - a.z) / dt};
  };
  const auto length = [](double x, double y, double z) { return std::sqrt(x * x + y * y + z * z); };
  for (std::size_t k = 2; k + 1 < n; ++k) {
    const double dt = step(k);
    if (!(dt > 0.0) || !(step(k - 1) > 0.0) || !(step(k + 1) > 0.0) || gap[k] || gap[k - 1] || gap[k + 1]) continue;
    const auto before = velocity(k - 1), now = velocity(k), after = velocity(k + 1);
    const double jump = dt * length(now[0] - (before[0] + after[0]) / 2, now[1] - (before[1] + after[1]) / 2,
                                    now[2] - (before[2] + after[2]) / 2);
    const double change = dt * length(after[0] - before[0], after[1] - before[1], after[2] - before[2]);
    jumped[k] = jump > kJumpThreshold && change < 0.5 * jump;
  }
  return jumped;
}

std::vector<History> direction_histories(std::span<const EcefEpoch> epochs, bool backward,
                                         const std::vector<bool>& agreeing, SlipChecks checks) {
  const std::size_t n = epochs.size();
  std::vector<History> history(n);
  const std::vector<double> seconds = seconds_of(epochs);
  const std::vector<bool> jumped = track_jumps(epochs);
  const std::vector<bool> gap = gaps(seconds);
  // The step between epochs k − 1 and k, in time order, whichever way the direction runs.
  const auto untested_gap = [&](std::size_t k) { return gap[k] && seconds[k] - seconds[k - 1] > checks.checked_gap; };
  std::size_t fixes_in_a_row = 0;  // Fix epochs up to the current one
  History now;
  bool continues_a_fix = false;  // an established fix, and no jump or untested gap since
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = backward ? n - 1 - i : i;
    // The step into k from the epoch processed before it.
    const std::size_t step = backward ? k + 1 : k;
    const bool jump = i > 0 && jumped[step];
    const bool blind = i > 0 && untested_gap(step);
    if (agreeing[k]) {
      now.suspect = now.untested = false;
    } else {
      // A jump of a fix the engine had held for kEstablishedFix epochs is a slip it missed; a jump at
      // the start of a run or while its ambiguities were still settling is the filter converging.
      if (jump && fixes_in_a_row >= kEstablishedFix) now.suspect = true;
      if (blind) now.untested = true;
    }
    if (jump || blind) continues_a_fix = false;
    const EcefEpoch& epoch = epochs[k];
    history[k] = {now.suspect, now.untested, continues_a_fix && epoch.status != kFixStatus};
    fixes_in_a_row = epoch.status == kFixStatus ? fixes_in_a_row + 1 : 0;
    // Only a fix held long enough says anything about the floats after it: a fix of one epoch at a slip
    // that the engine drops again is no better than the float it came from.
    if (epoch.status == kFixStatus) continues_a_fix = fixes_in_a_row >= kEstablishedFix;
  }
  return history;
}

std::vector<EcefEpoch> with_floored_covariances(std::vector<EcefEpoch> epochs) {
  const double longest_age = longest_base_age(epochs);
  // The engine writes the age negative where it took base data from after the epoch.
  std::erase_if(epochs, [&](const EcefEpoch& epoch) { return !(std::abs(epoch.age) <= longest_age); });
  for (EcefEpoch& epoch : epochs) epoch.covariance = floored_covariance(epoch.covariance);
  return epochs;
}

MatchedEpoch combine_epoch(const EcefEpoch& forward, const EcefEpoch& backward, History forward_history,
                           History backward_history) {
  const Pair pair{forward, backward, forward_history, backward_history};
  for (const NamedRule& rule : kMatchedRules) {
    if (auto reported = rule.apply(pair)) return {*reported, rule.name};
  }
  return {*disagreeing(pair), MatchedRule::Disagreeing};  // not reached: the last rule always speaks
}

EcefEpoch lone_epoch(EcefEpoch epoch, History history, double oldest_base) {
  // Nothing checks a lone epoch but its own direction's history. Where the other direction ends (the
  // forward run at the last base epoch, the backward run restarting at the end of the data) the one
  // left is often a float just started, decimetres off with a σ of centimetres; inside the flight one
  // direction is alone where the other had no base data young enough, and it stands on stale base data
  // the engine does not weigh.
  const Matrix3 stale = stale_base_covariance(epoch.age);
  for (std::size_t e = 0; e < stale.size(); ++e) epoch.covariance[e] += stale[e];
  const bool held = epoch.status == kFixStatus ? history.trusted() : history.held && history.trusted();
  if (epoch.status == kFixStatus && !(history.trusted() && std::abs(epoch.age) <= oldest_base)) {
    epoch.status = kFloatStatus;
  }
  if (!held) epoch.covariance = floored_covariance(epoch.covariance, kFloatVarianceFloor);
  return epoch;
}

std::vector<EcefEpoch> combine_directions(std::span<const EcefEpoch> forward, std::span<const EcefEpoch> backward,
                                          SlipChecks checks) {
  const std::vector<EcefEpoch> f = in_time_order(forward);
  const std::vector<EcefEpoch> b = in_time_order(backward);
  // Epochs matched by time, in time order; an epoch of one direction alone keeps its place in time.
  enum class Source { Forward, Backward, Both };
  struct Slot {
    Source source;
    std::size_t forward = 0, backward = 0;
  };
  std::vector<Slot> slots;
  slots.reserve(std::max(f.size(), b.size()));
  std::vector<bool> forward_agrees(f.size(), false), backward_agrees(b.size(), false);
  std::size_t i = 0, j = 0;
  while (i < f.size() || j < b.size()) {
    if (j == b.size() || (i < f.size() && seconds_between(f[i], b[j]) < -kEpochTimeTolerance)) {
      slots.push_back({Source::Forward, i++, 0});
    } else if (i == f.size() || seconds_between(f[i], b[j]) > kEpochTimeTolerance) {
      slots.push_back({Source::Backward, 0, j++});
    } else {
      forward_agrees[i] = backward_agrees[j] = directions_agree(f[i], b[j]);
      slots.push_back({Source::Both, i++, j++});
    }
  }
  // Each direction's history along all its own epochs, lone ones included.
  const std::vector<History> forward_history = direction_histories(f, false, forward_agrees, checks);
  const std::vector<History> backward_history = direction_histories(b, true, backward_agrees, checks);
  std::vector<EcefEpoch> combined;
  combined.reserve(slots.size());
  for (const Slot& slot : slots) {
    switch (slot.source) {
      case Source::Forward:
        combined.push_back(lone_epoch(f[slot.forward], forward_history[slot.forward], kOldestBaseOfALoneFix));
        break;
      case Source::Backward:
        combined.push_back(lone_epoch(b[slot.backward], backward_history[slot.backward], kOldestBaseOfALoneFix));
        break;
      case Source::Both:
        combined.push_back(combine_epoch(f[slot.forward], b[slot.backward], forward_history[slot.forward],
                                         backward_history[slot.backward])
                               .reported);
        break;
    }
  }
  return combined;
}

std::vector<EcefEpoch> single_direction(std::vector<EcefEpoch> epochs, bool backward, SlipChecks checks) {
  // The engine writes the backward run latest first; its history runs that way.
  std::vector<EcefEpoch> ordered = in_time_order(epochs);
  const std::vector<History> history = direction_histories(ordered, backward, std::vector<bool>(ordered.size(), false), checks);
  const double any_age = std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < ordered.size(); ++k) ordered[k] = lone_epoch(ordered[k], history[k], any_age);
  if (backward) std::reverse(ordered.begin(), ordered.end());
  return ordered;
}

}  // namespace kestrivon::processing
