// Any bytes through the constellation count; the first byte picks the epoch limit. The list must
// come out sorted, one entry per letter.
#include <kestrivon/parsers/rinex_scan.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint32_t limit = data[0] % 32;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto counts = kestrivon::parsers::count_obs_systems_text(text, limit);
  for (std::size_t i = 1; i < counts.size(); ++i)
    if (counts[i - 1].letter >= counts[i].letter) __builtin_trap();
  for (const auto& entry : counts)
    if (entry.count == 0) __builtin_trap();
  return 0;
}
