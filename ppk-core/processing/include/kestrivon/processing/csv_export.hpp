#pragma once
// The camera positions as a semicolon-separated file in the Windows-1251 code page, one line per
// photo, every line ending in CR LF.
#include <kestrivon/json/read.hpp>
#include <kestrivon/processing/camera_positions.hpp>

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrivon::processing {

struct ExportRequest {
  std::string path;  // used unchanged
  std::vector<CameraPosEntry> positions;
};

// An object {"path", "positions"} (keys in any order, each once) or an array [path, positions].
json::Read<ExportRequest> read_export_request(const json::Value& value);

// One byte per code point of the UTF-8 text: ASCII unchanged, А..я to 0xC0..0xFF, Ё 0xA8, ё 0xB8, and
// "?" for every other character (including those the code page could show).
std::string encode_cp1251(std::string_view text);

// Exactly `decimals` digits after a point, rounded from the double's exact value with ties to even;
// the sign of a negative value is kept even when the digits are all zero. Never the locale.
std::string fixed_decimals(double value, int decimals);

// The file's bytes: the header (with Yaw;Pitch;Roll when any position has an attitude value) and one
// line per position.
std::string positions_csv(std::span<const CameraPosEntry> positions);

// Writes the file (created or replaced) and answers "Экспортировано {} позиций в {}", or the Russian
// failure text.
std::expected<std::string, std::string> export_positions_csv(const ExportRequest& request);

}  // namespace kestrivon::processing
