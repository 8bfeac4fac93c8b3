#include <kestrivon/parsers/text.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <system_error>

#include <fcntl.h>
#include <locale.h>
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

FileKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISDIR(mode)) return FileKind::Folder;
  if (S_ISFIFO(mode)) return FileKind::Fifo;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return FileKind::Device;
  if (S_ISSOCK(mode)) return FileKind::Socket;
  return FileKind::Other;
}

TextReadError not_regular(FileKind kind) {
  // A folder keeps the system's own words; the other kinds have no error number of their own.
  static constexpr std::string_view kNames[] = {"a regular file", "a folder", "a FIFO", "a device", "a socket",
                                                "a special file"};
  TextReadError error{kind == FileKind::Folder ? os_error_text(EISDIR)
                                               : "not a regular file: " + std::string(kNames[static_cast<int>(kind)]),
                      TextReadError::Kind::NotRegular};
  error.file_kind = kind;
  return error;
}

TextReadError too_large(std::uint64_t size, std::uint64_t limit) {
  TextReadError error{"file larger than " + std::to_string(limit) + " bytes", TextReadError::Kind::TooLarge};
  error.size = size;
  return error;
}

TextReadError invalid_utf8() { return {std::string(kInvalidUtf8), TextReadError::Kind::InvalidUtf8}; }

// A page-aligned read buffer: the kernel copies into it markedly faster in a fresh process.
struct AlignedBuffer {
  static constexpr std::size_t kAlignment = 4096;
  explicit AlignedBuffer(std::size_t size)
      : data(static_cast<char*>(::operator new(size, std::align_val_t{kAlignment}))), size(size) {}
  ~AlignedBuffer() { ::operator delete(data, std::align_val_t{kAlignment}); }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  char* data;
  std::size_t size;
};

constexpr std::size_t kStreamBuffer = 256 * 1024;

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
  // The system's English words, whatever the user's locale: they go into our texts as technical
  // details, the same on every desktop.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  std::string message = c_locale ? ::strerror_l(error_number, c_locale) : std::system_category().message(error_number);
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

std::expected<FileKind, int> file_kind_of(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) return std::unexpected(EINVAL);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(errno);
  return kind_of_mode(info.st_mode);
}

std::string not_regular_file_text(std::string_view subject, FileKind kind, std::string_view path) {
  std::string text(subject);
  text += " не является обычным файлом";
  switch (kind) {
    case FileKind::Folder: text += " (это папка)"; break;
    case FileKind::Fifo: text += " (это именованный канал)"; break;
    case FileKind::Device: text += " (это устройство)"; break;
    case FileKind::Socket: text += " (это сокет)"; break;
    case FileKind::Regular:
    case FileKind::Other: break;
  }
  return text.append(": ").append(path);
}

std::expected<RegularFile, TextReadError> RegularFile::open(const std::filesystem::path& path, std::uint64_t limit) {
  // Looked at before it is opened, so that no device is ever opened; looked at again once open, in
  // case the path was replaced in between.
  auto kind = file_kind_of(path);
  if (!kind) return std::unexpected(os_error(kind.error()));
  if (*kind != FileKind::Regular) return std::unexpected(not_regular(*kind));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(os_error(errno));
  RegularFile file(fd, 0);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(not_regular(kind_of_mode(info.st_mode)));
  file.size_ = static_cast<std::uint64_t>(info.st_size);
  if (file.size_ > limit) return std::unexpected(too_large(file.size_, limit));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

RegularFile::RegularFile(RegularFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

int RegularFile::release() { return std::exchange(fd_, -1); }

std::expected<std::string, TextReadError> read_file_bytes(const std::filesystem::path& path, std::uint64_t limit) {
  auto file = RegularFile::open(path, limit);
  if (!file) return std::unexpected(std::move(file.error()));
  // Read the size the file has now in one go, then on until the end in case it has grown; a file
  // that grows past the limit meanwhile is refused like one that was too large from the start.
  std::string text;
  text.resize(static_cast<std::size_t>(file->size()));
  std::size_t used = 0;
  while (used < text.size()) {
    auto n = read_some(file->descriptor(), text.data() + used, text.size() - used);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    used += *n;
  }
  text.resize(used);
  char more[1 << 16];
  for (;;) {
    auto n = read_some(file->descriptor(), more, sizeof more);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (text.size() + *n > limit) return std::unexpected(too_large(text.size() + *n, limit));
    text.append(more, *n);
  }
  return text;
}

std::expected<std::string, TextReadError> utf8_text(std::string bytes) {
  if (!is_valid_utf8(bytes)) return std::unexpected(invalid_utf8());
  return bytes;
}

std::expected<std::string, TextReadError> read_utf8_file(const std::filesystem::path& path, std::uint64_t limit) {
  auto text = read_file_bytes(path, limit);
  if (!text) return text;
  return utf8_text(std::move(*text));
}

namespace {

// Assembles the lines of a stream read in fixed pieces: a line inside one piece is handed over in
// place; one that crosses pieces is gathered, up to kMaxLineBytes. A gathered line is handed over as
// soon as it is known to be overlong, and the rest of it skipped: a file without line feeds is never
// read to its end for the sake of its first line.
class LineAssembler {
public:
  explicit LineAssembler(LineSink& sink) : sink_(sink) {}

  // False once the sink wants no more lines.
  bool feed(const char* p, const char* end) {
    while (p < end) {
      const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (lf == nullptr) return gather(p, end);
      bool more;
      if (gathered_ || skipping_) {
        more = gather(p, lf);
        if (more && gathered_) more = sink_.line(cut_at_character(without_final_cr(pending_)));
      } else {
        more = sink_.line(cut_at_character(without_final_cr(std::string_view(p, static_cast<std::size_t>(lf - p)))));
      }
      pending_.clear();
      gathered_ = false;
      skipping_ = false;
      if (!more) return false;
      p = lf + 1;
    }
    return true;
  }

  // The last line, when the stream does not end with a line feed.
  void finish() {
    if (gathered_) sink_.line(cut_at_character(pending_));
  }

private:
  bool gather(const char* p, const char* end) {
    if (skipping_) return true;
    gathered_ = true;
    const std::size_t room = kMaxLineBytes + 1 - std::min(pending_.size(), kMaxLineBytes + 1);
    pending_.append(p, std::min(room, static_cast<std::size_t>(end - p)));
    if (pending_.size() <= kMaxLineBytes) return true;
    gathered_ = false;
    skipping_ = true;
    const bool more = sink_.line(cut_at_character(without_final_cr(pending_)));
    pending_.clear();
    return more;
  }

  // A line longer than kMaxLineBytes, cut at its last whole character within them.
  static std::string_view cut_at_character(std::string_view line) {
    if (line.size() <= kMaxLineBytes) return line;
    std::size_t end = kMaxLineBytes;
    while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
    return line.substr(0, end);
  }

  LineSink& sink_;
  std::string pending_;
  bool gathered_ = false;
  bool skipping_ = false;  // the rest of an overlong line already handed over
};

}  // namespace

struct Utf8LineStream::State {
  explicit State(LineSink& sink) : sink(sink), lines(sink) {}
  LineSink& sink;
  LineAssembler lines;
  Utf8Validator validator;
  bool wants_lines = true;
  bool valid = true;
};

Utf8LineStream::Utf8LineStream(LineSink& sink) : state_(std::make_unique<State>(sink)) {}
Utf8LineStream::~Utf8LineStream() = default;

bool Utf8LineStream::feed(const char* data, std::size_t size) {
  State& s = *state_;
  if (!s.valid) return false;
  if (!s.validator.feed(reinterpret_cast<const unsigned char*>(data), size)) return s.valid = false;
  if (s.wants_lines) s.wants_lines = s.lines.feed(data, data + size);
  return true;
}

bool Utf8LineStream::wants_more() const { return state_->valid && (state_->wants_lines || state_->sink.needs_rest_checked()); }

std::expected<void, TextReadError> Utf8LineStream::finish() {
  State& s = *state_;
  if (!s.valid || !s.validator.complete()) return std::unexpected(invalid_utf8());
  if (s.wants_lines) s.lines.finish();
  s.wants_lines = false;
  return {};
}

std::expected<void, TextReadError> stream_utf8_lines(const std::filesystem::path& path, LineSink& sink) {
  auto file = RegularFile::open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  AlignedBuffer buffer(kStreamBuffer);
  Utf8LineStream lines(sink);
  for (;;) {
    auto n = read_some(file->descriptor(), buffer.data, buffer.size);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (!lines.feed(buffer.data, *n)) return std::unexpected(invalid_utf8());
    if (!lines.wants_more()) return {};
  }
  return lines.finish();
}

std::expected<void, TextReadError> stream_lines(const std::filesystem::path& path, LineSink& sink) {
  auto file = RegularFile::open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  AlignedBuffer buffer(kStreamBuffer);
  LineAssembler lines(sink);
  for (;;) {
    auto n = read_some(file->descriptor(), buffer.data, buffer.size);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (!lines.feed(buffer.data, buffer.data + *n)) return {};
  }
  lines.finish();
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
