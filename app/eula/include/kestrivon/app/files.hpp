#pragma once
// Whole-file reads and writes with the operating system's own error texts, "{message} (os error {code})".
#include <kestrivon/parsers/text.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrivon::app {

using parsers::os_error_text;

using parsers::is_valid_utf8;

// The whole content of a regular file of at most `limit` bytes, or the error text (the system's, or
// why the file is not read).
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path,
                                                        std::uint64_t limit = parsers::kUnlimited);

// Creates the folder and every missing parent; an existing folder is fine.
std::expected<void, std::string> create_folders(const std::filesystem::path& folder);

// Creates the file or replaces its whole content, in one write (no temporary file). Only a regular
// file is written; the open never waits for a FIFO's reader.
std::expected<void, std::string> write_whole_file(const std::filesystem::path& path, std::string_view content);

}  // namespace kestrivon::app
