// Any JSON text as the run request: it reads or answers the reader's error, and a request that reads
// maps onto options or one failure text.
#include <kestrivon/processing/options.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrivon;
  const auto value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  const auto request = processing::read_ppk_request(*value);
  if (!request) {
    if (request.error().empty()) std::abort();
    return 0;
  }
  const auto options = processing::processing_options_from_request(*request);
  if (options && options->systems.empty()) std::abort();
  if (!options && options.error().empty()) std::abort();
  return 0;
}
