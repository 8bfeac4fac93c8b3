// Any bytes as the first line of a navigation record, and as a column range.
#include <kestrivon/parsers/rinex_scan.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrivon::parsers;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (const auto time = parse_nav_record_time(line)) {
    if (line.size() <= 22) __builtin_trap();
    (void)format_date_time(*time);
  }
  if (size >= 2) (void)parse_uint_columns(line.substr(2), data[0] % 40, data[1] % 40);
  return 0;
}
