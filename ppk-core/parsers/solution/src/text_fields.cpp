/*
 * Low-level text helpers for the readers. utf8_sequence checks one UTF-8 sequence and reports how
 * many bytes an invalid start spans; the validating, lossy, decoding and white-space functions all
 * walk text with it, the white-space ones through character_at. read_file_bytes reads a whole file
 * with POSIX calls and turns errno into os_error_text. The number readers wrap std::from_chars
 * with extra checks so that signs, blanks and words for infinity and not-a-number are handled
 * strictly.
 */
#include <kestrivon/parsers/text_fields.hpp>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace kestrivon::parsers {

namespace {

// Length of the valid UTF-8 sequence starting at text[i], or the number of bytes that form the
// longest start of one (at least 1) as a negative value when it is invalid.
int utf8_sequence(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  int length = 0;
  // For leads E0, ED, F0 and F4 the second byte's range is narrowed to exclude overlong forms,
  // surrogates (ED A0..BF) and code points above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // C0, C1, continuation bytes 80..BF and F5..FF cannot start a sequence, so they form a
    // one-byte invalid start.
    return -1;
  }
  for (int k = 1; k < length; ++k) {
    // -k counts the lead plus the continuation bytes that matched before the failure. For example,
    // E2 82 'x' gives -2, so one U+FFFD replaces both bytes and scanning resumes at 'x'; a
    // sequence cut off by the end of the text is handled the same way.
    if (i + k >= text.size()) return -k;
    const unsigned char c = byte(i + k);
    const bool ok = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
    if (!ok) return -k;
  }
  return length;
}

// `length` must be a positive result of utf8_sequence for the same position; the masks strip the
// lead's length bits and each continuation byte's 10 prefix.
char32_t decode(std::string_view text, std::size_t i, int length) {
  const auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[k])); };
  switch (length) {
    case 1: return byte(i);
    case 2: return ((byte(i) & 0x1F) << 6) | (byte(i + 1) & 0x3F);
    case 3: return ((byte(i) & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
    default:
      return ((byte(i) & 0x07) << 18) | ((byte(i + 1) & 0x3F) << 12) | ((byte(i + 2) & 0x3F) << 6) | (byte(i + 3) & 0x3F);
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Byte length of the character at text[i] and whether it is white space.
std::pair<std::size_t, bool> character_at(std::string_view text, std::size_t i) {
  const int length = utf8_sequence(text, i);
  // An invalid start steps a single byte even when utf8_sequence matched more, so each later byte
  // is classified on its own; such bytes never count as white space.
  if (length < 0) return {1, false};
  return {static_cast<std::size_t>(length), is_white_space(decode(text, i, length))};
}

}  // namespace

std::string os_error_text(int error_number) {
  return std::system_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path) {
  // A NUL inside the name would silently cut it short and name another file.
  if (path.native().find('\0') != std::string::npos) return std::unexpected(os_error_text(EINVAL));
  // O_CLOEXEC keeps the descriptor from leaking into child processes started with exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      // A read interrupted by a signal is simply repeated.
      if (errno == EINTR) continue;
      // errno is copied before close, which may change it.
      const int error_number = errno;
      ::close(fd);
      return std::unexpected(os_error_text(error_number));
    }
    // The loop ends only on a zero-length read, at end of file.
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return bytes;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const int length = utf8_sequence(bytes, i);
    if (length < 0) return false;
    i += static_cast<std::size_t>(length);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // The input size is only a starting capacity; the output grows past it when a one-byte invalid
  // start becomes a three-byte replacement.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const int length = utf8_sequence(bytes, i);
    if (length > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(length)));
      i += static_cast<std::size_t>(length);
    } else {
      out += "\xEF\xBF\xBD";
      // The bytes of the invalid start are skipped together. For example, C0 AF gives two
      // replacements, because C0 is refused alone and AF then cannot start a sequence either.
      i += static_cast<std::size_t>(-length);
    }
  }
  return out;
}

char32_t next_code_point(std::string_view text, std::size_t& i) {
  const int length = utf8_sequence(text, i);
  if (length < 0) {
    // i always advances by at least one byte, so loops over the text always make progress.
    i += static_cast<std::size_t>(-length);
    return U'\uFFFD';
  }
  const char32_t c = decode(text, i, length);
  i += static_cast<std::size_t>(length);
  return c;
}

std::string_view trim_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [length, space] = character_at(text, begin);
    if (!space) break;
    begin += length;
  }
  std::size_t end = begin;  // one past the last character that is not white space
  for (std::size_t i = begin; i < text.size();) {
    const auto [length, space] = character_at(text, i);
    i += length;
    // end moves only past characters that are not white space, so inner white space stays while
    // trailing white space drops; text that is all white space gives begin equal to its size and
    // an empty result.
    if (!space) end = i;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  bool in_field = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto [length, space] = character_at(text, i);
    // A field closes at the first white-space character after it and a new one opens at the next
    // character that is not white space, so no field is ever empty.
    if (space && in_field) {
      fields.push_back(text.substr(start, i - start));
      in_field = false;
    } else if (!space && !in_field) {
      start = i;
      in_field = true;
    }
    i += length;
  }
  // A field running to the end of the text has no white space to close it.
  if (in_field) fields.push_back(text.substr(start));
  return fields;
}

std::optional<double> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // A "-" directly after "+" is refused here; "+" is stripped because from_chars does not accept
    // it.
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  // The character after an optional "-" must be a digit or a point, which keeps from_chars from
  // reading "inf", "infinity" or "nan"; a lone "-" fails because it is checked itself.
  const char first = text.front() == '-' && text.size() > 1 ? text[1] : text.front();
  if (!(first == '.' || (first >= '0' && first <= '9'))) return std::nullopt;  // no "inf", "nan"
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  double value = 0.0;
  // Without leading blanks skipped, any blank or trailing text such as "1 " or "1,5" leaves ptr
  // short of end.
  auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Out of a double's range: magnitudes too small read as zero, too large are no number.
    long double wide = 0.0L;
    // Retries in the wider type. If the value fits, the cast to double gives zero or a subnormal
    // for tiny magnitudes and infinity for huge ones, which the isfinite check below refuses.
    auto [wide_ptr, wide_ec] = std::from_chars(begin, end, wide, std::chars_format::general);
    if (wide_ec == std::errc{} && wide_ptr == end) {
      value = static_cast<double>(wide);
      ptr = wide_ptr;
      ec = std::errc{};
    } else if (wide_ptr == end && text.find_first_of("eE") != std::string_view::npos &&
               text.find('-', text.find_first_of("eE")) != std::string_view::npos) {
      // When even long double is out of range and a "-" follows the exponent mark, the value
      // underflowed, so it becomes zero with the text's sign, e.g. "-1e-5000" gives -0.0; a
      // positive exponent stays an error.
      value = text.front() == '-' ? -0.0 : 0.0;
      ptr = end;
      ec = std::errc{};
    }
  }
  // Any remaining error, leftover characters or non-finite value means no number.
  if (ec != std::errc{} || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // A "-" fails this digit check, so even "-0" is refused.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // Values past 64 bits are reported by from_chars as out of range; `max` itself is still allowed.
  if (ec != std::errc{} || ptr != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const std::string_view digits = !text.empty() && text.front() == '-' ? text.substr(1) : text;
  // Only one "-" may come before the digits, so "--1" and a lone "-" fail here.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace kestrivon::parsers
