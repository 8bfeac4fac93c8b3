#pragma once
// Paths as the user sees them: UTF-8 text in which bytes that are no valid UTF-8 become U+FFFD.
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrivon::maps {

std::string lossy_utf8(std::string_view bytes);
std::string path_display(const std::filesystem::path& path);

}  // namespace kestrivon::maps
