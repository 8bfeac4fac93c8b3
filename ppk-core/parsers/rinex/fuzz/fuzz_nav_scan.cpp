// Any bytes through the navigation scan. A summary's counts must agree with its total, and its first
// epoch may not come after its last.
#include <kestrivon/parsers/rinex_scan.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrivon::parsers;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto summary = scan_nav_text(text);
  if (!summary) return 0;
  std::uint64_t by_day = 0;
  std::uint64_t by_system = 0;
  for (const auto& day : summary->days) by_day += day.count;
  for (const auto& system : summary->systems) by_system += system.count;
  if (summary->total == 0 || by_day != summary->total || by_system != summary->total) __builtin_trap();
  if (summary->first > summary->last) __builtin_trap();
  const auto day = dominant_nav_day(*summary);
  if (!day || nav_day_count(*summary, *day) == 0) __builtin_trap();
  (void)format_date(*day);
  (void)copy_systems(*summary);
  return 0;
}
