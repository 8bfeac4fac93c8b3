// Any JSON text as the export request: it reads or answers the reader's error; the positions that read
// make a CSV of one line per position, and their JSON reads back to the same positions.
#include <kestrivon/processing/csv_export.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrivon;
  const auto value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  const auto request = processing::read_export_request(*value);
  if (!request) {
    if (request.error().empty()) std::abort();
    return 0;
  }
  const std::string csv = processing::positions_csv(request->positions);
  if (static_cast<std::size_t>(std::count(csv.begin(), csv.end(), '\n')) < request->positions.size() + 1) std::abort();
  for (const auto& position : request->positions) {
    const auto text = processing::to_json(position).dump();
    const auto again = json::parse(text);
    if (!again) std::abort();
    const auto back = processing::read_camera_pos_entry(*again);
    if (!back || !(*back == position)) std::abort();
  }
  return 0;
}
