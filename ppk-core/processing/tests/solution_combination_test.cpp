#include <kestrivon/processing/solution_combination.hpp>

#include "ecef_epochs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace kestrivon::processing {
namespace {


using namespace test_epochs;

// Two-frequency data: the engine sees a slip across any gap of these passes.
constexpr SlipChecks kChecked{kWidelaneMeanSpan};

TEST(FlooredCovariance, Cases) {
  struct Case {
    const char* name;
    Matrix3 input;
    Matrix3 expected;
  };
  const Case cases[] = {
      {"sound", diagonal(9 * mm2, 4 * mm2, 2 * mm2), diagonal(9 * mm2, 4 * mm2, 2 * mm2)},
      {"negative variance", diagonal(-3 * mm2, 4 * mm2, 9 * mm2), diagonal(mm2, 4 * mm2, 9 * mm2)},
      {"zero variance", diagonal(0.0, 4 * mm2, 9 * mm2), diagonal(mm2, 4 * mm2, 9 * mm2)},
      {"tiny variance", diagonal(1e-9, 4 * mm2, 9 * mm2), diagonal(mm2, 4 * mm2, 9 * mm2)},
      // Positive variances, yet indefinite: eigenvalues 9, −1, 1 (mm²); the diagonal alone looks sound.
      {"indefinite", {4 * mm2, 5 * mm2, 0, 5 * mm2, 4 * mm2, 0, 0, 0, mm2}, {5 * mm2, 4 * mm2, 0, 4 * mm2, 5 * mm2, 0, 0, 0, mm2}},
      // Made symmetric first: the mean of the two cross terms.
      {"asymmetric", {9 * mm2, 2 * mm2, 0, 0, 9 * mm2, 0, 0, 0, 9 * mm2}, {9 * mm2, mm2, 0, mm2, 9 * mm2, 0, 0, 0, 9 * mm2}},
      {"large", diagonal(900.0, 900.0, 1.0), diagonal(900.0, 900.0, 1.0)},
      {"not a number", diagonal(NAN, 4 * mm2, 9 * mm2), diagonal(mm2, 4 * mm2, 9 * mm2)},
  };
  for (const Case& c : cases) {
    const double scale = std::abs(c.expected[0]) + std::abs(c.expected[4]) + std::abs(c.expected[8]);
    expect_matrix_near(floored_covariance(c.input), c.expected, 1e-12 * scale, c.name);
  }
}

TEST(DirectionsAgree, FourSigmaPerAxisOnTheSummedVariances) {
  // (3 mm)² + (3 mm)² summed: 4σ = 4 √18 mm ≈ 16.97 mm on each axis.
  const EcefEpoch f = epoch(100.0, kFix);
  EXPECT_TRUE(directions_agree(f, epoch(100.0, kFix, moved(kPoint, 0.0169, -0.0169, 0.0169))));
  EXPECT_FALSE(directions_agree(f, epoch(100.0, kFix, moved(kPoint, 0.0, 0.0, 0.0171))));
  EXPECT_FALSE(directions_agree(f, epoch(100.0, kFix, moved(kPoint, -0.0171, 0.0, 0.0))));
}

// The table of the combination: one forward and one backward epoch of the same time.
TEST(CombineDirections, OneEpochOfBothDirections) {
  const Matrix3 q1 = diagonal(1e-4, 1e-4, 1e-4);
  const Matrix3 q4 = diagonal(4e-4, 4e-4, 4e-4);
  const Ecef off = moved(kPoint, 0.05, -0.05, 0.02);      // 5 cm: agrees with (1 cm, 2 cm) deviations
  const Ecef far = moved(kPoint, 0.20, 0.0, 0.0);         // 20 cm: beyond 4σ
  // The weighted mean of x_f (weight 4) and x_b (weight 1) when Q_f = Q_b / 4.
  auto mean = [](Ecef f, Ecef b) { return Ecef{0.8 * f.x + 0.2 * b.x, 0.8 * f.y + 0.2 * b.y, 0.8 * f.z + 0.2 * b.z}; };
  struct Case {
    const char* name;
    EcefEpoch forward;
    EcefEpoch backward;
    int status;
    Ecef position;
    Matrix3 covariance;
  };
  const Ecef metres = moved(kPoint, 3.0, 0.0, 0.0);        // 3 m: beyond what a float can claim
  // Disagreeing epochs carry the disagreement: Q + ¼·dr·drᵀ, here dr along x only.
  auto plus_x = [](Matrix3 q, double dx) {
    q[0] += 0.25 * dx * dx;
    return q;
  };
  const Case cases[] = {
      // The mean's covariance is twice (Q_f⁻¹ + Q_b⁻¹)⁻¹: the two directions are not independent, so two
      // identical ones are no better than one.
      {"identical", epoch(100.0, kFix, kPoint, q1), epoch(100.0, kFix, kPoint, q1), kFix, kPoint, q1},
      {"fix and fix agreeing", epoch(100.0, kFix, kPoint, q1), epoch(100.0, kFix, off, q4), kFix, mean(kPoint, off),
       diagonal(1.6e-4, 1.6e-4, 1.6e-4)},
      {"fix and fix disagreeing", epoch(100.0, kFix, kPoint, q1), epoch(100.0, kFix, far, q4), kFloat, mean(kPoint, far),
       plus_x(diagonal(1.6e-4, 1.6e-4, 1.6e-4), 0.20)},
      {"float and float disagreeing", epoch(100.0, kFloat, kPoint, q1), epoch(100.0, kFloat, far, q4), kFloat,
       mean(kPoint, far), plus_x(diagonal(1.6e-4, 1.6e-4, 1.6e-4), 0.20)},
      {"fix and float agreeing", epoch(100.0, kFloat, off, q4), epoch(100.0, kFix, kPoint, q1), kFix, kPoint, q1},
      // 20 cm is beyond the float's own 4σ but not beyond what a float can honestly claim.
      {"fix and float 20 cm apart", epoch(100.0, kFix, far, q1), epoch(100.0, kFloat, kPoint, q4), kFix, far, q1},
      {"fix and float 3 m apart", epoch(100.0, kFix, metres, q1), epoch(100.0, kFloat, kPoint, q4), kFloat, metres,
       plus_x(q1, 3.0)},
      {"float and single disagreeing", epoch(100.0, kSingle, far, q4), epoch(100.0, kFloat, kPoint, q1), kFloat, kPoint,
       plus_x(q1, 0.20)},
      {"float and single agreeing", epoch(100.0, kSingle, off, q4), epoch(100.0, kFloat, kPoint, q1), kFloat, kPoint, q1},
      // A fix whose engine variances are negative and zero: floored at (1 mm)² before the check, so two
      // fixes 1 mm apart agree and the result carries a sound covariance.
      {"negative and zero variance", epoch(100.0, kFix, kPoint, diagonal(-4e-6, 0.0, mm2)),
       epoch(100.0, kFix, moved(kPoint, 0.001, 0.001, 0.001), diagonal(0.0, -1e-7, mm2)), kFix,
       moved(kPoint, 0.0005, 0.0005, 0.0005), diagonal(mm2, mm2, mm2)},
  };
  for (const Case& c : cases) {
    const auto combined = combine_directions({&c.forward, 1}, {&c.backward, 1}, kChecked);
    ASSERT_EQ(combined.size(), 1u) << c.name;
    EXPECT_EQ(combined[0].status, c.status) << c.name;
    expect_position_near(combined[0].position, c.position, 1e-7, c.name);
    expect_matrix_near(combined[0].covariance, c.covariance, 1e-12 + 1e-8 * c.covariance[0], c.name);
    EXPECT_EQ(combined[0].week, 1700u) << c.name;
    EXPECT_DOUBLE_EQ(combined[0].tow, 100.0) << c.name;
  }
}

// A 5 Hz pass at 10 m/s along x. At epoch 10 a slip the engine missed moves both directions by the
// same 0.8 m: the forward run is wrong from there on, the backward run (processed from the end) before.
struct Pass {
  std::vector<EcefEpoch> forward, backward;
};

Pass slipped_pass(int forward_after, int backward_before) {
  Pass pass;
  for (int k = 0; k < 20; ++k) {
    const double tow = 300.0 + 0.2 * k;
    const Ecef truth = moved(kPoint, 2.0 * k, 0.0, 0.0);
    const Ecef slipped = moved(truth, 0.3, -0.5, 0.55);
    pass.forward.push_back(epoch(tow, k < 10 ? kFix : forward_after, k < 10 ? truth : slipped));
    pass.backward.push_back(epoch(tow, k < 10 ? backward_before : kFix, k < 10 ? slipped : truth));
  }
  std::reverse(pass.backward.begin(), pass.backward.end());  // written latest first
  return pass;
}

TEST(CombineDirections, EachDirectionUntilItCrossesASlip) {
  struct Case {
    const char* name;
    int forward_after, backward_before;
  } cases[] = {{"fixes on both sides", kFix, kFix}, {"floats on the wrong sides", kFloat, kFloat}};
  for (const Case& c : cases) {
    const Pass pass = slipped_pass(c.forward_after, c.backward_before);
    const auto combined = combine_directions(pass.forward, pass.backward, kChecked);
    ASSERT_EQ(combined.size(), 20u) << c.name;
    for (std::size_t k = 0; k < combined.size(); ++k) {
      EXPECT_EQ(combined[k].status, kFix) << c.name << " epoch " << k;
      expect_position_near(combined[k].position, moved(kPoint, 2.0 * static_cast<double>(k), 0.0, 0.0), 1e-9, c.name);
      expect_matrix_near(combined[k].covariance, diagonal(9 * mm2, 9 * mm2, 9 * mm2), 1e-15, c.name);
    }
  }
}

// Two fixes 0.8 m apart along the whole pass, with no jump in either track: nothing tells which one
// is right, so no epoch is Fix and every σ covers half the distance.
TEST(CombineDirections, FixesApartWithoutAJumpAreFloat) {
  Pass pass;
  const Ecef offset{0.3, -0.5, 0.55};
  for (int k = 0; k < 20; ++k) {
    const Ecef truth = moved(kPoint, 2.0 * k, 0.0, 0.0);
    pass.forward.push_back(epoch(300.0 + 0.2 * k, kFix, truth));
    pass.backward.push_back(epoch(300.0 + 0.2 * k, kFix, moved(truth, offset.x, offset.y, offset.z)));
  }
  const auto combined = combine_directions(pass.forward, pass.backward, kChecked);
  ASSERT_EQ(combined.size(), 20u);
  for (const EcefEpoch& e : combined) {
    EXPECT_EQ(e.status, kFloat);
    // Q = 2 · (9 mm²)/2 on the diagonal plus ¼·dr·drᵀ.
    const double dr[3] = {-offset.x, -offset.y, -offset.z};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        EXPECT_NEAR(e.covariance[static_cast<std::size_t>(i * 3 + j)], (i == j ? 9 * mm2 : 0.0) + 0.25 * dr[i] * dr[j], 1e-9);
      }
      EXPECT_GE(std::sqrt(e.covariance[static_cast<std::size_t>(i * 4)]), std::abs(dr[i]) / 2.0 - 1e-9);
    }
  }
}

// One direction along a 40-epoch 5 Hz pass at 10 m/s: per epoch its quality and its offset from the
// truth (a slip the engine missed, a converging float), as the engine writes it (the backward run
// latest first).
struct Stretch {
  int from, to;  // epochs [from, to)
  int status;
  Ecef offset;
  double variance = 9 * mm2;
};
constexpr int kPassEpochs = 40;
Ecef pass_truth(int k) { return moved(kPoint, 2.0 * k, 0.0, 0.0); }

std::vector<EcefEpoch> run_of(std::initializer_list<Stretch> stretches, bool backward) {
  std::vector<EcefEpoch> run;
  for (int k = 0; k < kPassEpochs; ++k) {
    for (const Stretch& s : stretches) {
      if (k < s.from || k >= s.to) continue;
      const Ecef at = moved(pass_truth(k), s.offset.x, s.offset.y, s.offset.z);
      run.push_back(epoch(300.0 + 0.2 * k, s.status, at, diagonal(s.variance, s.variance, s.variance)));
    }
  }
  if (backward) std::reverse(run.begin(), run.end());
  return run;
}

// Each epoch k of a combined 40-epoch pass is Fix at `truth(k)` where `fixed(k)`, Float elsewhere.
template <class Fixed, class Truth>
void expect_fixed_where(const std::vector<EcefEpoch>& combined, Fixed fixed, Truth truth, const std::string& name) {
  ASSERT_EQ(combined.size(), static_cast<std::size_t>(kPassEpochs)) << name;
  for (int k = 0; k < kPassEpochs; ++k) {
    const std::string at = name + ", epoch " + std::to_string(k);
    EXPECT_EQ(combined[static_cast<std::size_t>(k)].status, fixed(k) ? kFix : kFloat) << at;
    if (fixed(k)) expect_position_near(combined[static_cast<std::size_t>(k)].position, truth(k), 1e-9, at);
  }
}

constexpr Ecef kRight{0, 0, 0};
constexpr Ecef kSlipped{0.3, -0.5, 0.55};

// Which jumps of a direction's track mean a slip. The backward run is right from epoch 20 on and, its
// held fix having jumped at the slip, wrong before it; the forward run's own history decides what it
// keeps before the slip: a jump while its float converges or of a fix only just found is the filter
// settling, a jump of a fix held for ten epochs is a slip.
TEST(CombineDirections, AJumpIsASlipOnlyInAnEstablishedFix) {
  const auto backward = run_of({{0, 20, kFix, kSlipped}, {20, kPassEpochs, kFix, kRight}}, true);
  struct Case {
    const char* name;
    std::vector<EcefEpoch> forward;
    bool (*forward_kept)(int k);  // the forward fixes kept before the slip (the backward's from 20 on)
  };
  const Case cases[] = {
      {"a float converging, then a fix",
       run_of({{0, 5, kFloat, {0.4, 0.2, -0.3}, 0.01}, {5, kPassEpochs, kFix, kRight}}, false),
       [](int k) { return k >= 5; }},
      {"a first fix lost after three epochs",
       run_of({{0, 3, kFix, kRight}, {3, 6, kFloat, {0.3, 0.0, 0.0}, 0.01}, {6, kPassEpochs, kFix, kRight}}, false),
       [](int k) { return k < 3 || k >= 6; }},
      {"a fix held for twelve epochs that jumps",
       run_of({{0, 12, kFix, kRight}, {12, kPassEpochs, kFix, {0.0, 0.3, 0.0}}}, false), [](int k) { return k < 12; }},
  };
  for (const Case& c : cases) {
    expect_fixed_where(combine_directions(c.forward, backward, kChecked), [&](int k) { return k >= 20 || c.forward_kept(k); },
                       pass_truth, c.name);
  }
}

// Neither a change of the rover's rate nor a gap in its epochs is a jump (across a gap nothing can be
// told). Forward right throughout, its steps 0.2 s up to epoch 20 and then `later_step`; backward
// right from epoch 30 and wrong before, its fix having jumped at the slip.
TEST(CombineDirections, NeitherARateChangeNorAGapIsAJump) {
  struct Case {
    const char* name;
    double later_step;    // s
    double first_later;   // the step into epoch 20, s
    bool forward_kept;    // its fixes at epochs 20-29
  };
  const Case cases[] = {
      {"5 Hz, then 1 Hz", 1.0, 1.0, true},
      {"5 Hz, then 2 Hz", 0.5, 0.5, true},
      {"one epoch missing at 1 Hz", 1.0, 2.0, true},
      {"5 Hz with a 5 s gap", 0.2, 5.0, true},
      {"1 Hz after a 5 s gap", 1.0, 5.0, true},
  };
  for (const Case& c : cases) {
    std::vector<EcefEpoch> forward, backward;
    double t = 300.0;
    for (int k = 0; k < kPassEpochs; ++k) {
      if (k > 0) t += k < 20 ? 0.2 : (k == 20 ? c.first_later : c.later_step);
      const Ecef truth = moved(kPoint, 10.0 * (t - 300.0), 0.0, 0.0);
      forward.push_back(epoch(t, kFix, truth));
      backward.push_back(epoch(t, kFix, k < 30 ? moved(truth, kSlipped.x, kSlipped.y, kSlipped.z) : truth));
    }
    std::reverse(backward.begin(), backward.end());
    expect_fixed_where(combine_directions(forward, backward, kChecked), [&](int k) { return k < 20 || k >= 30 || c.forward_kept; },
                       [&](int k) { return forward[static_cast<std::size_t>(k)].position; }, c.name);
  }
}

// A fix judged against a float of the other direction: whether that float can refuse it depends on
// the float's own history in the stretch.
TEST(CombineDirections, AFloatIsJudgedByItsHistory) {
  struct Case {
    const char* name;
    std::vector<EcefEpoch> forward, backward;
    bool all_fixed;   // every epoch Fix at the truth, or every one Float
    int except = -1;  // but this one
  };
  const Case cases[] = {
      // After a slip the forward run's float is 2.5 m off with a held σ of 14 mm: having jumped, it
      // cannot refuse the backward fix (at (0.5 m)² it would, 2.5 m being beyond 4σ).
      {"a float that jumped", run_of({{0, 20, kFix, kRight}, {20, kPassEpochs, kFloat, {2.5, 0.0, 0.0}, 2e-4}}, false),
       run_of({{0, 20, kFix, kSlipped}, {20, kPassEpochs, kFix, kRight}}, true), true},
      // One float epoch of a forward fix that disagrees with a backward fix 10 cm high everywhere: the
      // float continues the fix and keeps refusing the backward fix at its own σ.
      {"a float continuing a fix",
       run_of({{0, 10, kFix, kRight}, {10, 11, kFloat, {0.003, 0.0, 0.0}, 25 * mm2}, {11, kPassEpochs, kFix, kRight}}, false),
       run_of({{0, kPassEpochs, kFix, {0.0, 0.0, 0.10}}}, true), false},
      // A fix of one epoch (the engine snapping at a slip and dropping it again) is no established fix:
      // the float after it is judged at no better than 0.5 m, and the backward fix 30 cm away is kept
      // (but where the two fixes disagree).
      {"a float after a fix of one epoch",
       run_of({{0, 10, kFloat, {0.3, 0.0, 0.0}, 25 * mm2}, {10, 11, kFix, {0.3, 0.0, 0.0}},
               {11, kPassEpochs, kFloat, {0.3, 0.0, 0.0}, 25 * mm2}},
              false),
       run_of({{0, kPassEpochs, kFix, kRight}}, true), true, 10},
      // A float with no fix behind it claims no better than 0.5 m: a fix 20 cm from it is kept.
      {"a float without a fix behind it", run_of({{0, kPassEpochs, kFloat, {0.2, 0.0, 0.0}, 25 * mm2}}, false),
       run_of({{0, kPassEpochs, kFix, kRight}}, true), true},
  };
  for (const Case& c : cases) {
    expect_fixed_where(combine_directions(c.forward, c.backward, kChecked), [&](int k) { return c.all_fixed != (k == c.except); }, pass_truth, c.name);
  }
}

// Epochs of one direction alone are kept, a fix as it is; a float there has nothing to be checked
// against and is reported with no less than (0.5 m)² on every axis.
TEST(CombineDirections, ALoneDirection) {
  struct Case {
    const char* name;
    int status;
    Matrix3 covariance, expected;
  };
  // The epochs' base data is 0.2 s old: (1.5 mm/s · 0.2 s)² more on every axis.
  const double s = std::pow(kSpeedOfLight * kStaleBaseClockStability * 0.2, 2);
  const Case cases[] = {
      {"fix", kFix, diagonal(4 * mm2, 9 * mm2, 16 * mm2), diagonal(4 * mm2 + s, 9 * mm2 + s, 16 * mm2 + s)},
      {"float just started", kFloat, diagonal(0.01, 0.01, 0.0121), diagonal(0.25, 0.25, 0.25)},
      {"float beyond the floor on one axis", kFloat, diagonal(0.01, 0.01, 0.36), diagonal(0.25, 0.25, 0.36 + s)},
      {"single", kSingle, diagonal(4.0, 4.0, 9.0), diagonal(4.0 + s, 4.0 + s, 9.0 + s)},
  };
  for (const Case& c : cases) {
    // The backward run alone at the end, after the forward run stopped at 100.2.
    const std::vector<EcefEpoch> forward = {epoch(100.0, kFix), epoch(100.2, kFix)};
    const std::vector<EcefEpoch> backward = {epoch(100.4, c.status, kPoint, c.covariance), epoch(100.2, kFix),
                                             epoch(100.0, kFix)};
    const auto combined = combine_directions(forward, backward, kChecked);
    ASSERT_EQ(combined.size(), 3u) << c.name;
    EXPECT_EQ(combined[2].status, c.status) << c.name;
    expect_matrix_near(combined[2].covariance, c.expected, 1e-12, c.name);
    // The same epoch as the forward run's only one.
    const auto forward_alone = combine_directions({&backward[0], 1}, {}, kChecked);
    ASSERT_EQ(forward_alone.size(), 1u) << c.name;
    expect_matrix_near(forward_alone[0].covariance, c.expected, 1e-12, c.name);
  }
}

// A base logging every 30 s with one epoch missing (base data at 0, 30, 90, 120 s): at 1 Hz the forward
// run uses the last base epoch (ages 0…29 s), the backward run the next one (ages −30…−1 s), and each
// stops at the engine's 30 s. Inside the gap each direction is alone and carries the stale data's
// error; its fix stays Fix while the direction is trusted since the two last agreed and its base data
// is at most 15 s old, and is Float (at no better than 0.5 m) once the direction's held fix jumped on
// its way into the gap.
TEST(CombineDirections, ALoneFixOnStaleBaseData) {
  for (const bool jumped : {false, true}) {
    std::vector<EcefEpoch> forward, backward;
    for (int t = 0; t <= 120; ++t) {
      const double since = t < 30 ? t : (t < 90 ? t - 30 : t - 90), until = t < 30 ? 30 - t : (t < 90 ? 90 - t : 120 - t);
      // The forward run's held fix jumps by 0.4 m at 40 s, ten seconds into the gap.
      const Ecef at = jumped && t >= 40 && t < 60 ? moved(kPoint, 0.4, 0.0, 0.0) : kPoint;
      EcefEpoch f = epoch(t, kFix, at), b = epoch(t, kFix);
      f.age = since;
      b.age = -until;
      if (since <= 30) forward.push_back(f);
      if (until <= 30) backward.push_back(b);
    }
    const auto combined = combine_directions(forward, backward, kChecked);
    ASSERT_EQ(combined.size(), 121u);
    for (const EcefEpoch& e : combined) {
      const int t = static_cast<int>(std::lround(e.tow));
      const bool alone = t > 60 && t < 90 ? true : (t >= 30 && t < 60);
      const double age = alone ? std::abs(t < 60 ? t - 30.0 : t - 90.0) : 0.0;
      SCOPED_TRACE(std::to_string(t) + (jumped ? " s, jumped" : " s"));
      const bool untrusted = jumped && t >= 40 && t < 60;
      EXPECT_EQ(e.status, untrusted || age > kOldestBaseOfALoneFix ? kFloat : kFix);
      if (!alone) continue;
      // A trusted fix on older base data is Float at its own σ and the stale data's, not at 0.5 m.
      const double stale = std::pow(kSpeedOfLight * kStaleBaseClockStability * age, 2);
      EXPECT_NEAR(e.covariance[0], untrusted ? kFloatVarianceFloor : 9 * mm2 + stale, 1e-12);
    }
  }
}

// Across a gap in the base file the engine goes on with the last base observations: epochs whose base
// data is older than twice the base's spacing are left out, so that the trajectory has a hole there.
// 5 Hz epochs over 20 s, the base silent from 8 s to 14 s (the ages run on from 8 s, or back from 14 s).
TEST(WithFlooredCovariances, EpochsOnStaleBaseDataAreLeftOut) {
  for (const double base_spacing : {0.2, 1.0}) {
    std::vector<EcefEpoch> epochs;
    for (int k = 0; k <= 100; ++k) {
      const double t = 0.2 * k;
      EcefEpoch e = epoch(t, kFix);
      const bool silent = t > 8.0 + 1e-9 && t < 14.0 - 1e-9;
      e.age = silent ? t - 8.0 : (base_spacing > 0.2 ? std::fmod(t + 1e-9, base_spacing) - 1e-9 : 0.0);
      if (silent && t > 11.0) e.age = t - 14.0;  // the base data after the gap, written negative
      epochs.push_back(e);
    }
    // Without the silence: twice the spacing the ages tell (2 × 0.4 s + one rover step) and the time resolution.
    std::vector<EcefEpoch> steady = epochs;
    for (EcefEpoch& e : steady) e.age = base_spacing > 0.2 ? std::fmod(e.tow + 1e-9, base_spacing) - 1e-9 : 0.0;
    EXPECT_NEAR(longest_base_age(steady), base_spacing > 0.2 ? 2.001 : 0.401, 1e-9) << base_spacing << " s base";
    const auto kept = with_floored_covariances(epochs);
    for (const EcefEpoch& e : epochs) {
      const bool silent = e.tow > 8.0 + 1e-9 && e.tow < 14.0 - 1e-9;
      const bool is_kept = std::any_of(kept.begin(), kept.end(), [&](const EcefEpoch& k) { return k.tow == e.tow; });
      // A synchronous base bridges one missing epoch (0.2 s), a 1 Hz base (ages 0 … 0.8 s: a spacing of
      // twice the median age and one rover step, 1 s) two seconds.
      const double age = std::abs(e.age);
      const double longest = base_spacing > 0.2 ? 2.0 : 0.4;
      const bool expected = !silent || age <= longest;
      const bool either = silent && age > longest && age <= 2.9;  // the silent ages move the median
      if (!either) {
        EXPECT_EQ(is_kept, expected) << base_spacing << " s base, epoch " << e.tow;
      }
    }
  }
}

// Correlated covariances: the mean is the full matrix formula, not an axis-by-axis one.
TEST(CombineDirections, CorrelatedCovariances) {
  const Matrix3 qf = {5e-6, 4e-6, 0, 4e-6, 5e-6, 0, 0, 0, 2e-6};
  const Matrix3 qb = diagonal(2e-6, 2e-6, 2e-6);
  const EcefEpoch f = epoch(10.0, kFix, kPoint, qf);
  const EcefEpoch b = epoch(10.0, kFix, moved(kPoint, 0.002, 0.0, 0.0), qb);
  const auto combined = combine_directions({&f, 1}, {&b, 1}, kChecked);
  ASSERT_EQ(combined.size(), 1u);
  // On x, y: Q_f⁻¹ = [[5,−4],[−4,5]]/9, Q_b⁻¹ = I/2, so (Q_f⁻¹ + Q_b⁻¹)⁻¹ = [[19,8],[8,19]]·2/33 (mm²),
  // reported twice over.
  const double k = 4.0 / 33.0 * mm2;
  expect_matrix_near(combined[0].covariance, {19 * k, 8 * k, 0, 8 * k, 19 * k, 0, 0, 0, 2 * mm2}, 1e-15, "covariance");
  // x = x_f + Q Q_b⁻¹ (x_b − x_f) with x_b − x_f = (2 mm, 0, 0): (19, 8)·2/33 mm.
  expect_position_near(combined[0].position, moved(kPoint, 0.038 / 33, 0.016 / 33, 0.0), 1e-9, "position");
}

TEST(CombineDirections, MatchesEpochsByTime) {
  // Forward from 100.0 to 100.6; backward (written latest first) from 100.8 down to 100.2, one epoch
  // 30 ms off and one 20 ms off its forward partner.
  const std::vector<EcefEpoch> forward = {epoch(100.0, kFix), epoch(100.2, kFix), epoch(100.4, kFix), epoch(100.6, kFix)};
  const std::vector<EcefEpoch> backward = {epoch(100.8, kFloat), epoch(100.62, kFix), epoch(100.43, kFix),
                                           epoch(100.2, kFix)};
  const auto combined = combine_directions(forward, backward, kChecked);
  const double times[] = {100.0, 100.2, 100.4, 100.43, 100.61, 100.8};
  const int statuses[] = {kFix, kFix, kFix, kFix, kFix, kFloat};
  ASSERT_EQ(combined.size(), std::size(times));
  for (std::size_t i = 0; i < combined.size(); ++i) {
    EXPECT_NEAR(combined[i].tow, times[i], 1e-9) << i;
    EXPECT_EQ(combined[i].status, statuses[i]) << i;
  }
  // Single-direction epochs keep their own values, with floored covariances.
  std::vector<EcefEpoch> backward_only = {epoch(5.0, kFix, kPoint, diagonal(-1.0, 0.0, 4e-6))};
  backward_only[0].age = 0.0;
  const auto alone = combine_directions({}, backward_only, kChecked);
  ASSERT_EQ(alone.size(), 1u);
  expect_matrix_near(alone[0].covariance, diagonal(mm2, mm2, 4e-6), 1e-15, "alone");
  EXPECT_EQ(alone[0].status, kFix);
  EXPECT_EQ(alone[0].ns, 20);
  EXPECT_TRUE(combine_directions({}, {}, kChecked).empty());
}

TEST(CombineDirections, AcrossTheWeekBoundary) {
  EcefEpoch f = epoch(604799.99, kFix);
  EcefEpoch b = epoch(0.01, kFix);
  b.week = 1701;
  const auto combined = combine_directions({&f, 1}, {&b, 1}, kChecked);
  ASSERT_EQ(combined.size(), 1u);
  EXPECT_EQ(combined[0].week, 1701u);
  EXPECT_NEAR(combined[0].tow, 0.0, 1e-6);
}

// The rules for one epoch of both directions, each where it speaks. Fixes 1 cm apart agree; 30 cm apart
// they do not, at millimetre σ or at a float's 0.5 m floor... unless the float is held.
TEST(CombineEpoch, EachRuleWhereItSpeaks) {
  const History trusted{}, suspect{true, false, false}, untested{false, true, false}, held{false, false, true};
  const Ecef near = moved(kPoint, 0.01, 0.0, 0.0), apart = moved(kPoint, 0.30, 0.0, 0.0), metres = moved(kPoint, 3.0, 0.0, 0.0);
  struct Case {
    const char* name;
    EcefEpoch forward, backward;
    History forward_history, backward_history;
    MatchedRule rule;
    int status;
    Ecef position;  // of the reported epoch, where one direction is kept
  };
  const Case cases[] = {
      {"agreeing fixes", epoch(1, kFix), epoch(1, kFix, near), suspect, untested, MatchedRule::Agreeing, kFix,
       moved(kPoint, 0.005, 0.0, 0.0)},
      {"a trusted fix against a suspect fix", epoch(1, kFix), epoch(1, kFix, apart), trusted, suspect,
       MatchedRule::TrustedFixAgainstUntrusted, kFix, kPoint},
      {"a trusted fix against an untested fix", epoch(1, kFix, apart), epoch(1, kFix), untested, trusted,
       MatchedRule::TrustedFixAgainstUntrusted, kFix, kPoint},
      {"a trusted fix against an untested held float", epoch(1, kFix), epoch(1, kFloat, apart), trusted,
       History{false, true, true}, MatchedRule::TrustedFixAgainstUntrusted, kFix, kPoint},
      {"a suspect fix against an untested fix", epoch(1, kFix), epoch(1, kFix, apart), suspect, untested,
       MatchedRule::Disagreeing, kFloat, moved(kPoint, 0.15, 0.0, 0.0)},
      {"an untested fix against an untested float", epoch(1, kFix), epoch(1, kFloat, metres), untested, untested,
       MatchedRule::Disagreeing, kFloat, kPoint},
      {"two trusted fixes apart", epoch(1, kFix), epoch(1, kFix, apart), trusted, trusted, MatchedRule::Disagreeing,
       kFloat, moved(kPoint, 0.15, 0.0, 0.0)},
      {"a trusted fix within a float's reach", epoch(1, kFix), epoch(1, kFloat, apart), trusted, trusted,
       MatchedRule::TrustedFixWithinTheFloat, kFix, kPoint},
      {"a trusted fix against a held float", epoch(1, kFix), epoch(1, kFloat, apart), trusted, held,
       MatchedRule::Disagreeing, kFloat, kPoint},
      {"a trusted fix out of a float's reach", epoch(1, kFloat, metres), epoch(1, kFix), trusted, trusted,
       MatchedRule::Disagreeing, kFloat, kPoint},
  };
  for (const Case& c : cases) {
    const MatchedEpoch got = combine_epoch(c.forward, c.backward, c.forward_history, c.backward_history);
    EXPECT_EQ(got.rule, c.rule) << c.name;
    EXPECT_EQ(got.reported.status, c.status) << c.name;
    expect_position_near(got.reported.position, c.position, 1e-6, c.name);
  }
}

// A direction alone: its fix stays Fix while the direction is trusted; anything not Fix keeps its own
// σ only where it is held by a trusted direction, else (0.5 m)² at least; the stale base data's error
// is added (0.2 s old here).
TEST(LoneEpoch, TrustAndTheFloor) {
  const double s = std::pow(kSpeedOfLight * kStaleBaseClockStability * 0.2, 2);
  const Matrix3 own = diagonal(9 * mm2, 9 * mm2, 9 * mm2), with_stale = diagonal(9 * mm2 + s, 9 * mm2 + s, 9 * mm2 + s);
  const Matrix3 floor = diagonal(kFloatVarianceFloor, kFloatVarianceFloor, kFloatVarianceFloor);
  struct Case {
    const char* name;
    int status;
    History history;
    int expected_status;
    Matrix3 expected;
  };
  const Case cases[] = {
      {"trusted fix", kFix, {}, kFix, with_stale},
      {"fix after a jump", kFix, {true, false, false}, kFloat, floor},
      {"fix after an untested gap", kFix, {false, true, false}, kFloat, floor},
      {"held float", kFloat, {false, false, true}, kFloat, with_stale},
      {"float", kFloat, {}, kFloat, floor},
      {"held float after an untested gap", kFloat, {false, true, true}, kFloat, floor},
  };
  for (const Case& c : cases) {
    const EcefEpoch got = lone_epoch(epoch(1, c.status, kPoint, own), c.history, kOldestBaseOfALoneFix);
    EXPECT_EQ(got.status, c.expected_status) << c.name;
    expect_matrix_near(got.covariance, c.expected, 1e-12, c.name);
  }
  // A trusted fix on base data 20 s old: Float at its own σ and the stale data's (3 cm per axis);
  // where any age of the run's base data is ordinary (a one-direction request), Fix.
  EcefEpoch stale = epoch(1, kFix, kPoint, own);
  stale.age = 20.0;
  const double s12 = std::pow(kSpeedOfLight * kStaleBaseClockStability * 20.0, 2);
  const EcefEpoch old = lone_epoch(stale, {}, kOldestBaseOfALoneFix);
  EXPECT_EQ(old.status, kFloat);
  expect_matrix_near(old.covariance, diagonal(9 * mm2 + s12, 9 * mm2 + s12, 9 * mm2 + s12), 1e-12, "20 s old");
  EXPECT_EQ(lone_epoch(stale, {}, std::numeric_limits<double>::infinity()).status, kFix);
}

// Which steps of a 5 Hz track are jumps: 0.8 m off the steps around it, where those agree; not next to
// a gap (a step more than twice the steps beside it), so a step of 1.75 times them still tells.
TEST(TrackJumps, AJumpAndTheGapsBesideIt) {
  struct Case {
    const char* name;
    double step_into_10;  // s; the others 0.2 s
    bool jumped;
  };
  const Case cases[] = {{"ordinary step", 0.2, true}, {"a step of 1.75 steps", 0.35, true}, {"a gap", 0.45, false}};
  for (const Case& c : cases) {
    std::vector<EcefEpoch> track;
    double t = 100.0;
    for (int k = 0; k < 20; ++k) {
      if (k > 0) t += k == 10 ? c.step_into_10 : 0.2;
      const Ecef at = moved(kPoint, 10.0 * (t - 100.0), 0.0, k >= 10 ? 0.8 : 0.0);
      track.push_back(epoch(t, kFix, at));
    }
    const std::vector<bool> jumped = track_jumps(track);
    for (int k = 0; k < 20; ++k) EXPECT_EQ(jumped[static_cast<std::size_t>(k)], k == 10 && c.jumped) << c.name << ", epoch " << k;
  }
}

// A direction's history along a 40-epoch 5 Hz pass, in its own processing order: suspicion once an
// established fix jumps, cleared where the two directions agree again; a held float no longer held
// after a jump; a gap the engine does not see across leaves it untested until they agree again.
TEST(DirectionHistories, SuspicionHoldAndUntestedGaps) {
  struct Case {
    const char* name;
    bool backward;
    std::vector<EcefEpoch> run;  // time order
    std::vector<bool> agreeing;
    std::vector<History> expected;  // per epoch
  };
  const auto pass = [](std::initializer_list<Stretch> stretches) { return run_of(stretches, false); };
  const auto agreeing = [](int from, int to) {
    std::vector<bool> a(kPassEpochs, false);
    for (int k = from; k < to; ++k) a[static_cast<std::size_t>(k)] = true;
    return a;
  };
  const auto expect = [](auto history_at) {
    std::vector<History> h;
    for (int k = 0; k < kPassEpochs; ++k) h.push_back(history_at(k));
    return h;
  };
  const Case cases[] = {
      // Fixed throughout, jumps at 12 and again at 30: suspect from 12, cleared where they agree (20-24),
      // suspect again from 30.
      {"suspicion cleared by agreement", false,
       pass({{0, 12, kFix, kRight}, {12, 30, kFix, {0.0, 0.3, 0.0}}, {30, kPassEpochs, kFix, {0.0, 0.6, 0.0}}}),
       agreeing(20, 25), expect([&](int k) { return History{(k >= 12 && k < 20) || k >= 30, false, false}; })},
      // Fixed to 11, then a float that continues the fix until it jumps at 15.
      {"a jump ends a held float", false,
       pass({{0, 12, kFix, kRight}, {12, 15, kFloat, kRight}, {15, kPassEpochs, kFloat, {0.0, 0.3, 0.0}}}),
       agreeing(0, 0), expect([&](int k) { return History{false, false, k >= 12 && k < 15}; })},
      // The backward run fixed throughout, its steps read from the end: the jump between 20 and 19
      // (into 19 in its order) makes it suspect at 19 and before.
      {"backward", true, pass({{0, 20, kFix, {0.0, 0.3, 0.0}}, {20, kPassEpochs, kFix, kRight}}), agreeing(0, 0),
       expect([&](int k) { return History{k < 20, false, false}; })},
  };
  for (const Case& c : cases) {
    const auto got = direction_histories(c.run, c.backward, c.agreeing, kChecked);
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    for (std::size_t k = 0; k < got.size(); ++k) {
      if (c.agreeing[k]) continue;  // not asked for
      EXPECT_EQ(got[k].suspect, c.expected[k].suspect) << c.name << ", epoch " << k;
      EXPECT_EQ(got[k].untested, c.expected[k].untested) << c.name << ", epoch " << k;
      EXPECT_EQ(got[k].held, c.expected[k].held) << c.name << ", epoch " << k;
    }
  }
  // A 3 s gap after epoch 19: untested from 20 on where the engine does not see across it (L1 data),
  // tested where it does.
  std::vector<EcefEpoch> run = run_of({{0, kPassEpochs, kFix, kRight}}, false);
  for (std::size_t k = 20; k < run.size(); ++k) run[k].tow += 3.0;
  for (const double checked : {0.0, kWidelaneMeanSpan}) {
    const auto got = direction_histories(run, false, std::vector<bool>(run.size(), false), SlipChecks{checked});
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].untested, checked == 0.0 && k >= 20) << checked << ", epoch " << k;
    }
  }
}

// A slip seen in both tracks at epoch 10 and a second one hidden in a 3 s gap after epoch 25, where
// no jump shows: before 10 only the forward run is right, after the gap only the backward run, between
// them neither. Where the engine cannot see across the gap (L1 data) both are untrusted in between
// and disagree: Float. Where it sees across it, a slip there would have been found: the backward run
// stays trusted.
TEST(CombineDirections, ASlipHiddenInAGapAfterAnother) {
  std::vector<EcefEpoch> forward, backward;
  const Ecef first{0.0, 0.3, 0.0}, both{0.2, 0.3, 0.0};
  for (int k = 0; k < kPassEpochs; ++k) {
    const double t = 300.0 + 0.2 * k + (k > 25 ? 3.0 : 0.0);
    const Ecef truth = moved(kPoint, 10.0 * (t - 300.0), 0.0, 0.0);
    const Ecef f = k < 10 ? truth : (k <= 25 ? moved(truth, first.x, first.y, first.z) : moved(truth, both.x, both.y, both.z));
    const Ecef b = k > 25 ? truth : (k >= 10 ? moved(truth, -both.x + first.x, 0.0, 0.0) : moved(truth, -both.x, -first.y, 0.0));
    forward.push_back(epoch(t, kFix, f));
    backward.push_back(epoch(t, kFix, b));
  }
  std::reverse(backward.begin(), backward.end());
  for (const double checked : {0.0, kWidelaneMeanSpan}) {
    const auto combined = combine_directions(forward, backward, SlipChecks{checked});
    ASSERT_EQ(combined.size(), static_cast<std::size_t>(kPassEpochs));
    for (int k = 0; k < kPassEpochs; ++k) {
      const bool fixed = k < 10 || k > 25 || checked > 0.0;
      EXPECT_EQ(combined[static_cast<std::size_t>(k)].status, fixed ? kFix : kFloat) << checked << ", epoch " << k;
    }
  }
}

// A one-direction request: every epoch a lone one. The forward run's established fix jumps at 12 (a
// slip it missed): its fixes after it are Float at (0.5 m)², and so is its float after a fix of a
// direction that did not jump only until the jump.
TEST(SingleDirection, EveryEpochALoneOne) {
  for (const bool backward : {false, true}) {
    // Forward: right before 12, slipped after. Backward (written latest first): right from 20, slipped before.
    std::vector<EcefEpoch> run = backward ? run_of({{0, 20, kFix, kSlipped}, {20, kPassEpochs, kFix, kRight}}, true)
                                          : run_of({{0, 12, kFix, kRight}, {12, kPassEpochs, kFix, kSlipped}}, false);
    const auto reported = single_direction(run, backward, kChecked);
    ASSERT_EQ(reported.size(), static_cast<std::size_t>(kPassEpochs));
    for (std::size_t i = 0; i < reported.size(); ++i) {
      const EcefEpoch& e = reported[i];
      const int k = static_cast<int>(std::lround((e.tow - 300.0) / 0.2));
      const bool right = backward ? k >= 20 : k < 12;
      EXPECT_EQ(e.tow, run[i].tow) << "the engine's order";
      EXPECT_EQ(e.status, right ? kFix : kFloat) << (backward ? "backward" : "forward") << ", epoch " << k;
      if (!right) {
        EXPECT_GE(e.covariance[0], kFloatVarianceFloor - 1e-12);
      }
    }
  }
}

}  // namespace
}  // namespace kestrivon::processing
