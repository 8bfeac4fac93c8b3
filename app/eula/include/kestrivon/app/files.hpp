#pragma once
// Whole-file reads and writes with the operating system's own error texts, "{message} (os error {code})".
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrivon::app {

// The system's message for an error number (trailing white space removed) followed by " (os error {n})".
std::string os_error_text(int error_number);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The file's whole content, or the system's error text.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

// Creates the folder and every missing parent; an existing folder is fine.
std::expected<void, std::string> create_folders(const std::filesystem::path& folder);

// Creates the file or replaces its whole content, in one write (no temporary file).
std::expected<void, std::string> write_whole_file(const std::filesystem::path& path, std::string_view content);

}  // namespace kestrivon::app
