// Any bytes through the observation-period scan.
#include <kestrivon/parsers/rinex_scan.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

// Raw bytes become the text with no UTF-8 check; any range found is formatted at both ends, so
// formatting must cope with field values of any size.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto range = kestrivon::parsers::read_obs_time_range_text(text)) {
    (void)kestrivon::parsers::format_date_time(range->first);
    (void)kestrivon::parsers::format_date_time(range->last);
  }
  return 0;
}
