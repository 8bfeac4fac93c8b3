#include <kestrivon/processing/interpolation.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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
  for (const Case& c : cases) {
    std::vector<SolutionEpoch> epochs;
    for (double tow : c.tows) epochs.push_back(epoch(tow, 0.0));
    EXPECT_NEAR(longest_interpolated_step(epochs), c.longest, 1e-9) << c.tows.size();
  }
}

}  // namespace
}  // namespace kestrivon::processing
