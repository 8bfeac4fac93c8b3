#pragma once
// Which base position and antenna offset a run uses: the manual entry, the base file's RINEX header
// (APPROX POSITION XYZ, ANTENNA: DELTA H/E/N), or neither (RTKLIB then averages the base's solutions).
#include <kestrivon/processing/base_station.hpp>
#include <kestrivon/processing/options.hpp>

#include <filesystem>
#include <optional>

namespace kestrivon::processing {

struct BaseHeaderInfo {
  std::optional<Ecef> position;         // absent when RTKLIB is to average
  std::optional<Ecef> header_position;  // the header's position whenever it is valid
  AntennaDelta antenna_delta;
  PositionSource position_source = PositionSource::averaged;  // manual, rinex_header or averaged
  PositionSource antenna_source = PositionSource::none;       // manual, rinex_header or none
};

// Never fails: a file that cannot be read counts as a header without the two lines. Reads up to
// "END OF HEADER" (the whole file without it); the first valid line of each label wins.
BaseHeaderInfo read_base_header(const ProcessingOptions& options, const std::filesystem::path& base_path);

}  // namespace kestrivon::processing
