#pragma once
// Reading the text of our input files the way their formats are written: whole files with the
// operating system's error text, UTF-8 checks, fields split at Unicode white space, and numbers read
// strictly (no locale, no surrounding blanks).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrivon::parsers {

// The operating system's message for an errno value followed by " (os error N)".
std::string os_error_text(int error_number);

// The whole file as bytes, or the os_error_text of the failure.
std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path);

bool is_valid_utf8(std::string_view bytes);
// Every invalid sequence (its longest valid-looking start) becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The code point at text[i], advancing i past it; an invalid sequence reads as U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& i);

// Unicode White_Space (tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000). Bytes that are not valid UTF-8 count as ordinary characters.
std::string_view trim_whitespace(std::string_view text);
std::vector<std::string_view> split_whitespace(std::string_view text);

// A finite decimal number: optional sign, digits with an optional point, optional exponent. Words for
// infinity and not-a-number are not numbers here; a value too small for a double reads as zero.
std::optional<double> parse_decimal(std::string_view text);
// Decimal digits with an optional leading "+", at most `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);
// Decimal digits with an optional leading "+" or "-".
std::optional<std::int64_t> parse_signed(std::string_view text);

}  // namespace kestrivon::parsers
