#include <kestrivon/processing/interpolation.hpp>

#include <algorithm>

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

double longest_ordinary_step(std::span<const double> seconds) {
  std::vector<double> steps;
  steps.reserve(seconds.size());
  for (std::size_t k = 1; k < seconds.size(); ++k) {
    const double step = seconds[k] - seconds[k - 1];
    if (step > 0.0) steps.push_back(step);
  }
  if (steps.empty()) return 0.0;
  const auto middle = steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2);
  std::nth_element(steps.begin(), middle, steps.end());
  return 2.0 * *middle + kSolutionTimeResolution;
}

double longest_interpolated_step(std::span<const SolutionEpoch> epochs) {
  std::vector<double> seconds;
  seconds.reserve(epochs.size());
  for (const SolutionEpoch& epoch : epochs) seconds.push_back(epoch.tow);
  return longest_ordinary_step(seconds);
}

std::optional<InterpolatedFix> interpolate_solution(std::span<const SolutionEpoch> epochs, double tow) {
  return interpolate_solution(epochs, tow, longest_interpolated_step(epochs));
}

std::optional<InterpolatedFix> interpolate_solution(std::span<const SolutionEpoch> epochs, double tow,
                                                    double longest_step) {
  const std::size_t n = epochs.size();
  if (n < 2) return std::nullopt;
  // c: the number of epochs at or before tow.
  const std::size_t c = static_cast<std::size_t>(
      std::upper_bound(epochs.begin(), epochs.end(), tow, [](double t, const SolutionEpoch& e) { return t < e.tow; }) -
      epochs.begin());
  const std::size_t i = c > 0 && epochs[c - 1].tow == tow ? c - 1 : c;
  if (i == 0 || i == n) return std::nullopt;
  const SolutionEpoch& p0 = epochs[i - 1];
  const SolutionEpoch& p1 = epochs[i];
  const double dt = p1.tow - p0.tow;
  if (!(dt > 0.0)) return std::nullopt;
  if (dt > longest_step && tow != p1.tow) return std::nullopt;  // an epoch right after a hole is still its own
  const double m = (tow - p0.tow) / dt;

  // A neighbour across a hole says nothing about the motion here, and a worse one (a float beside
  // fixes) would bend a fixed interval by its own centimetres: beside either the interval is straight,
  // as at the ends of the trajectory.
  const SolutionQuality quality = worse_quality(p0.quality, p1.quality);
  const auto sound_neighbour = [&](std::size_t k, std::size_t neighbour) {
    return epochs[k].tow - epochs[k - 1].tow <= longest_step && quality_rank(epochs[neighbour].quality) <= quality_rank(quality);
  };
  InterpolatedFix fix;
  if (i >= 2 && i + 1 < n && sound_neighbour(i - 1, i - 2) && sound_neighbour(i + 1, i + 1)) {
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
  } else {
    fix.x = p0.x + m * (p1.x - p0.x);
    fix.y = p0.y + m * (p1.y - p0.y);
    fix.z = p0.z + m * (p1.z - p0.z);
  }
  fix.sdn = p0.sdn + m * (p1.sdn - p0.sdn);
  fix.sde = p0.sde + m * (p1.sde - p0.sde);
  fix.sdu = p0.sdu + m * (p1.sdu - p0.sdu);
  fix.tow = tow;
  fix.week = p0.week;
  fix.quality = quality;
  return fix;
}

std::vector<SolutionEpoch> in_time_order(std::span<const SolutionEpoch> epochs) {
  std::vector<SolutionEpoch> ordered(epochs.begin(), epochs.end());
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const SolutionEpoch& a, const SolutionEpoch& b) { return a.tow < b.tow; });
  return ordered;
}

}  // namespace kestrivon::processing
