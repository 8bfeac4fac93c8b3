#pragma once
// Reading the engine's own solution text of one direction, in ECEF with the full covariance.
#include <kestrivon/parsers/solution.hpp>
#include <kestrivon/processing/matrix3.hpp>
#include <kestrivon/processing/wgs84.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrivon::processing {

// One epoch of a single-direction solution as the engine writes it in ECEF: week, seconds of week,
// x, y, z, Q, ns, sdx, sdy, sdz, sdxy, sdyz, sdzx, age, ratio (the cross terms as signed roots).
struct EcefEpoch {
  std::uint32_t week = 0;
  double tow = 0.0;
  Ecef position;
  Matrix3 covariance{};  // m², symmetric
  int status = 0;        // the engine's quality flag: 1 fix, 2 float, 3 sbas, 4 dgps, 5 single; lower is better
  int ns = 0;
  double age = 0.0;
  double ratio = 0.0;
};

// The engine's quality flags the combination speaks of.
inline constexpr int kFixStatus = 1;
inline constexpr int kFloatStatus = 2;

// The data lines of an ECEF solution text; "%" lines and blank lines are skipped, as are lines whose
// time does not read. An epoch whose position or covariance the engine wrote as not a number ("nan",
// "-nan", "inf": a covariance gone bad in its filter) is left out, like an epoch it did not solve. Any
// other unreadable field fails with Format (line number, "invalid sdx" …).
std::expected<std::vector<EcefEpoch>, parsers::SolutionError> parse_ecef_solution(std::string_view text);

// Seconds from b to a.
double seconds_between(const EcefEpoch& a, const EcefEpoch& b);
bool earlier(const EcefEpoch& a, const EcefEpoch& b);

// The header line naming the engine's base: "% ref pos   :" x y z.
inline constexpr std::string_view kReferencePositionLine = "% ref pos   :";

// The base's ECEF position of one "% ref pos   :" header line; none for another line.
std::optional<Ecef> reference_position_of_line(std::string_view line);

// The base position an ECEF solution names in its header; none when it names none.
std::optional<Ecef> reference_position(std::string_view ecef_text);

}  // namespace kestrivon::processing
