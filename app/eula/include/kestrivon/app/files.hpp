#pragma once
// Whole-file reads and writes with the operating system's own error texts, "{message} (os error {code})".
#include <kestrivon/parsers/text.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrivon::app {

using parsers::os_error_text;

using parsers::is_valid_utf8;

// The file's whole content, or the system's error text.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

// Creates the folder and every missing parent; an existing folder is fine.
std::expected<void, std::string> create_folders(const std::filesystem::path& folder);

// Creates the file or replaces its whole content, in one write (no temporary file).
std::expected<void, std::string> write_whole_file(const std::filesystem::path& path, std::string_view content);

}  // namespace kestrivon::app
