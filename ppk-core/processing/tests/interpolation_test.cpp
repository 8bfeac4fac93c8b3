#include <kestrivon/processing/interpolation.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <random>

namespace kestrivon::processing {
namespace {

using Q = SolutionQuality;

SolutionEpoch epoch(double tow, double x, Q quality = Q::Fix, double sd = 0.01) {
  SolutionEpoch e;
  e.week = 2295;
  e.tow = tow;
  e.x = x;
  e.y = 2.0 * x;
  e.z = -x;
  e.sdn = sd;
  e.sde = 2 * sd;
  e.sdu = 3 * sd;
  e.quality = quality;
  return e;
}

// Six epochs one second apart on x = t²: the cubic reproduces a parabola, a straight line does not.
std::vector<SolutionEpoch> parabola() {
  std::vector<SolutionEpoch> epochs;
  for (int k = 0; k < 6; ++k) epochs.push_back(epoch(100.0 + k, static_cast<double>(k * k)));
  return epochs;
}

TEST(Interpolation, WhereThereIsNoResult) {
  const auto epochs = parabola();
  EXPECT_FALSE(interpolate_solution({}, 100.0));
  EXPECT_FALSE(interpolate_solution(std::span(epochs).first(1), 100.0));
  EXPECT_FALSE(interpolate_solution(epochs, 99.0));    // before the first epoch
  EXPECT_FALSE(interpolate_solution(epochs, 100.0));   // at the first epoch
  EXPECT_FALSE(interpolate_solution(epochs, 105.5));   // after the last
  EXPECT_FALSE(interpolate_solution(epochs, std::nan("")));
  const std::vector<SolutionEpoch> twins = {epoch(1.0, 0.0), epoch(2.0, 1.0), epoch(2.0, 5.0), epoch(3.0, 2.0)};
  EXPECT_FALSE(interpolate_solution(twins, 2.0));  // an interval of zero length
  EXPECT_TRUE(interpolate_solution(twins, 2.5));
}

TEST(Interpolation, LinearOnTheOuterIntervalsCubicInside) {
  const auto epochs = parabola();
  struct Case {
    double tow, x;
  } cases[] = {
      {100.5, 0.5},    // first interval: straight line between 0 and 1
      {104.5, 20.5},   // last interval: straight line between 16 and 25
      {101.5, 2.25},   // inside: the parabola itself
      {102.25, 5.0625},
      {103.75, 14.0625},
      {102.0, 4.0},    // on an epoch
      {105.0, 25.0},   // on the last epoch
  };
  for (const auto& c : cases) {
    const auto fix = interpolate_solution(epochs, c.tow);
    ASSERT_TRUE(fix) << c.tow;
    EXPECT_NEAR(fix->x, c.x, 1e-12) << c.tow;
    EXPECT_NEAR(fix->y, 2 * c.x, 1e-12) << c.tow;
    EXPECT_NEAR(fix->z, -c.x, 1e-12) << c.tow;
    EXPECT_EQ(fix->tow, c.tow);
    EXPECT_EQ(fix->week, 2295u);
  }
}

TEST(Interpolation, DeviationsLinearQualityTheWorseWeekTheEarlier) {
  std::vector<SolutionEpoch> epochs = {epoch(10.0, 0.0, Q::Fix, 0.01), epoch(12.0, 0.0, Q::Fix, 0.03)};
  epochs[1].week = 2296;
  const auto fix = interpolate_solution(epochs, 10.5);
  EXPECT_NEAR(fix->sdn, 0.015, 1e-15);
  EXPECT_NEAR(fix->sde, 0.03, 1e-15);
  EXPECT_NEAR(fix->sdu, 0.045, 1e-15);
  EXPECT_EQ(fix->week, 2295u);

  struct Case {
    Q a, b, worse;
  } cases[] = {
      {Q::Fix, Q::Float, Q::Float},   {Q::Float, Q::Fix, Q::Float},   {Q::Single, Q::DGPS, Q::Single},
      {Q::DGPS, Q::Single, Q::Single}, {Q::Fix, Q::None, Q::None},    {Q::None, Q::Float, Q::None},
      {Q::Fix, Q::Fix, Q::Fix},       {Q::Float, Q::DGPS, Q::DGPS},
  };
  for (const auto& c : cases) {
    const std::vector<SolutionEpoch> pair = {epoch(1.0, 0.0, c.a), epoch(2.0, 1.0, c.b)};
    EXPECT_EQ(interpolate_solution(pair, 1.5)->quality, c.worse);
    EXPECT_EQ(worse_quality(c.a, c.b), c.worse);
  }
  EXPECT_LT(quality_rank(Q::DGPS), quality_rank(Q::Single));
}

TEST(Interpolation, TimeOrderForBackwardSolutions) {
  std::vector<SolutionEpoch> backward;
  for (int k = 5; k >= 0; --k) backward.push_back(epoch(100.0 + k, static_cast<double>(k * k)));
  backward[0].quality = Q::Float;  // tow 105
  const auto ordered = in_time_order(backward);
  ASSERT_EQ(ordered.size(), 6u);
  for (std::size_t k = 0; k < ordered.size(); ++k) EXPECT_EQ(ordered[k].tow, 100.0 + static_cast<double>(k));
  EXPECT_EQ(ordered[5].quality, Q::Float);
  EXPECT_NEAR(interpolate_solution(ordered, 101.5)->x, 2.25, 1e-12);
}

// A drone flying a circle of 60 m radius at 12 m/s, 150 m above the ellipsoid near Moscow, sampled at
// 5 Hz. The truth is computed in a local tangent frame set up here, not with the library.
TEST(Interpolation, MatchesASmoothTrajectoryWithinAMillimetre) {
  const double lat = 55.75 * M_PI / 180.0, lon = 37.6 * M_PI / 180.0;
  const Ecef centre = geodetic_to_ecef(55.75, 37.6, 150.0);
  const Ecef east{-std::sin(lon), std::cos(lon), 0.0};
  const Ecef north{-std::sin(lat) * std::cos(lon), -std::sin(lat) * std::sin(lon), std::cos(lat)};
  const double radius = 60.0, speed = 12.0, omega = speed / radius, start = 475200.0;
  const auto truth = [&](double t) {
    const double a = omega * (t - start);
    const double e = radius * std::cos(a), n = radius * std::sin(a);
    return Ecef{centre.x + e * east.x + n * north.x, centre.y + e * east.y + n * north.y, centre.z + e * east.z + n * north.z};
  };
  std::vector<SolutionEpoch> epochs;
  for (int k = 0; k <= 5 * 120; ++k) {  // two minutes
    SolutionEpoch e;
    e.tow = start + k * 0.2;
    const Ecef p = truth(e.tow);
    e.x = p.x;
    e.y = p.y;
    e.z = p.z;
    epochs.push_back(e);
  }
  std::mt19937_64 random(20240105);
  // The cubic covers all but the first and last interval, which are straight by design.
  std::uniform_real_distribution<double> inside(epochs[1].tow, epochs[epochs.size() - 2].tow);
  double worst = 0.0;
  for (int k = 0; k < 2000; ++k) {
    const double t = inside(random);
    const auto fix = interpolate_solution(epochs, t);
    ASSERT_TRUE(fix);
    const Ecef p = truth(t);
    worst = std::max(worst, std::hypot(fix->x - p.x, fix->y - p.y, fix->z - p.z));
  }
  RecordProperty("worst_error_m", std::to_string(worst));
  EXPECT_LT(worst, 0.001) << "worst error " << worst << " m";
}

// A 5 Hz trajectory of 21 epochs on x = k² (k the epoch's number, 0.2 s apart: 50 m/s² along x, 100
// along y) with some epochs taken out. Accelerating like this, no gap is bridged, not even a single
// missing epoch, and an interval beside a gap is straight (a parabola tells the cubic from the line).
TEST(Interpolation, HolesInTheTrajectory) {
  const auto time = [](int k) { return 100.0 + 0.2 * k; };
  struct Case {
    const char* what;
    std::vector<int> missing;
    double tow;
    std::optional<double> x;  // nothing: no result
    double tolerance = 1e-9;
  } cases[] = {
      {"no hole, cubic", {}, time(9) + 0.1, 90.25},
      {"one missing epoch inside", {10}, time(10), std::nullopt},
      {"one missing, on the later epoch", {10}, time(11), 121.0},
      {"two missing epochs inside", {10, 11}, time(10), std::nullopt},
      {"two missing, just after the earlier epoch", {10, 11}, time(9) + 0.01, std::nullopt},
      {"two missing, on the later epoch", {10, 11}, time(12), 144.0},
      {"many missing", {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, time(10), std::nullopt},
      {"straight before a hole", {10, 11}, time(8) + 0.1, 72.5},
      {"straight after a hole", {10, 11}, time(12) + 0.1, 156.5},
      {"one missing on the first interval", {1}, time(1), std::nullopt},
      {"straight after a hole at the start", {1, 2}, time(3) + 0.1, 12.5},
      {"one missing on the last interval", {19}, time(19), std::nullopt},
      {"straight before a hole at the end", {18, 19}, time(16) + 0.1, 272.5},
  };
  for (const Case& c : cases) {
    std::vector<SolutionEpoch> epochs;
    for (int k = 0; k <= 20; ++k) {
      if (std::find(c.missing.begin(), c.missing.end(), k) == c.missing.end()) epochs.push_back(epoch(time(k), k * k));
    }
    const auto fix = interpolate_solution(epochs, c.tow);
    ASSERT_EQ(fix.has_value(), c.x.has_value()) << c.what;
    if (c.x) {
      EXPECT_NEAR(fix->x, *c.x, c.tolerance) << c.what;
    }
  }
}

// A float neighbour does not bend a fixed interval: the parabola's fixed interval [2, 3] is straight
// when epoch 1 or epoch 4 is Float, and cubic when only a better neighbour is beside a float interval.
TEST(Interpolation, StraightBesideAWorseEpoch) {
  struct Case {
    int floating;  // the epoch of quality Float
    double x;
  } cases[] = {{1, 6.5}, {4, 6.5}, {0, 6.25}, {5, 6.25}};
  for (const Case& c : cases) {
    auto epochs = parabola();
    epochs[static_cast<std::size_t>(c.floating)].quality = Q::Float;
    const auto fix = interpolate_solution(epochs, 102.5);
    ASSERT_TRUE(fix) << c.floating;
    EXPECT_NEAR(fix->x, c.x, 1e-12) << c.floating;
    EXPECT_EQ(fix->quality, Q::Fix) << c.floating;
  }
  auto epochs = parabola();
  epochs[2].quality = Q::Float;  // the interval [2, 3] is Float; its fixed neighbours may shape it
  EXPECT_NEAR(interpolate_solution(epochs, 102.5)->x, 6.25, 1e-12);
}

// Epoch times of a rover that logs at `rates` (Hz) from the given seconds on, up to `end`, with the
// epochs of `missing` (seconds, to the millisecond) left out.
std::vector<double> rover_times(std::vector<std::pair<double, double>> rates, double end, std::vector<double> missing = {}) {
  std::vector<double> times;
  for (std::size_t r = 0; r < rates.size(); ++r) {
    const double until = r + 1 < rates.size() ? rates[r + 1].first : end;
    const long long step_ms = std::llround(1000.0 / rates[r].second);
    for (long long ms = std::llround(rates[r].first * 1000.0); ms < std::llround(until * 1000.0); ms += step_ms) {
      const double t = static_cast<double>(ms) / 1000.0;
      if (std::none_of(missing.begin(), missing.end(), [&](double m) { return std::abs(m - t) < 5e-4; })) times.push_back(t);
    }
  }
  return times;
}

// The interval is a gap against the spacing around it, not against the trajectory's median: the slower
// side of a change of rate is ordinary, a missing epoch at either rate is a gap.
TEST(Interpolation, OrdinaryIntervalsAgainstTheSpacingAroundThem) {
  struct Case {
    const char* what;
    std::vector<double> times;
    double ends_at;  // the interval that ends at this epoch time
    bool ordinary;
  } cases[] = {
      {"5 Hz, then 1 Hz: inside the 1 Hz part", rover_times({{0, 5}, {20, 1}}, 60), 40.0, true},
      {"5 Hz, then 1 Hz: the first 1 Hz step", rover_times({{0, 5}, {20, 1}}, 60), 21.0, true},
      {"5 Hz, then 1 Hz: the last 5 Hz step", rover_times({{0, 5}, {20, 1}}, 60), 20.0, true},
      {"1 Hz, then 5 Hz: the last 1 Hz step", rover_times({{0, 1}, {30, 5}}, 60), 30.0, true},
      {"10 Hz, then 1 Hz, then 2 Hz", rover_times({{0, 10}, {10, 1}, {20, 2}}, 40), 15.0, true},
      {"5 Hz, one epoch missing", rover_times({{0, 5}}, 60, {30.0}), 30.2, false},
      {"1 Hz, one epoch missing", rover_times({{0, 1}}, 60, {30.0}), 31.0, false},
      {"5 Hz, then 1 Hz: one epoch missing at 1 Hz", rover_times({{0, 5}, {20, 1}}, 60, {40.0}), 41.0, false},
      {"5 Hz, a 22 s hole", rover_times({{0, 5}}, 80, rover_times({{30.2, 5}}, 52.0)), 52.0, false},
      {"1 Hz, right after a 22 s hole", rover_times({{0, 1}}, 80, rover_times({{31, 1}}, 53)), 54.0, true},
      {"the only interval", {10.0, 11.0}, 11.0, true},
  };
  for (const Case& c : cases) {
    std::vector<SolutionEpoch> epochs;
    for (double t : c.times) epochs.push_back(epoch(t, t));
    const auto end = std::find_if(epochs.begin(), epochs.end(), [&](const SolutionEpoch& e) { return std::abs(e.tow - c.ends_at) < 5e-4; });
    ASSERT_NE(end, epochs.end()) << c.what;
    EXPECT_EQ(ordinary_interval(epochs, static_cast<std::size_t>(end - epochs.begin())), c.ordinary) << c.what;
  }
}

// A drone's antenna path in the local frame of a point near Moscow: north, east and up of the take-off
// point in metres at a time in seconds.
struct Path {
  std::function<std::array<double, 3>(double)> neu;
  Ecef at(double t) const {
    const double lat = 55.75 * degrees_to_radians, lon = 37.6 * degrees_to_radians;
    const Ecef origin = geodetic_to_ecef(55.75, 37.6, 150.0);
    const auto [n, e, u] = neu(t);
    return {origin.x - std::sin(lat) * std::cos(lon) * n - std::sin(lon) * e + std::cos(lat) * std::cos(lon) * u,
            origin.y - std::sin(lat) * std::sin(lon) * n + std::cos(lon) * e + std::cos(lat) * std::sin(lon) * u,
            origin.z + std::cos(lat) * n + std::sin(lat) * u};
  }
};

// 10 m/s to the north-east.
const Path kStraight{[](double t) { return std::array<double, 3>{7.0710678 * t, 7.0710678 * t, 0.0}; }};
// A steady curve of `radius` metres at 10 m/s, level.
Path curve(double radius) {
  return {[radius](double t) {
    const double a = 10.0 * t / radius;
    return std::array<double, 3>{radius * std::sin(a), radius * (1.0 - std::cos(a)), 0.0};
  }};
}
// North at 10 m/s until `from`, then a steady turn of `radius` metres, level.
Path turn_from(double from, double radius) {
  return {[from, radius](double t) {
    if (t <= from) return std::array<double, 3>{10.0 * t, 0.0, 0.0};
    const double a = 10.0 * (t - from) / radius;
    return std::array<double, 3>{10.0 * from + radius * std::sin(a), radius * (1.0 - std::cos(a)), 0.0};
  }};
}
// Level north at 10 m/s, climbing at 2 m/s² from `from` on.
Path climb_from(double from) {
  return {[from](double t) {
    const double c = std::max(0.0, t - from);
    return std::array<double, 3>{10.0 * t, 0.0, c * c};
  }};
}
// North at 10 m/s until `from`, a half circle of 10 m radius (π s), then south.
Path u_turn_at(double from) {
  return {[from](double t) {
    const double r = 10.0, turn = M_PI * r / 10.0;
    if (t <= from) return std::array<double, 3>{10.0 * t, 0.0, 0.0};
    if (t <= from + turn) {
      const double a = 10.0 * (t - from) / r;
      return std::array<double, 3>{10.0 * from + r * std::sin(a), r * (1.0 - std::cos(a)), 0.0};
    }
    return std::array<double, 3>{10.0 * from - 10.0 * (t - from - turn), 2.0 * r, 0.0};
  }};
}

// Epochs at `times` on `path`, of `quality`, with `deviation` on each axis.
std::vector<SolutionEpoch> epochs_on(const Path& path, const std::vector<double>& times, Q quality, double deviation) {
  std::vector<SolutionEpoch> epochs;
  for (double t : times) {
    const Ecef p = path.at(t);
    SolutionEpoch e = epoch(t, 0.0, quality, deviation);
    e.x = p.x;
    e.y = p.y;
    e.z = p.z;
    e.sde = e.sdu = deviation;
    epochs.push_back(e);
  }
  return epochs;
}

// A gap is bridged by the straight line only where the motion measured around it bounds the line's
// error; the bound then goes into the deviations and covers the true error. Epochs carry a deviation
// of 2 mm on each axis; the photo sits at `at` (seconds after the gap's first epoch).
TEST(Interpolation, GapsBridgedWhereTheMotionAroundBoundsTheLine) {
  struct Case {
    const char* what;
    Path path;
    std::vector<double> times;
    double at;  // seconds of the photo
    bool placed;
  } cases[] = {
      {"straight, 5 Hz, 0.6 s gap", kStraight, rover_times({{0, 5}}, 30, {15.2, 15.4}), 15.3, true},
      {"straight, 5 Hz, 1 s gap beside other missing epochs", kStraight,
       rover_times({{0, 5}}, 30, {14.4, 15.2, 15.4, 15.6, 15.8, 16.4, 16.6}), 15.5, true},
      {"straight, 1 Hz, one epoch missing", kStraight, rover_times({{0, 1}}, 30, {15}), 15.5, true},
      {"straight, 1 Hz, 4 s gap", kStraight, rover_times({{0, 1}}, 30, {14, 15, 16}), 15.5, true},
      {"straight, 1 Hz, 6 s gap: too long to bridge", kStraight, rover_times({{0, 1}}, 30, {13, 14, 15, 16, 17}), 15.5, false},
      {"curve of 2 km, 5 Hz, 1 s gap", curve(2000.0), rover_times({{0, 5}}, 30, {15.2, 15.4, 15.6, 15.8}), 15.5, true},
      {"curve of 2 km, 1 Hz, 2 s gap, photo near its end", curve(2000.0), rover_times({{0, 1}}, 30, {15}), 14.2, true},
      {"curve of 2 km, 1 Hz, 2 s gap, photo in its middle", curve(2000.0), rover_times({{0, 1}}, 30, {15}), 15.0, false},
      {"turn of 30 m, 5 Hz, one epoch missing", curve(30.0), rover_times({{0, 5}}, 30, {15.2}), 15.2, false},
      {"turn that starts inside a 1 s gap", turn_from(15.5, 30.0), rover_times({{0, 5}}, 30, {15.2, 15.4, 15.6, 15.8}), 15.5, false},
      {"turn that starts inside a 1 Hz gap", turn_from(15.5, 30.0), rover_times({{0, 1}}, 30, {15}), 15.2, false},
      {"climb that starts inside a 1 s gap", climb_from(15.5), rover_times({{0, 5}}, 30, {15.2, 15.4, 15.6, 15.8}), 15.5, false},
      {"U-turn inside a 4.6 s gap", u_turn_at(15.0), rover_times({{0, 5}}, 40, rover_times({{14.2, 5}}, 18.8)), 16.0, false},
      {"U-turn across a 22 s hole", u_turn_at(15.0), rover_times({{0, 5}}, 60, rover_times({{5.2, 5}}, 27.2)), 16.0, false},
      {"a gap on the first interval", kStraight, rover_times({{0, 1}}, 30, {1, 2}), 1.5, false},
      {"a gap on the last interval", kStraight, rover_times({{0, 1}}, 30, {28}), 28.5, false},
      {"a 1 Hz gap, one epoch, then a hole", kStraight, rover_times({{0, 1}}, 60, [] {
         auto missing = rover_times({{16, 1}}, 40);  // 16 to 39 s
         missing.push_back(14);
         return missing;
       }()),
       14.5, false},
  };
  for (const Case& c : cases) {
    const auto epochs = epochs_on(c.path, c.times, Q::Fix, 0.002);
    const auto fix = interpolate_solution(epochs, c.at);
    ASSERT_EQ(fix.has_value(), c.placed) << c.what;
    if (!fix) continue;
    const Ecef truth = c.path.at(c.at);
    const double error = std::hypot(fix->x - truth.x, fix->y - truth.y, fix->z - truth.z);
    const double sigma = std::hypot(fix->sdn, fix->sde, fix->sdu);
    const double bound = std::sqrt(std::max(0.0, sigma * sigma - 3 * 0.002 * 0.002));
    EXPECT_LE(error, bound + 1e-4) << c.what << ": error " << error << " m, bound " << bound << " m";
    EXPECT_LE(bound, kLargestBridgedError) << c.what;
    EXPECT_EQ(fix->quality, Q::Fix) << c.what;
  }
}

// Between ordinary epochs the deviations are the epochs' own (linear between them) widened only by
// the curve's own bound: over a change of rate on a gentle curve (0.02 m/s²) by at most a·Δ²/8; in a
// bridged gap they grow.
TEST(Interpolation, DeviationsGrowByTheCurvesBoundAndInGaps) {
  const auto deviation = [](double t) { return 0.002 + 0.0001 * t; };
  std::vector<SolutionEpoch> epochs;
  for (double t : rover_times({{0, 5}, {20, 1}}, 60, {10.0, 10.2, 40.0})) {
    const Ecef p = curve(5000.0).at(t);
    SolutionEpoch e = epoch(t, 0.0, Q::Fix, deviation(t));
    e.x = p.x;
    e.y = p.y;
    e.z = p.z;
    epochs.push_back(e);
  }
  const double acceleration = 10.0 * 10.0 / 5000.0;
  for (double t = 0.05; t < 59.0; t += 0.1) {
    const auto fix = interpolate_solution(epochs, t);
    ASSERT_TRUE(fix) << t;
    const bool in_gap = (t > 9.8 && t < 10.4) || (t > 39.0 && t < 41.0);
    if (in_gap) {
      EXPECT_GT(std::hypot(fix->sdn, fix->sde), std::hypot(deviation(t), 2 * deviation(t))) << t;
      continue;
    }
    const double step = t < 20.0 ? 0.2 : 1.0;
    const double own[3] = {deviation(t), 2 * deviation(t), 3 * deviation(t)};
    const double got[3] = {fix->sdn, fix->sde, fix->sdu};
    for (int axis = 0; axis < 3; ++axis) {
      EXPECT_GE(got[axis], own[axis] - 1e-12) << t;
      EXPECT_LE(std::sqrt(std::max(0.0, got[axis] * got[axis] - own[axis] * own[axis])), acceleration * step * step / 8.0 + 1e-9) << t;
    }
  }
}

// North at 10 m/s until 10.3 s, a half circle of 30 m radius (3.3 m/s², as a survey line's turn),
// then south.
const Path kSurveyTurn{[](double t) {
  constexpr double from = 10.3, r = 30.0, turn = M_PI * r / 10.0;
  if (t <= from) return std::array<double, 3>{10.0 * t, 0.0, 0.0};
  if (t <= from + turn) {
    const double a = 10.0 * (t - from) / r;
    return std::array<double, 3>{10.0 * from + r * std::sin(a), r * (1.0 - std::cos(a)), 0.0};
  }
  return std::array<double, 3>{10.0 * from - 10.0 * (t - from - turn), 2.0 * r, 0.0};
}};

// The error north, east and up of `fix` against `truth`.
std::array<double, 3> local_error(const InterpolatedFix& fix, const Ecef& truth) {
  const Geodetic at = ecef_to_geodetic(truth.x, truth.y, truth.z);
  const LocalAxes axes = local_axes(at.latitude, at.longitude);
  const std::array<double, 3> d{fix.x - truth.x, fix.y - truth.y, fix.z - truth.z};
  const auto dot = [&](const std::array<double, 3>& axis) { return axis[0] * d[0] + axis[1] * d[1] + axis[2] * d[2]; };
  return {dot(axes.north), dot(axes.east), dot(axes.up)};
}

// Between ordinary epochs the curve follows the motion its neighbours show: through a turn at 1 Hz
// (and after a change from 5 to 1 Hz) the interval after the turn, whose earlier neighbour is still in
// it, is straight where a cubic would overshoot by centimetres; and each axis's deviation covers the
// curve's own error (epochs exact, with 1 mm deviations).
TEST(Interpolation, BetweenOrdinaryEpochsTheCurveFollowsTheMotionAndSigmaCoversIt) {
  struct Case {
    const char* what;
    std::vector<double> times;
  } cases[] = {
      {"1 Hz", rover_times({{0, 1}}, 40)},
      {"5 Hz, then 1 Hz from 5 s", rover_times({{0, 5}, {5, 1}}, 40)},
      {"5 Hz", rover_times({{0, 5}}, 40)},
  };
  constexpr double kTurnEnd = 10.3 + M_PI * 3.0;
  for (const Case& c : cases) {
    const auto epochs = epochs_on(kSurveyTurn, c.times, Q::Fix, 0.001);
    double worst_on_the_line = 0.0, worst_sigmas = 0.0;
    for (double t = epochs[1].tow + 0.01; t < epochs[epochs.size() - 2].tow; t += 0.05) {
      const auto fix = interpolate_solution(epochs, t);
      ASSERT_TRUE(fix) << c.what << " " << t;
      const auto error = local_error(*fix, kSurveyTurn.at(t));
      const double sigma[3] = {fix->sdn, fix->sde, fix->sdu};
      for (int axis = 0; axis < 3; ++axis) worst_sigmas = std::max(worst_sigmas, std::abs(error[axis]) / sigma[axis]);
      if (t > kTurnEnd + 1.0) worst_on_the_line = std::max(worst_on_the_line, std::hypot(error[0], error[1], error[2]));
      if (t < 9.0) {
        EXPECT_NEAR(fix->sdn, 0.001, 1e-9) << c.what << " " << t;  // nothing added on a straight line
      }
    }
    EXPECT_LT(worst_on_the_line, 0.0005) << c.what;
    EXPECT_LE(worst_sigmas, 3.0) << c.what;
  }
}

// A gap is bridged where the line's bound is within what the positions either side claim: a float
// track's decimetres beside one missing epoch in a 50 m curve (bound 4 cm), not a fix's millimetres.
TEST(Interpolation, AGapIsJudgedAgainstWhatItsEndsClaim) {
  struct Case {
    Q quality;
    double deviation;  // on each axis
    bool placed;
  } cases[] = {{Q::Float, 0.05, true}, {Q::Float, 0.03, true}, {Q::Fix, 0.005, false}};
  for (const Case& c : cases) {
    const auto epochs = epochs_on(curve(50.0), rover_times({{0, 5}}, 30, {15.2}), c.quality, c.deviation);
    const auto fix = interpolate_solution(epochs, 15.2);
    ASSERT_EQ(fix.has_value(), c.placed) << c.deviation;
    if (!fix) continue;
    EXPECT_EQ(fix->quality, c.quality);
    const auto error = local_error(*fix, curve(50.0).at(15.2));
    EXPECT_GT(std::hypot(error[0], error[1], error[2]), 0.03);  // the line is centimetres off
    EXPECT_LE(std::abs(error[0]), fix->sdn) << c.deviation;
    EXPECT_LE(std::abs(error[1]), fix->sde) << c.deviation;
  }
}

// The former rule, kept to compare other solutions: every interval longer than the given step is a
// hole, none bridged, and only the epoch that ends it keeps its own position.
TEST(Interpolation, WithAFixedLongestStep) {
  std::vector<SolutionEpoch> epochs;
  for (double t : rover_times({{0, 5}}, 10, {4.0, 6.0, 6.2})) epochs.push_back(epoch(t, t));
  struct Case {
    double tow, longest_step;
    std::optional<double> x;
  } cases[] = {
      {4.1, 0.401, 4.1},  // one missing epoch within the step
      {6.1, 0.401, std::nullopt},
      {6.4, 0.401, 6.4},  // the epoch that ends the hole
      {6.1, 0.601, 6.1},
      {2.1, 0.1, std::nullopt},
      {6.1, INFINITY, 6.1},
  };
  for (const Case& c : cases) {
    const auto fix = interpolate_solution(epochs, c.tow, c.longest_step);
    ASSERT_EQ(fix.has_value(), c.x.has_value()) << c.tow << " " << c.longest_step;
    if (c.x) {
      EXPECT_NEAR(fix->x, *c.x, 1e-9) << c.tow;
    }
  }
}

TEST(Interpolation, LongestStepIsTwiceTheMedianStep) {
  struct Case {
    std::vector<double> tows;
    double longest;
  } cases[] = {
      {{}, 0.0},
      {{5.0}, 0.0},
      {{5.0, 5.0}, 0.0},
      {{1.0, 2.0, 3.0, 4.0}, 2.001},
      {{0.0, 0.2, 0.4, 0.6, 30.6, 30.8, 31.0}, 0.401},  // the hole does not move the median
      {{0.0, 1.0, 1.0, 2.0, 3.0}, 2.001},              // equal times are no step
  };
  for (const Case& c : cases) EXPECT_NEAR(longest_ordinary_step(c.tows), c.longest, 1e-9) << c.tows.size();
}

}  // namespace
}  // namespace kestrivon::processing
