#include <kestrivon/processing/solution_combination.hpp>

#include <kestrivon/parsers/text.hpp>
#include <kestrivon/processing/interpolation.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

namespace kestrivon::processing {

namespace {

constexpr double kSecondsOfWeek = 604800.0;
constexpr int kFixStatus = 1;
constexpr int kFloatStatus = 2;

double& at(Matrix3& m, int row, int column) { return m[static_cast<std::size_t>(row * 3 + column)]; }
double at(const Matrix3& m, int row, int column) { return m[static_cast<std::size_t>(row * 3 + column)]; }

Matrix3 product(const Matrix3& a, const Matrix3& b) {
  Matrix3 c{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < 3; ++k) at(c, i, j) += at(a, i, k) * at(b, k, j);
    }
  }
  return c;
}

Matrix3 transposed(const Matrix3& a) {
  Matrix3 t{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) at(t, i, j) = at(a, j, i);
  }
  return t;
}

// V diag(values) Vᵀ.
Matrix3 from_eigen(const Matrix3& vectors, const std::array<double, 3>& values) {
  Matrix3 m{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < 3; ++k) at(m, i, j) += at(vectors, i, k) * values[static_cast<std::size_t>(k)] * at(vectors, j, k);
    }
  }
  return m;
}

// The inverse of a symmetric positive definite matrix through its eigen-decomposition: V diag(1/λ) Vᵀ.
Matrix3 spd_inverse(const Matrix3& matrix) {
  SymmetricEigen eigen = symmetric_eigen(matrix);
  for (double& value : eigen.values) value = 1.0 / value;
  return from_eigen(eigen.vectors, eigen.values);
}

std::array<double, 3> times(const Matrix3& m, const std::array<double, 3>& v) {
  std::array<double, 3> r{};
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 3; ++k) r[static_cast<std::size_t>(i)] += at(m, i, k) * v[static_cast<std::size_t>(k)];
  }
  return r;
}

double seconds_between(const EcefEpoch& a, const EcefEpoch& b) {
  return (static_cast<double>(a.week) - static_cast<double>(b.week)) * kSecondsOfWeek + (a.tow - b.tow);
}

bool earlier(const EcefEpoch& a, const EcefEpoch& b) { return a.week != b.week ? a.week < b.week : a.tow < b.tow; }

// The engine's signed root of a covariance term, and its root of a variance that reads 0 when negative.
double signed_root(double value) {
  if (value == 0.0) return 0.0;  // never "-0.0000"
  return value < 0.0 ? -std::sqrt(-value) : std::sqrt(value);
}
double root(double value) { return value > 0.0 ? std::sqrt(value) : 0.0; }
double signed_square(double value) { return value < 0.0 ? -value * value : value * value; }

// The disagreement of two directions in the covariance: Q + ¼·dr·drᵀ, so that the σ along dr is at
// least half of |dr| (the reported position is at most that far from the middle of the two).
Matrix3 with_disagreement(const Matrix3& covariance, const EcefEpoch& a, const EcefEpoch& b) {
  const double dr[3] = {a.position.x - b.position.x, a.position.y - b.position.y, a.position.z - b.position.z};
  Matrix3 result = covariance;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) at(result, i, j) += 0.25 * dr[i] * dr[j];
  }
  return result;
}

// The covariance-weighted mean of the two directions, at the mean of their times, with the forward
// satellite count, age and ratio.
EcefEpoch weighted_mean(const EcefEpoch& forward, const EcefEpoch& backward) {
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

// What a direction's own history says at one epoch inside a stretch of disagreement, counted in the
// direction's own processing order from where the stretch begins for it.
struct History {
  bool suspect = false;  // its established fix has jumped since the two directions last agreed
  bool held = false;     // not Fix here, but continuing an established fix without a jump
};

// One epoch of the two directions: the rules of combine_directions.
EcefEpoch combine_epoch(const EcefEpoch& forward, const EcefEpoch& backward, History forward_history,
                        History backward_history) {
  if (directions_agree(forward, backward)) {
    if (forward.status == backward.status) return weighted_mean(forward, backward);
    return forward.status < backward.status ? forward : backward;
  }
  if (forward.status == kFixStatus && backward.status == kFixStatus) {
    // Two fixes apart: one has the wrong integers. The one that has not jumped since they last agreed
    // keeps its fix; when that does not tell them apart, neither is a fix.
    if (forward_history.suspect != backward_history.suspect) return forward_history.suspect ? backward : forward;
  } else if (forward.status == kFixStatus || backward.status == kFixStatus) {
    const bool forward_fixed = forward.status == kFixStatus;
    const EcefEpoch& fixed = forward_fixed ? forward : backward;
    const History& fixed_history = forward_fixed ? forward_history : backward_history;
    const History& other_history = forward_fixed ? backward_history : forward_history;
    EcefEpoch other = forward_fixed ? backward : forward;
    if (!fixed_history.suspect) {
      // A direction whose fix jumped carries the slip in all it reports after it, its float included
      // (held ambiguities keep that float's σ at millimetres): it cannot speak against a fix that has
      // not jumped.
      if (other_history.suspect) return fixed;
      // A float that only continues an established fix is as good as that fix and is judged at its own
      // σ; any other float at no better than kFloatVarianceFloor.
      if (!other_history.held) other.covariance = floored_covariance(other.covariance, kFloatVarianceFloor);
      if (directions_agree(fixed, other)) return fixed;
    }
  }
  EcefEpoch reported = forward.status == backward.status ? weighted_mean(forward, backward)
                                                         : (forward.status < backward.status ? forward : backward);
  reported.covariance = with_disagreement(reported.covariance, forward, backward);
  if (reported.status == kFixStatus) reported.status = kFloatStatus;
  return reported;
}

// Where a direction's own track jumps: the step into epoch k differs from the mean of the steps around
// it by more than kJumpThreshold, while those two steps agree with each other (a new velocity after a
// take-off or a turn changes the steps for good, a position jump for one step only). Velocities, so
// that a missing epoch is no jump. Across a gap (a step more than twice the spacing around it, not the
// flight's median, so that a change of the rover's rate is none) nothing can be told: no jump there.
// Counting every gap as a jump made a direction suspect at each of the many gaps of a rover that
// misses epochs at random, and threw its right fixes away; a slip hidden in a gap shows in neither
// direction, so both stay trusted and two fixes apart are still Float.
std::vector<bool> jumps(std::span<const Ecef> track, std::span<const double> seconds) {
  const std::size_t n = track.size();
  std::vector<bool> jumped(n, false);
  const auto step = [&](std::size_t k) { return seconds[k] - seconds[k - 1]; };
  const auto gap = [&](std::size_t k) {
    double around = 0.0;
    if (k >= 2) around = std::max(around, step(k - 1));
    if (k + 1 < n) around = std::max(around, step(k + 1));
    return around > 0.0 && step(k) > 2.0 * around + kSolutionTimeResolution;
  };
  const auto velocity = [&](std::size_t k) {
    const double dt = step(k);
    return std::array<double, 3>{(track[k].x - track[k - 1].x) / dt, (track[k].y - track[k - 1].y) / dt,
                                 (track[k].z - track[k - 1].z) / dt};
  };
  const auto length = [](double x, double y, double z) { return std::sqrt(x * x + y * y + z * z); };
  for (std::size_t k = 1; k < n; ++k) {
    const double dt = step(k);
    if (!(dt > 0.0) || gap(k)) continue;
    if (k < 2 || k + 1 >= n || !(step(k - 1) > 0.0) || !(step(k + 1) > 0.0) || gap(k - 1) || gap(k + 1)) continue;
    const auto before = velocity(k - 1), now = velocity(k), after = velocity(k + 1);
    const double jump = dt * length(now[0] - (before[0] + after[0]) / 2, now[1] - (before[1] + after[1]) / 2,
                                    now[2] - (before[2] + after[2]) / 2);
    const double change = dt * length(after[0] - before[0], after[1] - before[1], after[2] - before[2]);
    jumped[k] = jump > kJumpThreshold && change < 0.5 * jump;
  }
  return jumped;
}

// The history of one direction inside each stretch of disagreement, in the direction's own processing
// order: `order` lists the matched epochs in that order, `jumped[i]` says whether the step into
// order[i] from order[i - 1] jumped.
std::vector<History> histories(std::span<const EcefEpoch> epochs, std::span<const std::size_t> order,
                               const std::vector<bool>& jumped, const std::vector<bool>& agreeing) {
  std::vector<History> history(epochs.size());
  std::size_t fixes_in_a_row = 0;  // Fix epochs up to the current one
  bool suspect = false;
  bool continues_a_fix = false;  // an established fix and no jump since
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::size_t k = order[i];
    const EcefEpoch& epoch = epochs[k];
    // A jump of a fix the engine had held for kEstablishedFix epochs is a slip it missed; a jump at the
    // start of a run or while its ambiguities were still settling is the filter converging.
    if (agreeing[k]) {
      suspect = false;
    } else if (jumped[i] && fixes_in_a_row >= kEstablishedFix) {
      suspect = true;
    }
    if (jumped[i]) continues_a_fix = false;
    if (!agreeing[k]) history[k] = {suspect, continues_a_fix && epoch.status != kFixStatus};
    fixes_in_a_row = epoch.status == kFixStatus ? fixes_in_a_row + 1 : 0;
    // Only a fix held long enough says anything about the floats after it: a fix of one epoch at a slip
    // that the engine drops again is no better than the float it came from.
    if (epoch.status == kFixStatus) continues_a_fix = fixes_in_a_row >= kEstablishedFix;
  }
  return history;
}

// The epochs of both directions matched by time, combined: see combine_directions.
std::vector<EcefEpoch> combine_matched(std::span<const EcefEpoch> forward, std::span<const EcefEpoch> backward) {
  const std::size_t n = forward.size();
  std::vector<Ecef> forward_track, backward_track;
  std::vector<double> seconds;
  std::vector<bool> agreeing;
  for (std::size_t k = 0; k < n; ++k) {
    forward_track.push_back(forward[k].position);
    backward_track.push_back(backward[k].position);
    seconds.push_back(seconds_between(forward[k], forward[0]));
    agreeing.push_back(directions_agree(forward[k], backward[k]));
  }
  // The forward run's order is the time order; the backward run's the reverse, where the step into
  // epoch k comes from epoch k + 1.
  std::vector<std::size_t> forward_order(n), backward_order(n);
  for (std::size_t k = 0; k < n; ++k) {
    forward_order[k] = k;
    backward_order[k] = n - 1 - k;
  }
  const std::vector<bool> forward_jumps = jumps(forward_track, seconds);
  const std::vector<bool> backward_steps = jumps(backward_track, seconds);
  std::vector<bool> backward_jumps(n, false);
  for (std::size_t i = 1; i < n; ++i) backward_jumps[i] = backward_steps[n - i];
  const std::vector<History> forward_history = histories(forward, forward_order, forward_jumps, agreeing);
  const std::vector<History> backward_history = histories(backward, backward_order, backward_jumps, agreeing);
  std::vector<EcefEpoch> combined;
  combined.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    combined.push_back(combine_epoch(forward[k], backward[k], forward_history[k], backward_history[k]));
  }
  return combined;
}

void append_fixed(std::string& out, double value, int width, int decimals) {
  char buffer[400];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  const std::string_view text = ec == std::errc{} ? std::string_view(buffer, static_cast<std::size_t>(end - buffer))
                                                  : std::string_view("nan");
  if (text.size() < static_cast<std::size_t>(width)) out.append(static_cast<std::size_t>(width) - text.size(), ' ');
  out.append(text);
}

void append_integer(std::string& out, long value, int width) {
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  const std::size_t size = static_cast<std::size_t>(end - buffer);
  if (size < static_cast<std::size_t>(width)) out.append(static_cast<std::size_t>(width) - size, ' ');
  out.append(buffer, size);
}

void append_right(std::string& out, std::string_view text, std::size_t width) {
  if (text.size() < width) out.append(width - text.size(), ' ');
  out.append(text);
}

constexpr std::string_view kReferencePosition = "% ref pos   :";

// The base's ECEF position of a "% ref pos   :" header line.
std::optional<Ecef> reference_position_of(std::string_view line) {
  if (!line.starts_with(kReferencePosition)) return std::nullopt;
  const auto numbers = parsers::split_whitespace(parsers::trim(line.substr(kReferencePosition.size())));
  if (numbers.size() != 3) return std::nullopt;
  const auto x = parsers::parse_decimal(numbers[0]), y = parsers::parse_decimal(numbers[1]), z = parsers::parse_decimal(numbers[2]);
  if (!x || !y || !z) return std::nullopt;
  return Ecef{*x, *y, *z};
}

struct FieldName {
  const char* name;
  std::size_t width;
};

}  // namespace

std::expected<std::vector<EcefEpoch>, parsers::SolutionError> parse_ecef_solution(std::string_view text) {
  static constexpr const char* kNames[] = {"x", "y", "z", "Q", "ns", "sdx", "sdy", "sdz", "sdxy", "sdyz", "sdzx"};
  std::vector<EcefEpoch> epochs;
  std::uint64_t number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = parsers::trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    if (line.empty() || line.front() == '%') continue;
    const auto fields = parsers::split_whitespace(line);
    const auto week = fields.size() >= 2 ? parsers::parse_unsigned(fields[0]) : std::nullopt;
    const auto tow = fields.size() >= 2 ? parsers::parse_decimal(fields[1]) : std::nullopt;
    if (!week || !tow) continue;
    std::array<double, 11> values{};
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::string_view field = 2 + i < fields.size() ? fields[2 + i] : std::string_view();
      std::optional<double> value;
      if (i == 3 || i == 4) {  // Q and ns: small counts
        const auto count = parsers::parse_unsigned(field);
        if (count && *count <= 255) value = *count;
      } else {
        value = parsers::parse_decimal(field);
      }
      if (!value) {
        return std::unexpected(parsers::SolutionError{parsers::SolutionError::Kind::Format, number,
                                                      std::string("invalid ") + kNames[i]});
      }
      values[i] = *value;
    }
    EcefEpoch epoch;
    epoch.week = *week;
    epoch.tow = *tow;
    epoch.position = {values[0], values[1], values[2]};
    epoch.status = static_cast<int>(values[3]);
    epoch.ns = static_cast<int>(values[4]);
    // sdx, sdy, sdz are roots of the variances; sdxy, sdyz, sdzx signed roots of the covariances.
    const double xx = values[5] * values[5], yy = values[6] * values[6], zz = values[7] * values[7];
    const double xy = signed_square(values[8]), yz = signed_square(values[9]), zx = signed_square(values[10]);
    epoch.covariance = {xx, xy, zx, xy, yy, yz, zx, yz, zz};
    if (fields.size() > 13) epoch.age = parsers::parse_decimal(fields[13]).value_or(0.0);
    if (fields.size() > 14) epoch.ratio = parsers::parse_decimal(fields[14]).value_or(0.0);
    epochs.push_back(epoch);
  }
  return epochs;
}

SymmetricEigen symmetric_eigen(const Matrix3& matrix) {
  Matrix3 a = matrix;
  Matrix3 v = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  static constexpr int kPairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  // Cyclic Jacobi: each rotation J zeroes a_pq in Jᵀ A J (t = tan of the angle, the smaller root of
  // t² + 2θt − 1 = 0 with θ = (a_qq − a_pp) / 2a_pq); a 3×3 matrix converges in a few sweeps.
  for (int sweep = 0; sweep < 50; ++sweep) {
    const double off = at(a, 0, 1) * at(a, 0, 1) + at(a, 0, 2) * at(a, 0, 2) + at(a, 1, 2) * at(a, 1, 2);
    const double diagonal = at(a, 0, 0) * at(a, 0, 0) + at(a, 1, 1) * at(a, 1, 1) + at(a, 2, 2) * at(a, 2, 2);
    if (off == 0.0 || off <= 1e-36 * diagonal) break;
    for (const auto& pair : kPairs) {
      const int p = pair[0], q = pair[1];
      const double apq = at(a, p, q);
      if (apq == 0.0) continue;
      const double theta = (at(a, q, q) - at(a, p, p)) / (2.0 * apq);
      const double t = std::abs(theta) > 1e150 ? 0.5 / theta
                                               : (theta >= 0.0 ? 1.0 : -1.0) / (std::abs(theta) + std::sqrt(theta * theta + 1.0));
      const double c = 1.0 / std::sqrt(t * t + 1.0);
      const double s = t * c;
      for (int k = 0; k < 3; ++k) {  // A J
        const double kp = at(a, k, p), kq = at(a, k, q);
        at(a, k, p) = c * kp - s * kq;
        at(a, k, q) = s * kp + c * kq;
      }
      for (int k = 0; k < 3; ++k) {  // Jᵀ (A J)
        const double pk = at(a, p, k), qk = at(a, q, k);
        at(a, p, k) = c * pk - s * qk;
        at(a, q, k) = s * pk + c * qk;
      }
      for (int k = 0; k < 3; ++k) {  // V J
        const double kp = at(v, k, p), kq = at(v, k, q);
        at(v, k, p) = c * kp - s * kq;
        at(v, k, q) = s * kp + c * kq;
      }
    }
  }
  return {{at(a, 0, 0), at(a, 1, 1), at(a, 2, 2)}, v};
}

Matrix3 floored_covariance(const Matrix3& covariance, double floor) {
  Matrix3 symmetric = covariance;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) at(symmetric, i, j) = (at(covariance, i, j) + at(covariance, j, i)) / 2.0;
  }
  SymmetricEigen eigen = symmetric_eigen(symmetric);
  for (double& value : eigen.values) {
    if (!(value >= floor)) value = floor;  // a not-a-number variance is no knowledge either
  }
  return from_eigen(eigen.vectors, eigen.values);
}

bool directions_agree(const EcefEpoch& a, const EcefEpoch& b) {
  const double difference[3] = {a.position.x - b.position.x, a.position.y - b.position.y, a.position.z - b.position.z};
  for (int axis = 0; axis < 3; ++axis) {
    const double variance = at(a.covariance, axis, axis) + at(b.covariance, axis, axis);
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
  const auto middle = ages.begin() + static_cast<std::ptrdiff_t>(ages.size() / 2);
  std::nth_element(ages.begin(), middle, ages.end());
  // The base's own spacing: ages run evenly from 0 up to it, so about twice their median; at least
  // one rover step (a base that observes with the rover always reads 0).
  const double rover_step = (longest_ordinary_step(seconds) - kSolutionTimeResolution) / 2.0;
  return std::max(2.0 * *middle, rover_step);
}

double longest_base_age(std::span<const EcefEpoch> epochs) {
  if (epochs.empty()) return 0.0;
  return 2.0 * base_spacing(epochs) + kSolutionTimeResolution;
}

Matrix3 stale_base_covariance(double age) {
  const double sigma = kSpeedOfLight * kStaleBaseClockStability * std::abs(age);
  Matrix3 covariance{};
  for (int axis = 0; axis < 3; ++axis) at(covariance, axis, axis) = sigma * sigma;
  return covariance;
}

std::vector<EcefEpoch> with_floored_covariances(std::vector<EcefEpoch> epochs) {
  const double longest_age = longest_base_age(epochs);
  // The engine writes the age negative where it took base data from after the epoch.
  std::erase_if(epochs, [&](const EcefEpoch& epoch) { return !(std::abs(epoch.age) <= longest_age); });
  for (EcefEpoch& epoch : epochs) epoch.covariance = floored_covariance(epoch.covariance);
  return epochs;
}

std::vector<EcefEpoch> combine_directions(std::span<const EcefEpoch> forward, std::span<const EcefEpoch> backward) {
  auto in_order = [](std::span<const EcefEpoch> epochs) {
    std::vector<EcefEpoch> ordered = with_floored_covariances({epochs.begin(), epochs.end()});
    std::stable_sort(ordered.begin(), ordered.end(), earlier);
    return ordered;
  };
  const std::vector<EcefEpoch> f = in_order(forward);
  const std::vector<EcefEpoch> b = in_order(backward);
  // Matched epochs are combined together, as the checks look along both tracks; an epoch of one
  // direction alone is kept as it is, in its place in time.
  std::vector<EcefEpoch> forward_matched, backward_matched;
  std::vector<int> order;  // 0: forward alone, 1: backward alone, 2: the next matched pair
  std::size_t i = 0, j = 0;
  while (i < f.size() || j < b.size()) {
    if (j == b.size() || (i < f.size() && seconds_between(f[i], b[j]) < -kEpochTimeTolerance)) {
      order.push_back(0);
      ++i;
    } else if (i == f.size() || seconds_between(f[i], b[j]) > kEpochTimeTolerance) {
      order.push_back(1);
      ++j;
    } else {
      order.push_back(2);
      forward_matched.push_back(f[i++]);
      backward_matched.push_back(b[j++]);
    }
  }
  const std::vector<EcefEpoch> matched = combine_matched(forward_matched, backward_matched);
  std::vector<EcefEpoch> combined;
  combined.reserve(order.size());
  i = j = 0;
  std::size_t m = 0;
  // An epoch of one direction alone has nothing to be checked against. Where the other direction ends
  // (the forward run at the last base epoch, the backward run restarting at the end of the data) the
  // one left is often a float just started, decimetres off with a σ of centimetres: a float alone
  // claims no better than kFloatVarianceFloor.
  // Inside the flight, one direction is alone where the other had no base data young enough (a gap in
  // the base file): its epoch stands on base data older than any epoch of the two together, which the
  // engine (run without a satellite clock model) does not weigh. Such an epoch carries the stale data's
  // error in its covariance, and a fix on data older than half the base's spacing (the oldest the
  // fresher of two directions ever uses) is unchecked by anything: Float.
  const double half_spacing = std::max(base_spacing(f), base_spacing(b)) / 2.0 + kSolutionTimeResolution;
  const auto alone = [&](EcefEpoch epoch) {
    const Matrix3 stale = stale_base_covariance(epoch.age);
    for (std::size_t e = 0; e < stale.size(); ++e) epoch.covariance[e] += stale[e];
    if (epoch.status == kFixStatus && std::abs(epoch.age) > half_spacing) epoch.status = kFloatStatus;
    if (epoch.status != kFixStatus) epoch.covariance = floored_covariance(epoch.covariance, kFloatVarianceFloor);
    return epoch;
  };
  for (int kind : order) {
    if (kind == 0) combined.push_back(alone(f[i++]));
    else if (kind == 1) combined.push_back(alone(b[j++]));
    else {
      combined.push_back(matched[m++]);
      ++i;
      ++j;
    }
  }
  return combined;
}

std::optional<Ecef> reference_position(std::string_view ecef_text) {
  // The header names the input files before the base, and a file's path may hold a line break: lines
  // that are no header lines are passed over, and the last base line before the column names (or the
  // first epoch) is the engine's own.
  std::optional<Ecef> base;
  while (!ecef_text.empty()) {
    const auto end = ecef_text.find('\n');
    const std::string_view line = ecef_text.substr(0, end);
    ecef_text = end == std::string_view::npos ? std::string_view() : ecef_text.substr(end + 1);
    if (line.starts_with("%  GPST")) break;
    if (!line.starts_with('%')) {
      const auto fields = parsers::split_whitespace(parsers::trim(line));
      if (fields.size() >= 2 && parsers::parse_unsigned(fields[0]) && parsers::parse_decimal(fields[1])) break;
      continue;
    }
    if (const auto position = reference_position_of(line)) base = position;
  }
  return base;
}

std::string llh_header(std::string_view ecef_text, std::string_view solution) {
  static constexpr FieldName kColumns[] = {{"latitude(deg)", 14}, {"longitude(deg)", 14}, {"height(m)", 10},
                                           {"Q", 3},  {"ns", 3},  {"sdn(m)", 8},  {"sde(m)", 8},
                                           {"sdu(m)", 8}, {"sdne(m)", 8}, {"sdeu(m)", 8}, {"sdun(m)", 8},
                                           {"age(s)", 6}, {"ratio", 6}};
  std::string header;
  while (!ecef_text.empty()) {
    const auto end = ecef_text.find('\n');
    std::string_view line = ecef_text.substr(0, end);
    ecef_text = end == std::string_view::npos ? std::string_view() : ecef_text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with('%')) break;
    if (line.starts_with("% solution  :")) {
      header.append("% solution  : ").append(solution);
    } else if (line.starts_with("% (x/y/z-ecef=")) {
      header.append("% (lat/lon/height=WGS84/ellipsoidal,Q=1:fix,2:float,3:sbas,4:dgps,5:single,6:ppp,ns=# of satellites)");
    } else if (line.starts_with(kReferencePosition)) {
      // The base position: ECEF in the direction run's header, latitude, longitude and height here.
      if (const auto xyz = reference_position_of(line)) {
        const Geodetic base = ecef_to_geodetic(xyz->x, xyz->y, xyz->z);
        header.append(kReferencePosition);
        append_fixed(header, base.latitude, 13, 9);
        append_fixed(header, base.longitude, 14, 9);
        append_fixed(header, base.height, 10, 4);
      } else {
        header.append(line);
      }
    } else if (line.starts_with("%  GPST")) {
      header.append("%  GPST        ");
      for (const FieldName& column : kColumns) {
        header.push_back(' ');
        append_right(header, column.name, column.width);
      }
    } else {
      header.append(line);
    }
    header.append("\r\n");
  }
  return header;
}

std::string format_llh_solution(std::string_view header, std::span<const EcefEpoch> epochs) {
  std::string out(header);
  out.reserve(header.size() + epochs.size() * 150);
  for (const EcefEpoch& epoch : epochs) {
    std::uint32_t week = epoch.week;
    double tow = epoch.tow;
    if (kSecondsOfWeek - tow < 0.0005) {  // would print as the week's end
      ++week;
      tow = 0.0;
    }
    const Geodetic geodetic = ecef_to_geodetic(epoch.position.x, epoch.position.y, epoch.position.z);
    // The covariance in the local east, north, up frame: E Q Eᵀ with the frame's unit vectors as rows.
    const double lat = geodetic.latitude * degrees_to_radians, lon = geodetic.longitude * degrees_to_radians;
    const Matrix3 frame = {-std::sin(lon), std::cos(lon), 0.0,
                           -std::sin(lat) * std::cos(lon), -std::sin(lat) * std::sin(lon), std::cos(lat),
                           std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)};
    const Matrix3 local = product(product(frame, epoch.covariance), transposed(frame));
    // The engine's columns, each after a blank: the time, the position, Q and ns, sdn, sde, sdu, the
    // east-north, east-up and up-north terms, the age and the ratio.
    auto fixed = [&out](double value, int width, int decimals) {
      out.push_back(' ');
      append_fixed(out, value, width, decimals);
    };
    append_integer(out, week, 4);
    fixed(tow, 10, 3);
    fixed(geodetic.latitude, 14, 9);
    fixed(geodetic.longitude, 14, 9);
    fixed(geodetic.height, 10, 4);
    for (int count : {epoch.status, epoch.ns}) {
      out.push_back(' ');
      append_integer(out, count, 3);
    }
    for (double value : {root(at(local, 1, 1)), root(at(local, 0, 0)), root(at(local, 2, 2)),
                         signed_root(at(local, 0, 1)), signed_root(at(local, 0, 2)), signed_root(at(local, 2, 1))}) {
      fixed(value, 8, 4);
    }
    fixed(epoch.age, 6, 2);
    fixed(epoch.ratio, 6, 1);
    out.append("\r\n");
  }
  return out;
}

}  // namespace kestrivon::processing
