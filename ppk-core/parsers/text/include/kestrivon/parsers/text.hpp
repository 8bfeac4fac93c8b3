#pragma once
// Text reading shared by the GNSS file readers: whole-file and streamed UTF-8 reads, line splitting,
// white-space trimming and the two number forms the file formats use.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrivon::parsers {

// An operating-system error as the user sees it: the system's message (trailing white space removed)
// and its code, "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// Why a file could not be read as text: the operating system's message with its code
// ("No such file or directory (os error 2)"), or the UTF-8 fault.
struct TextReadError {
  std::string message;
};

// The whole file, which must be valid UTF-8.
std::expected<std::string, TextReadError> read_utf8_file(const std::filesystem::path& path);

// Receives the lines of a text one by one (without their line breaks). Returning false means the sink
// needs no further lines; the reader then only finishes its checks.
class LineSink {
public:
  virtual ~LineSink() = default;
  virtual bool line(std::string_view text) = 0;
};

// Streams the file through `sink` line by line without holding the whole file, and checks that the
// whole file is valid UTF-8. On an error the lines already delivered must be disregarded by the caller.
std::expected<void, TextReadError> stream_utf8_lines(const std::filesystem::path& path, LineSink& sink);

// Splits `text` at line feeds; a carriage return directly before a line feed belongs to the break and
// a final line feed does not start another line. Stops early when the sink returns false.
void split_lines(std::string_view text, LineSink& sink);

bool is_valid_utf8(std::string_view bytes);

// Unicode white space (the White_Space property), decoded from UTF-8 at the start or end of `text`.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// Pieces between runs of Unicode white space; never empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Decimal digits with an optional leading "+", from 0 to 4294967295; nothing else.
std::optional<std::uint32_t> parse_unsigned(std::string_view text);
// A finite 64-bit float in decimal text: optional sign, digits with an optional fraction, optional
// exponent. No spaces, no hexadecimal form, no words for infinity or not-a-number.
std::optional<double> parse_decimal(std::string_view text);

void ascii_lower_in_place(std::string& text);

}  // namespace kestrivon::parsers
