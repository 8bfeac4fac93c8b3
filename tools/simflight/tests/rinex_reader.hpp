/*
 * Reads simulator files back through RTKLIB and provides small text helpers. read_rinex fills a
 * RinexRead, whose destructor releases RTKLIB's observation and navigation buffers. header_value
 * finds a RINEX header field by the label starting in column 61. split and lines cut text into
 * pieces.
 */
#pragma once
// Test support: the files read back through RTKLIB's own RINEX reader.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <rtklib.h>

namespace kestrivon::simflight::testing {

struct RinexRead {
  obs_t obs{};
  nav_t nav{};
  sta_t sta{};
  int status = 0;
  int epochs = 0;
  ~RinexRead() {
    freeobs(&obs);
    // The all-bits mask frees every kind of navigation data the reader may have filled.
    freenav(&nav, 0xFF);
  }
};

inline std::unique_ptr<RinexRead> read_rinex(const std::filesystem::path& file, int rcv = 1) {
  auto read = std::make_unique<RinexRead>();
  // rcv labels the receiver the observations belong to; status keeps readrnx's result so the test
  // can assert on it.
  read->status = readrnx(file.c_str(), rcv, "", &read->obs, &read->nav, &read->sta);
  // epochs is the count sortobs returns after ordering the observations by time.
  read->epochs = sortobs(&read->obs);
  uniqnav(&read->nav);
  return read;
}

// The first 60 characters of the header line with `label`, or "" when there is none.
inline std::string header_value(const std::string& text, std::string_view label) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string_view line(text.data() + at, (end == std::string::npos ? text.size() : end) - at);
    if (line.size() > 60 && line.substr(60).starts_with(label)) return std::string(line.substr(0, 60));
    // The scan stops at END OF HEADER, so data lines are never mistaken for labels.
    if (line.substr(60 < line.size() ? 60 : line.size()).starts_with("END OF HEADER")) break;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return {};
}

inline std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (true) {
    const std::size_t end = text.find(separator, at);
    // A trailing separator yields a final empty part, and empty text yields one empty part.
    parts.emplace_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return parts;
}

inline std::vector<std::string> lines(const std::string& text) {
  auto all = split(text, '\n');
  // Drops only the single empty part that a final newline leaves.
  if (!all.empty() && all.back().empty()) all.pop_back();
  return all;
}

}  // namespace kestrivon::simflight::testing
