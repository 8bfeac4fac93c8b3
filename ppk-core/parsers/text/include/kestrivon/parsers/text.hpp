#pragma once
// Text reading shared by the GNSS file readers: whole-file and streamed UTF-8 reads, line splitting,
// white-space trimming and the two number forms the file formats use.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrivon::parsers {

// An operating-system error as the user sees it: the system's message (trailing white space removed)
// and its code, "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// What a path names when it is not a regular file.
enum class FileKind { Regular, Folder, Fifo, Device, Socket, Other };

// Why a file could not be read: the operating system's message with its code ("No such file or
// directory (os error 2)"), a path that names no regular file, a file above the reader's size limit,
// or the UTF-8 fault. `message` is the English text the readers' callers insert into their own.
struct TextReadError {
  enum class Kind { System, NotRegular, TooLarge, InvalidUtf8 };
  std::string message;
  Kind kind = Kind::System;
  FileKind file_kind = FileKind::Regular;  // NotRegular: what the path names instead
  std::uint64_t size = 0;                  // TooLarge: the size found (at least limit + 1)
};

// No size limit: for files the program itself has written.
inline constexpr std::uint64_t kUnlimited = UINT64_MAX;

// A file open for reading that is known to be a regular file. Opening never waits: a FIFO without a
// writer, a device or a socket is refused (so is a folder), as is a path holding a NUL character,
// which would otherwise name another file. Files above `limit` bytes are refused as TooLarge.
class RegularFile {
public:
  static std::expected<RegularFile, TextReadError> open(const std::filesystem::path& path,
                                                        std::uint64_t limit = kUnlimited);
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  int descriptor() const { return fd_; }
  // The size when it was opened.
  std::uint64_t size() const { return size_; }
  // Hands the descriptor over to the caller, who closes it.
  int release();

private:
  RegularFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// What the path names (links followed), without opening it; the system error number when it cannot
// be examined (EINVAL for a path holding a NUL character).
std::expected<FileKind, int> file_kind_of(const std::filesystem::path& path);

// "{subject} не является обычным файлом (это папка): {path}": what a user is told when a path they
// chose names a folder, a FIFO, a device or a socket.
std::string not_regular_file_text(std::string_view subject, FileKind kind, std::string_view path);

// The whole file, at most `limit` bytes (a file that is or grows larger fails as TooLarge).
std::expected<std::string, TextReadError> read_file_bytes(const std::filesystem::path& path,
                                                          std::uint64_t limit = kUnlimited);

// The whole file, which must be valid UTF-8, at most `limit` bytes.
std::expected<std::string, TextReadError> read_utf8_file(const std::filesystem::path& path,
                                                         std::uint64_t limit = kUnlimited);

// The bytes as text when they are valid UTF-8, InvalidUtf8 otherwise: for a text that is not read
// straight from a file (one unpacked in memory).
std::expected<std::string, TextReadError> utf8_text(std::string bytes);

// Receives the lines of a text one by one (without their line breaks). Returning false means the sink
// needs no further lines; the reader then only finishes its checks.
class LineSink {
public:
  virtual ~LineSink() = default;
  virtual bool line(std::string_view text) = 0;
  // Asked once the sink has stopped: whether the rest of the file must still be read for the UTF-8
  // check. A sink whose answer no longer depends on it says no, and reading ends there.
  virtual bool needs_rest_checked() const { return true; }
};

// Longest line `stream_utf8_lines` delivers whole; a longer one is delivered cut to its first
// kMaxLineBytes bytes (at a character boundary). The readers look at the start of a line and at
// labels within its first 80 columns.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// Streams the file through `sink` line by line in fixed, page-aligned buffers whatever the file's
// size, and checks that the whole file is valid UTF-8. On an error the lines already delivered must
// be disregarded by the caller.
std::expected<void, TextReadError> stream_utf8_lines(const std::filesystem::path& path, LineSink& sink);

// The lines of a text that arrives in pieces (such as one being unpacked), delivered and checked for
// UTF-8 exactly as stream_utf8_lines does for a file, which reads through it.
class Utf8LineStream {
public:
  explicit Utf8LineStream(LineSink& sink);
  ~Utf8LineStream();
  Utf8LineStream(const Utf8LineStream&) = delete;
  Utf8LineStream& operator=(const Utf8LineStream&) = delete;
  // False once the text is known not to be UTF-8.
  bool feed(const char* data, std::size_t size);
  // Whether the rest of the text still matters: the sink wants lines or its answer needs the UTF-8
  // check of the whole text.
  bool wants_more() const;
  // At the end of the text: the last line is delivered; InvalidUtf8 when the text was not UTF-8.
  std::expected<void, TextReadError> finish();

private:
  struct State;
  std::unique_ptr<State> state_;
};

// The same lines without the UTF-8 check, for files read only for a few labels: reading ends as soon
// as the sink stops. Lines are not validated; the caller decides how to read bytes that are not UTF-8.
std::expected<void, TextReadError> stream_lines(const std::filesystem::path& path, LineSink& sink);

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
