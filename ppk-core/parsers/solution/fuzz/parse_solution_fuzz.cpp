// Any bytes given to the solution reader: it answers epochs or an error, and every epoch it keeps
// has a comparable time.
#include <kestrivon/parsers/solution.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto epochs = kestrivon::parsers::parse_solution(text);
  if (epochs) {
    for (const auto& epoch : *epochs) {
      if (!std::isfinite(epoch.tow) || !std::isfinite(epoch.latitude)) std::abort();
    }
  } else if (kestrivon::parsers::error_text(epochs.error()).empty()) {
    std::abort();
  }
  return 0;
}
