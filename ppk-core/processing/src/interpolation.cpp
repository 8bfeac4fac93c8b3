#include <kestrivon/processing/interpolation.hpp>

#include <algorithm>
#include <cmath>

namespace kestrivon::processing {

int quality_rank(SolutionQuality quality) {
  switch (quality) {
    case SolutionQuality::Fix: return 0;
    case SolutionQuality::Float: return 1;
    case SolutionQuality::DGPS: return 2;
    case SolutionQuality::Single: return 3;
    case SolutionQuality::None: break;
  }
  return 4;
}

SolutionQuality worse_quality(SolutionQuality a, SolutionQuality b) { return quality_rank(b) > quality_rank(a) ? b : a; }

namespace {

// The median of the positive steps between the `count` ascending times `time(0)`, `time(1)`...; 0 when
// there is none.
template <class Time>
double median_step(std::size_t count, Time time) {
  std::vector<double> steps;
  steps.reserve(count);
  for (std::size_t k = 1; k < count; ++k) {
    const double step = time(k) - time(k - 1);
    if (step > 0.0) steps.push_back(step);
  }
  if (steps.empty()) return 0.0;
  const auto middle = steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2);
  std::nth_element(steps.begin(), middle, steps.end());
  return *middle;
}

}  // namespace

double longest_ordinary_step(std::span<const double> seconds) {
  const double median = median_step(seconds.size(), [&](std::size_t k) { return seconds[k]; });
  return median > 0.0 ? 2.0 * median + kSolutionTimeResolution : 0.0;
}

namespace {

using Local = std::array<double, 3>;  // north, east, up

// North, east and up of epochs relative to one of them, in its local frame.
class LocalFrame {
 public:
  explicit LocalFrame(const SolutionEpoch& origin) : origin_{origin.x, origin.y, origin.z} {
    const Geodetic at = ecef_to_geodetic(origin.x, origin.y, origin.z);
    axes_ = local_axes(at.latitude, at.longitude);
  }
  Local of(const SolutionEpoch& epoch) const {
    const Local d{epoch.x - origin_[0], epoch.y - origin_[1], epoch.z - origin_[2]};
    const auto dot = [&](const Local& axis) { return axis[0] * d[0] + axis[1] * d[1] + axis[2] * d[2]; };
    return {dot(axes_.north), dot(axes_.east), dot(axes_.up)};
  }

 private:
  Local origin_;
  LocalAxes axes_;
};

// The least-squares velocity of the epochs from `from` to `to` seconds of week, and their mean time: for
// a steady acceleration, the path's velocity at that time. Nothing with fewer than two distinct times.
struct WindowVelocity {
  Local velocity{};
  double time = 0.0;
};
std::optional<WindowVelocity> window_velocity(std::span<const SolutionEpoch> epochs, const LocalFrame& frame, double from,
                                              double to) {
  const auto first = std::lower_bound(epochs.begin(), epochs.end(), from, [](const SolutionEpoch& e, double t) { return e.tow < t; });
  const auto last = std::upper_bound(epochs.begin(), epochs.end(), to, [](double t, const SolutionEpoch& e) { return t < e.tow; });
  if (last - first < 2 || !((last - 1)->tow > first->tow)) return std::nullopt;
  std::vector<Local> positions;
  double mean_t = 0.0;
  Local mean_p{};
  for (auto e = first; e != last; ++e) {
    positions.push_back(frame.of(*e));
    mean_t += e->tow - from;
    for (int axis = 0; axis < 3; ++axis) mean_p[axis] += positions.back()[axis];
  }
  const double count = static_cast<double>(positions.size());
  mean_t /= count;
  for (double& m : mean_p) m /= count;
  double spread = 0.0;
  WindowVelocity window;
  for (auto e = first; e != last; ++e) {
    const double dt = e->tow - from - mean_t;
    const Local& p = positions[static_cast<std::size_t>(e - first)];
    spread += dt * dt;
    for (int axis = 0; axis < 3; ++axis) window.velocity[axis] += dt * (p[axis] - mean_p[axis]);
  }
  for (double& v : window.velocity) v /= spread;
  window.time = from + mean_t;
  return window;
}

// The interval [i - 1, i] of ascending epochs that holds `tow`: i, or nothing outside the trajectory or on
// an interval of zero length.
std::optional<std::size_t> interval_at(std::span<const SolutionEpoch> epochs, double tow) {
  const std::size_t n = epochs.size();
  if (n < 2) return std::nullopt;
  // c: the number of epochs at or before tow.
  const std::size_t c = static_cast<std::size_t>(
      std::upper_bound(epochs.begin(), epochs.end(), tow, [](double t, const SolutionEpoch& e) { return t < e.tow; }) -
      epochs.begin());
  const std::size_t i = c > 0 && epochs[c - 1].tow == tow ? c - 1 : c;
  if (i == 0 || i == n) return std::nullopt;
  if (!(epochs[i].tow - epochs[i - 1].tow > 0.0)) return std::nullopt;
  return i;
}

// The acceleration (ECEF, m/s²) at epoch k from the chords to its neighbours k - 1 and k + 1.
Local acceleration_at(std::span<const SolutionEpoch> epochs, std::size_t k) {
  const SolutionEpoch &a = epochs[k - 1], &b = epochs[k], &c = epochs[k + 1];
  const double before = b.tow - a.tow, after = c.tow - b.tow;
  const Local ab{b.x - a.x, b.y - a.y, b.z - a.z}, bc{c.x - b.x, c.y - b.y, c.z - b.z};
  Local out{};
  for (int axis = 0; axis < 3; ++axis) out[axis] = 2.0 * (bc[axis] / after - ab[axis] / before) / (before + after);
  return out;
}

// An ECEF vector as its north, east and up parts at `at`.
Local to_local(const Local& v, const SolutionEpoch& at) {
  const Geodetic g = ecef_to_geodetic(at.x, at.y, at.z);
  const LocalAxes axes = local_axes(g.latitude, g.longitude);
  const auto dot = [&](const std::array<double, 3>& axis) { return axis[0] * v[0] + axis[1] * v[1] + axis[2] * v[2]; };
  return {dot(axes.north), dot(axes.east), dot(axes.up)};
}

double norm(const Local& v) { return std::hypot(v[0], v[1], v[2]); }

// The position on the interval [i - 1, i] at `tow`, cubic or straight (see interpolation.hpp), with
// the chosen curve's own error bound north, east and up in `curve_bound`; deviations linear.
template <class Sound>
InterpolatedFix on_interval(std::span<const SolutionEpoch> epochs, std::size_t i, double tow, bool straight, Sound sound,
                            Local& curve_bound) {
  const std::size_t n = epochs.size();
  const SolutionEpoch& p0 = epochs[i - 1];
  const SolutionEpoch& p1 = epochs[i];
  const double dt = p1.tow - p0.tow;
  const double m = (tow - p0.tow) / dt;

  // A neighbour across a gap says nothing about the motion here, and a worse one (a float beside
  // fixes) would bend a fixed interval by its own centimetres: beside either the interval is straight,
  // as at the ends of the trajectory.
  const SolutionQuality quality = worse_quality(p0.quality, p1.quality);
  const auto sound_neighbour = [&](std::size_t k, std::size_t neighbour) {
    return sound(k) && quality_rank(epochs[neighbour].quality) <= quality_rank(quality);
  };
  const bool sound_before = !straight && i >= 2 && sound_neighbour(i - 1, i - 2);
  const bool sound_after = !straight && i + 1 < n && sound_neighbour(i + 1, i + 1);
  // The path strays from the chord by a(m)·m(1 − m)·Δ²/2 for an acceleration a(m) inside the interval.
  const double reach = m * (1.0 - m) * dt * dt / 2.0;
  const Local a0 = sound_before ? to_local(acceleration_at(epochs, i - 1), p0) : Local{};
  const Local a1 = sound_after ? to_local(acceleration_at(epochs, i), p0) : Local{};
  Local line_bound{}, cubic_bound{};
  for (int axis = 0; axis < 3; ++axis) {
    line_bound[axis] = std::max(std::abs(a0[axis]), std::abs(a1[axis])) * reach;
    cubic_bound[axis] = std::abs(a1[axis] - a0[axis]) * reach;
  }
  const bool cubic = sound_before && sound_after && norm(cubic_bound) <= kSteadyMotion * norm(line_bound);
  InterpolatedFix fix;
  if (cubic) {
    const SolutionEpoch& before = epochs[i - 2];
    const SolutionEpoch& after = epochs[i + 1];
    const double m2 = m * m, m3 = m2 * m;
    const double h00 = 2 * m3 - 3 * m2 + 1, h10 = m3 - 2 * m2 + m, h01 = 3 * m2 - 2 * m3, h11 = m3 - m2;
    const auto hermite = [&](double SolutionEpoch::*axis) {
      // Tangents from the neighbours on both sides (Catmull-Rom for uneven steps), scaled to the interval.
      const double t0 = (p1.*axis - before.*axis) / (p1.tow - before.tow) * dt;
      const double t1 = (after.*axis - p0.*axis) / (after.tow - p0.tow) * dt;
      return h00 * p0.*axis + h10 * t0 + h01 * p1.*axis + h11 * t1;
    };
    fix.x = hermite(&SolutionEpoch::x);
    fix.y = hermite(&SolutionEpoch::y);
    fix.z = hermite(&SolutionEpoch::z);
    curve_bound = cubic_bound;
  } else {
    fix.x = p0.x + m * (p1.x - p0.x);
    fix.y = p0.y + m * (p1.y - p0.y);
    fix.z = p0.z + m * (p1.z - p0.z);
    curve_bound = line_bound;
  }
  fix.sdn = p0.sdn + m * (p1.sdn - p0.sdn);
  fix.sde = p0.sde + m * (p1.sde - p0.sde);
  fix.sdu = p0.sdu + m * (p1.sdu - p0.sdu);
  fix.tow = tow;
  fix.week = p0.week;
  fix.quality = quality;
  return fix;
}

// `fix` with `bound` (north, east, up) added to its deviations in quadrature.
InterpolatedFix widened(InterpolatedFix fix, const Local& bound) {
  fix.sdn = std::hypot(fix.sdn, bound[0]);
  fix.sde = std::hypot(fix.sde, bound[1]);
  fix.sdu = std::hypot(fix.sdu, bound[2]);
  return fix;
}

}  // namespace

bool ordinary_interval(std::span<const SolutionEpoch> epochs, std::size_t i) {
  constexpr std::size_t kAround = 10;  // steps each side that make the local spacing
  // The median step between the epochs `first` and `last` (indices).
  const auto median_step_between = [&](std::size_t first, std::size_t last) {
    return median_step(last - first + 1, [&](std::size_t k) { return epochs[first + k].tow; });
  };
  const double before = median_step_between(i > kAround ? i - 1 - kAround : 0, i - 1);
  const double after = median_step_between(i, std::min(epochs.size() - 1, i + kAround));
  const double spacing = std::max(before, after);
  return spacing == 0.0 || epochs[i].tow - epochs[i - 1].tow <= 1.5 * spacing + kSolutionTimeResolution;
}

std::optional<std::array<double, 3>> gap_acceleration(std::span<const SolutionEpoch> epochs, std::size_t i) {
  const double t0 = epochs[i - 1].tow, t1 = epochs[i].tow, gap = t1 - t0;
  if (!(gap > 0.0 && gap <= kLongestBridgedGap)) return std::nullopt;
  const double window = std::max(gap, 1.0);
  const LocalFrame frame(epochs[i - 1]);
  // A window short of epochs (others missing nearby) reaches twice as far.
  auto before = window_velocity(epochs, frame, t0 - window, t0);
  if (!before) before = window_velocity(epochs, frame, t0 - 2.0 * window, t0);
  auto after = window_velocity(epochs, frame, t1, t1 + window);
  if (!after) after = window_velocity(epochs, frame, t1, t1 + 2.0 * window);
  if (!before || !after) return std::nullopt;
  // The straight line's slope is the path's velocity in the middle of the gap under a steady acceleration.
  const Local chord = frame.of(epochs[i]);  // from epoch i - 1, the frame's origin
  const double middle = t0 + gap / 2.0;
  std::array<double, 3> acceleration{};
  for (int axis = 0; axis < 3; ++axis) {
    const double slope = chord[axis] / gap;
    const double v0 = before->velocity[axis], v1 = after->velocity[axis];
    acceleration[axis] = std::max({std::abs(slope - v0) / (middle - before->time), std::abs(v1 - slope) / (after->time - middle),
                                   std::abs(v1 - v0) / (after->time - before->time)});
  }
  return acceleration;
}

std::optional<InterpolatedFix> interpolate_solution(std::span<const SolutionEpoch> epochs, double tow) {
  const auto i = interval_at(epochs, tow);
  if (!i) return std::nullopt;
  const auto ordinary = [&](std::size_t k) { return ordinary_interval(epochs, k); };
  Local curve_bound{};
  if (ordinary(*i)) return widened(on_interval(epochs, *i, tow, false, ordinary, curve_bound), curve_bound);
  if (tow == epochs[*i].tow) return on_interval(epochs, *i, tow, true, ordinary, curve_bound);  // an epoch after a gap is still its own
  const auto acceleration = gap_acceleration(epochs, *i);
  if (!acceleration) return std::nullopt;
  const SolutionEpoch &p0 = epochs[*i - 1], &p1 = epochs[*i];
  const double gap = p1.tow - p0.tow;
  const double m = (tow - p0.tow) / gap;
  const double reach = m * (1.0 - m) * gap * gap / 2.0;  // how far the path may stray per unit of acceleration here
  const Local bound{(*acceleration)[0] * reach, (*acceleration)[1] * reach, (*acceleration)[2] * reach};
  // The line is as good as the positions it joins when its bound is within what they claim themselves.
  const double claimed = std::max(std::hypot(p0.sdn, p0.sde, p0.sdu), std::hypot(p1.sdn, p1.sde, p1.sdu));
  if (!(norm(bound) <= std::max(kLargestBridgedError, claimed))) return std::nullopt;
  return widened(on_interval(epochs, *i, tow, true, ordinary, curve_bound), bound);
}

std::optional<InterpolatedFix> interpolate_solution(std::span<const SolutionEpoch> epochs, double tow,
                                                    double longest_step) {
  const auto i = interval_at(epochs, tow);
  if (!i) return std::nullopt;
  const auto within = [&](std::size_t k) { return epochs[k].tow - epochs[k - 1].tow <= longest_step; };
  if (!within(*i) && tow != epochs[*i].tow) return std::nullopt;  // an epoch right after a hole is still its own
  Local curve_bound{};
  return widened(on_interval(epochs, *i, tow, false, within, curve_bound), curve_bound);
}

std::vector<SolutionEpoch> in_time_order(std::span<const SolutionEpoch> epochs) {
  std::vector<SolutionEpoch> ordered(epochs.begin(), epochs.end());
  std::stable_sort(ordered.begin(), ordered.end(), [](const SolutionEpoch& a, const SolutionEpoch& b) {
    return a.week != b.week ? a.week < b.week : a.tow < b.tow;
  });
  if (ordered.empty()) return ordered;
  const std::uint32_t first_week = ordered.front().week;
  for (SolutionEpoch& epoch : ordered) {
    epoch.tow = seconds_on_time_line(first_week, epoch.week, epoch.tow);
    epoch.week = first_week;
  }
  return ordered;
}

double seconds_on_time_line(std::uint32_t first_week, std::uint32_t week, double tow) {
  return (static_cast<double>(week) - static_cast<double>(first_week)) * kSecondsPerGpsWeek + tow;
}

}  // namespace kestrivon::processing
