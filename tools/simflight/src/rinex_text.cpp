/*
 * Captures a writer callback's output through an in-memory stream and overwrites the 20 characters
 * before the "PGM / RUN BY / DATE" label with a stamp made from `date`, so repeated runs give
 * identical headers. If the stream cannot be opened, the result is empty.
 */
#include <cstdlib>
#include <string_view>

#include "rinex_text.hpp"

namespace kestrivon::simflight {

std::string rinex_text(const std::function<void(FILE*)>& write, gtime_t date) {
  char* buffer = nullptr;
  std::size_t size = 0;
  FILE* fp = open_memstream(&buffer, &size);
  if (fp == nullptr) return {};
  write(fp);
  std::fclose(fp);
  std::string text(buffer, size);
  std::free(buffer);

  constexpr std::string_view label = "PGM / RUN BY / DATE";
  const std::size_t at = text.find(label);
  // Requiring 20 characters before the label keeps `at - 20` from wrapping around.
  if (at != std::string::npos && at >= 20) {
    double ep[6];
    time2epoch(date, ep);
    char stamp[24];
    // "YYYYMMDD HHMMSS UTC " is exactly 20 characters and fills the date field.
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d %02d%02d%02d UTC ", static_cast<int>(ep[0]), static_cast<int>(ep[1]),
                  static_cast<int>(ep[2]), static_cast<int>(ep[3]), static_cast<int>(ep[4]), static_cast<int>(ep[5]));
    text.replace(at - 20, 20, stamp, 20);
  }
  return text;
}

}  // namespace kestrivon::simflight
