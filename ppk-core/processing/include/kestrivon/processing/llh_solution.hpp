#pragma once
// Writing a solution in the engine's latitude/longitude/height layout, the layout every reader of
// `solution.pos` expects.
#include <kestrivon/processing/ecef_solution.hpp>

#include <span>
#include <string>
#include <string_view>

namespace kestrivon::processing {

// The header of a latitude/longitude/height solution made from the header lines of an ECEF one: its
// "%" lines up to the column names, with the legend and column lines for latitude, longitude and
// height and the solution line naming `solution` ("Forward", "Backward", "Combined"). A line that
// does not start with "%" before the column names continues the line before it (a path holding a
// line break): it is joined to it with "?" for the break, so the header stays whole.
std::string llh_header(std::string_view ecef_text, std::string_view solution);

// The engine's latitude/longitude/height layout, one line per epoch after `header`: week, seconds of
// week, latitude, longitude, height, Q, ns, sdn, sde, sdu, sdne, sdeu, sdun, age, ratio (the cross
// terms of the local covariance as signed roots).
std::string format_llh_solution(std::string_view header, std::span<const EcefEpoch> epochs);

}  // namespace kestrivon::processing
