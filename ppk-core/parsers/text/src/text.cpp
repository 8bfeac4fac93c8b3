#include <kestrivon/parsers/text.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrivon::parsers {

namespace {

constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

TextReadError os_error(int code) { return {os_error_text(code)}; }

// Checks UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF) over a text that may arrive
// in pieces cut anywhere. Plain ASCII, which RINEX files are made of, is skipped a word at a time.
class Utf8Validator {
public:
  bool feed(const unsigned char* p, std::size_t n) {
    const unsigned char* end = p + n;
    while (p < end) {
      if (pending_ == 0) {
        while (end - p >= 32) {
          std::uint64_t w[4];
          std::memcpy(w, p, 32);
          if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) != 0) break;
          p += 32;
        }
        if (p == end) break;
        const unsigned char b = *p++;
        if (b < 0x80) continue;
        if (b >= 0xC2 && b <= 0xDF) {
          pending_ = 1;
          low_ = 0x80, high_ = 0xBF;
        } else if (b >= 0xE0 && b <= 0xEF) {
          pending_ = 2;
          low_ = b == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
          high_ = b == 0xED ? 0x9F : 0xBF;  // no surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
          pending_ = 3;
          low_ = b == 0xF0 ? 0x90 : 0x80;
          high_ = b == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
        } else {
          return false;
        }
      } else {
        const unsigned char b = *p++;
        if (b < low_ || b > high_) return false;
        --pending_;
        low_ = 0x80, high_ = 0xBF;
      }
    }
    return true;
  }
  bool complete() const { return pending_ == 0; }

private:
  int pending_ = 0;
  unsigned char low_ = 0x80;
  unsigned char high_ = 0xBF;
};

class FileDescriptor {
public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

std::expected<int, TextReadError> open_for_reading(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  return fd;
}

// read(2) that retries on interruption; the byte count or the error.
std::expected<std::size_t, TextReadError> read_some(int fd, char* into, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, into, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

std::string_view without_final_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Length of the white-space character at the start of `t`, 0 when there is none.
std::size_t leading_space_length(std::string_view t) {
  if (t.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(t[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (b0 < 0xC2) return 0;
  if (t.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(t[1]);
    return b1 == 0x85 || b1 == 0xA0 ? 2 : 0;
  }
  if (t.size() < 3) return 0;
  const auto b1 = static_cast<unsigned char>(t[1]);
  const auto b2 = static_cast<unsigned char>(t[2]);
  if (b0 == 0xE1) return b1 == 0x9A && b2 == 0x80 ? 3 : 0;  // U+1680
  if (b0 == 0xE2 && b1 == 0x80)  // U+2000..U+200A, U+2028, U+2029, U+202F
    return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
  if (b0 == 0xE2 && b1 == 0x81) return b2 == 0x9F ? 3 : 0;  // U+205F
  if (b0 == 0xE3) return b1 == 0x80 && b2 == 0x80 ? 3 : 0;  // U+3000
  return 0;
}

// Length of the white-space character at the end of `t`, 0 when there is none.
std::size_t trailing_space_length(std::string_view t) {
  if (t.empty()) return 0;
  const auto last = static_cast<unsigned char>(t.back());
  if (last < 0x80) return last == ' ' || (last >= 0x09 && last <= 0x0D) ? 1 : 0;
  for (std::size_t n = 2; n <= 3 && n <= t.size(); ++n)
    if (leading_space_length(t.substr(t.size() - n)) == n) return n;
  return 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string os_error_text(int error_number) {
  std::string message = std::system_category().message(error_number);
  while (!message.empty() && (message.back() == ' ' || message.back() == '\t' || message.back() == '\r' ||
                              message.back() == '\n')) {
    message.pop_back();
  }
  return message + " (os error " + std::to_string(error_number) + ")";
}

bool is_valid_utf8(std::string_view bytes) {
  Utf8Validator validator;
  return validator.feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) && validator.complete();
}

std::expected<std::string, TextReadError> read_utf8_file(const std::filesystem::path& path) {
  auto opened = open_for_reading(path);
  if (!opened) return std::unexpected(opened.error());
  FileDescriptor fd(*opened);
  // Read the size the file has now in one go, then on until the end in case it has grown.
  std::string text;
  struct stat info {};
  std::size_t expected = 0;
  if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
    expected = static_cast<std::size_t>(info.st_size);
  text.resize(expected);
  std::size_t used = 0;
  while (used < expected) {
    auto n = read_some(fd.get(), text.data() + used, expected - used);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    used += *n;
  }
  text.resize(used);
  char more[1 << 16];
  for (;;) {
    auto n = read_some(fd.get(), more, sizeof more);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    text.append(more, *n);
  }
  if (!is_valid_utf8(text)) return std::unexpected(TextReadError{std::string(kInvalidUtf8)});
  return text;
}

std::expected<void, TextReadError> stream_utf8_lines(const std::filesystem::path& path, LineSink& sink) {
  auto opened = open_for_reading(path);
  if (!opened) return std::unexpected(opened.error());
  FileDescriptor fd(*opened);

  std::size_t capacity = 1 << 18;
  auto buffer = std::make_unique<char[]>(capacity);
  std::size_t line_start = 0;  // the line not yet complete starts here
  std::size_t filled = 0;
  bool wants_lines = true;
  Utf8Validator validator;
  for (;;) {
    if (!wants_lines) {
      line_start = filled = 0;
    } else if (filled == capacity) {
      if (line_start > 0) {
        std::memmove(buffer.get(), buffer.get() + line_start, filled - line_start);
        filled -= line_start;
        line_start = 0;
      } else {  // one line longer than the buffer
        auto larger = std::make_unique<char[]>(capacity * 2);
        std::memcpy(larger.get(), buffer.get(), filled);
        buffer = std::move(larger);
        capacity *= 2;
      }
    }
    auto n = read_some(fd.get(), buffer.get() + filled, capacity - filled);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    const char* fresh = buffer.get() + filled;
    if (!validator.feed(reinterpret_cast<const unsigned char*>(fresh), *n))
      return std::unexpected(TextReadError{std::string(kInvalidUtf8)});
    if (wants_lines) {
      const char* end = fresh + *n;
      const char* search = fresh;
      while (const void* lf = std::memchr(search, '\n', static_cast<std::size_t>(end - search))) {
        const char* line_end = static_cast<const char*>(lf);
        const char* begin = buffer.get() + line_start;
        line_start = static_cast<std::size_t>(line_end + 1 - buffer.get());
        search = line_end + 1;
        if (!sink.line(without_final_cr(std::string_view(begin, static_cast<std::size_t>(line_end - begin))))) {
          wants_lines = false;
          break;
        }
      }
    }
    filled += *n;
  }
  if (!validator.complete()) return std::unexpected(TextReadError{std::string(kInvalidUtf8)});
  if (wants_lines && line_start < filled) sink.line(std::string_view(buffer.get() + line_start, filled - line_start));
  return {};
}

void split_lines(std::string_view text, LineSink& sink) {
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) {
      sink.line(text);
      return;
    }
    if (!sink.line(without_final_cr(text.substr(0, lf)))) return;
    text.remove_prefix(lf + 1);
  }
}

std::string_view trim_start(std::string_view text) {
  while (const std::size_t n = leading_space_length(text)) text.remove_prefix(n);
  return text;
}

std::string_view trim_end(std::string_view text) {
  while (const std::size_t n = trailing_space_length(text)) text.remove_suffix(n);
  return text;
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  std::size_t piece_start = 0;
  while (i < text.size()) {
    if (const std::size_t n = leading_space_length(text.substr(i))) {
      if (i > piece_start) pieces.push_back(text.substr(piece_start, i - piece_start));
      i += n;
      piece_start = i;
    } else {
      ++i;
    }
  }
  if (i > piece_start) pieces.push_back(text.substr(piece_start));
  return pieces;
}

std::optional<std::uint32_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<double> parse_decimal(std::string_view text) {
  // Check the form first: from_chars alone would also take "inf", "nan" and a prefix of the text.
  const char* p = text.data();
  const char* const end = p + text.size();
  const bool negative = p < end && *p == '-';
  if (p < end && (*p == '+' || *p == '-')) ++p;
  const char* const integer = p;
  while (p < end && is_digit(*p)) ++p;
  const std::string_view integer_digits(integer, static_cast<std::size_t>(p - integer));
  std::string_view fraction_digits;
  if (p < end && *p == '.') {
    const char* const fraction = ++p;
    while (p < end && is_digit(*p)) ++p;
    fraction_digits = std::string_view(fraction, static_cast<std::size_t>(p - fraction));
  }
  if (integer_digits.empty() && fraction_digits.empty()) return std::nullopt;
  long long exponent = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool exponent_negative = false;
    if (p < end && (*p == '+' || *p == '-')) exponent_negative = *p++ == '-';
    if (p == end) return std::nullopt;
    for (; p < end; ++p) {
      if (!is_digit(*p)) return std::nullopt;
      exponent = std::min(exponent * 10 + (*p - '0'), 1'000'000'000LL);
    }
    if (exponent_negative) exponent = -exponent;
  }
  if (p != end) return std::nullopt;

  // Exact case: up to 15 digits fit a double's 53 bits and a power of ten up to 1e22 is exact too, so
  // one multiplication or division rounds correctly. Most numbers in our files are of this kind.
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const long long scale = exponent - static_cast<long long>(fraction_digits.size());
  if (integer_digits.size() + fraction_digits.size() <= 15 && scale >= -22 && scale <= 22) {
    std::uint64_t mantissa = 0;
    for (char c : integer_digits) mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
    for (char c : fraction_digits) mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
    const double m = static_cast<double>(mantissa);
    const double value = scale < 0 ? m / kPowers[-scale] : m * kPowers[scale];
    return negative ? -value : value;
  }

  std::string_view number = text.substr(text.front() == '+' ? 1 : 0);
  double value = 0.0;
  const auto [parsed_end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too small rounds to zero; too large has no finite value. The decimal order of the first
    // significant digit tells the two apart.
    const std::size_t first_integer = integer_digits.find_first_not_of('0');
    long long order = 0;
    if (first_integer != std::string_view::npos) {
      order = static_cast<long long>(integer_digits.size() - first_integer);
    } else {
      const std::size_t first_fraction = fraction_digits.find_first_not_of('0');
      if (first_fraction == std::string_view::npos) return negative ? -0.0 : 0.0;
      order = -static_cast<long long>(first_fraction);
    }
    if (order + exponent <= 0) return negative ? -0.0 : 0.0;
    return std::nullopt;
  }
  if (ec != std::errc() || parsed_end != number.data() + number.size()) return std::nullopt;
  return value;
}

void ascii_lower_in_place(std::string& text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

}  // namespace kestrivon::parsers
