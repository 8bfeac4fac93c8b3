#include <kestrivon/parsers/text.hpp>
#include <kestrivon/processing/compressed_inputs.hpp>
#include <kestrivon/files/descriptor.hpp>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

namespace kestrivon::processing {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = 256 * 1024;

std::string_view file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The text after the last "." of the file name, lower-cased; empty for a name without one or one
// that only starts with it.
std::string lowered_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string extension(name.substr(dot + 1));
  parsers::ascii_lower_in_place(extension);
  return extension;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The extension the unpacked copy of a file keeps: that of its name without ".gz", or of the name
// itself; "dat" for none, or for one that is not plain letters and digits (the user's name may hold
// anything a file name can).
std::string copy_extension(std::string_view name) {
  if (lowered_extension(name) == "gz") name = name.substr(0, name.rfind('.'));
  std::string extension = lowered_extension(name);
  if (extension.empty() ||
      !std::all_of(extension.begin(), extension.end(), [](char c) { return is_digit(c) || (c >= 'a' && c <= 'z'); })) {
    return "dat";
  }
  return extension;
}

std::string format_name(InputCompression compression) {
  switch (compression) {
    case InputCompression::UnixCompress: return "compress, .Z";
    case InputCompression::Zip: return "ZIP";
    case InputCompression::Tar: return "TAR";
    case InputCompression::Hatanaka: return "Hatanaka, Compact RINEX";
    case InputCompression::Gzip: return "gzip";
    case InputCompression::Bzip2: return "bzip2";
    case InputCompression::Xz: return "xz";
    case InputCompression::Zstd: return "Zstandard";
    case InputCompression::SevenZip: return "7-Zip";
    case InputCompression::Rar: return "RAR";
    case InputCompression::None: break;
  }
  return {};
}

// "4 ГБ", "64 МБ".
std::string size_text(std::uint64_t bytes) {
  return bytes >= (std::uint64_t{1} << 30) ? std::to_string(bytes >> 30) + " ГБ" : std::to_string(bytes >> 20) + " МБ";
}

UnpackError error_of(UnpackError::Kind kind, std::string_view path, std::string detail = {}) {
  UnpackError error;
  error.kind = kind;
  error.path = std::string(path);
  error.detail = std::move(detail);
  return error;
}

class Inflater {
 public:
  Inflater() { ok_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK; }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() {
    if (ok_) inflateEnd(&stream_);
  }
  bool ok() const { return ok_; }
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
  bool ok_ = false;
};

// The first compression_opening_bytes of the file (fewer when it is shorter); empty when it cannot be
// read.
std::string opening_of_file(std::string_view path) {
  auto input = parsers::RegularFile::open(fs::path(std::string(path)));
  if (!input) return {};
  std::string opening(compression_opening_bytes, '\0');
  std::size_t used = 0;
  while (used < opening.size()) {
    const ssize_t n = ::read(input->descriptor(), opening.data() + used, opening.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  opening.resize(used);
  return opening;
}

// The first compression_opening_bytes that a gzip file unpacks to, or as many as it gives.
std::string unpacked_opening_of_file(std::string_view path) {
  std::string opening;
  // Ending the unpacking once enough is seen is no failure: what gunzip_each answers is not looked at.
  (void)gunzip_each(path, [&opening](std::span<const unsigned char> piece) -> std::optional<std::string> {
    const std::size_t wanted = std::min(piece.size(), compression_opening_bytes - opening.size());
    opening.append(reinterpret_cast<const char*>(piece.data()), wanted);
    if (opening.size() < compression_opening_bytes) return std::nullopt;
    return std::string("enough seen");
  });
  return opening;
}

}  // namespace

InputCompression compression_of_content(std::string_view opening) {
  const auto starts = [opening](std::string_view signature) { return opening.starts_with(signature); };
  using namespace std::string_view_literals;
  if (starts("\x1f\x8b"sv)) return InputCompression::Gzip;
  if (starts("\x1f\x9d"sv)) return InputCompression::UnixCompress;
  if (opening.size() >= 4 && starts("BZh"sv) && opening[3] >= '1' && opening[3] <= '9') return InputCompression::Bzip2;
  if (starts("\xfd" "7zXZ\0"sv)) return InputCompression::Xz;
  if (starts("\x28\xb5\x2f\xfd"sv)) return InputCompression::Zstd;
  // A ZIP archive begins with a local file header, or with its end record when it holds nothing.
  if (starts("PK\x03\x04"sv) || starts("PK\x05\x06"sv) || starts("PK\x07\x08"sv)) return InputCompression::Zip;
  if (starts("7z\xbc\xaf\x27\x1c"sv)) return InputCompression::SevenZip;
  if (starts("Rar!\x1a\x07"sv)) return InputCompression::Rar;
  if (opening.substr(std::min<std::size_t>(opening.size(), 257), 5) == "ustar") return InputCompression::Tar;
  // The first header line of Compact RINEX: "1.0   COMPACT RINEX FORMAT   CRINEX VERS   / TYPE".
  const std::string_view first_line = opening.substr(0, opening.find('\n'));
  if (first_line.find("CRINEX VERS") != std::string_view::npos ||
      first_line.find("COMPACT RINEX FORMAT") != std::string_view::npos) {
    return InputCompression::Hatanaka;
  }
  return InputCompression::None;
}

std::string unpack_error_text(const UnpackError& error, std::string_view wanted) {
  const std::string choose(wanted);
  switch (error.kind) {
    case UnpackError::Kind::Compressed:
      return "Файл сжат (" + format_name(error.compression) + "), его нужно сначала распаковать: " + error.path +
             "\n\nРаспакуйте файл и выберите распакованный " + choose + ".";
    case UnpackError::Kind::NotGzip:
      return "Файл сжат (gzip), но не распаковывается: " + error.path + "\n\nРаспакуйте его сами или выберите несжатый " +
             choose + ".\n\nТехнические детали: " + error.detail;
    case UnpackError::Kind::TooLarge:
      return "Файл после распаковки больше " + size_text(error.limit) + " — это не " + choose +
             " одного полёта: " + error.path;
    case UnpackError::Kind::Io:
      return "Не удалось распаковать файл " + error.path + ": " + error.detail;
  }
  return {};
}

std::expected<InputCompression, UnpackError> judge_compression(std::string_view path) {
  InputCompression compression = compression_of_content(opening_of_file(path));
  // What a gzip file holds counts too: a tar or a Compact RINEX file in gzip still has to be unpacked by
  // the user.
  if (compression == InputCompression::Gzip) {
    const InputCompression inner = compression_of_content(unpacked_opening_of_file(path));
    if (inner == InputCompression::None) return InputCompression::Gzip;
    compression = inner;
  }
  if (compression == InputCompression::None) return compression;
  UnpackError error = error_of(UnpackError::Kind::Compressed, path);
  error.compression = compression;
  return std::unexpected(std::move(error));
}

std::optional<UnpackError> gunzip_each(std::string_view path, const UnpackedPieces& take, std::uint64_t limit) {
  auto input = parsers::RegularFile::open(fs::path(std::string(path)));
  if (!input) return error_of(UnpackError::Kind::Io, path, input.error().message);
  Inflater inflater;
  if (!inflater.ok()) return error_of(UnpackError::Kind::Io, path, parsers::os_error_text(ENOMEM));
  z_stream& z = inflater.stream();

  std::vector<unsigned char> in(kBlock);
  std::vector<unsigned char> out(kBlock);
  std::uint64_t produced = 0;
  bool in_member = false;  // inside a member that has not ended yet
  bool any_member = false;
  bool at_end = false;
  while (!at_end) {
    const ssize_t n = ::read(input->descriptor(), in.data(), in.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return error_of(UnpackError::Kind::Io, path, parsers::os_error_text(errno));
    }
    if (n == 0) break;
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(n);
    while (z.avail_in > 0) {
      if (!in_member) {
        // After a member: another member starts with the gzip magic; anything else is trailing.
        if (any_member && (z.avail_in < 2 ? z.next_in[0] != 0x1f : z.next_in[0] != 0x1f || z.next_in[1] != 0x8b)) {
          at_end = true;
          break;
        }
        if (any_member && inflateReset(&z) != Z_OK) return error_of(UnpackError::Kind::NotGzip, path, "not in gzip format");
        in_member = true;
      }
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      const int status = inflate(&z, Z_NO_FLUSH);
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
        return error_of(UnpackError::Kind::NotGzip, path, z.msg != nullptr ? z.msg : "not in gzip format");
      }
      const std::size_t unpacked = out.size() - z.avail_out;
      produced += unpacked;
      if (produced > limit) {
        UnpackError error = error_of(UnpackError::Kind::TooLarge, path);
        error.limit = limit;
        return error;
      }
      if (auto failure = take(std::span<const unsigned char>(out.data(), unpacked))) {
        return error_of(UnpackError::Kind::Io, path, std::move(*failure));
      }
      if (status == Z_STREAM_END) {
        in_member = false;
        any_member = true;
      }
    }
  }
  if (in_member || !any_member) return error_of(UnpackError::Kind::NotGzip, path, "unexpected end of file");
  return std::nullopt;
}

std::expected<UnpackedInputs, UnpackError> UnpackedInputs::prepare(std::span<const std::string> paths,
                                                                   const fs::path& folder) {
  UnpackedInputs inputs;
  inputs.sources_.assign(paths.begin(), paths.end());
  inputs.paths_ = inputs.sources_;
  std::vector<InputCompression> compressions;
  for (const std::string& path : paths) {
    auto compression = judge_compression(path);
    if (!compression) return std::unexpected(std::move(compression.error()));
    compressions.push_back(*compression);
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (compressions[i] != InputCompression::Gzip) continue;
    // A plain name of our own: the user's name may hold anything a file name can.
    const fs::path copy = folder / ("input" + std::to_string(i) + "." + copy_extension(file_name(paths[i])));
    files::Descriptor output(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!output.is_open()) return std::unexpected(error_of(UnpackError::Kind::Io, paths[i], parsers::os_error_text(errno)));
    // From here the copy is this object's, whatever becomes of the unpacking.
    inputs.paths_[i] = copy.native();
    auto failure = gunzip_each(paths[i], [&output](std::span<const unsigned char> piece) -> std::optional<std::string> {
      if (auto written = files::write_all(output.get(), piece); !written) return parsers::os_error_text(written.error());
      return std::nullopt;
    });
    if (!failure) {
      if (const int error = output.close(); error != 0) failure = error_of(UnpackError::Kind::Io, paths[i], parsers::os_error_text(error));
    }
    if (failure) return std::unexpected(std::move(*failure));
  }
  return inputs;
}

UnpackedInputs::UnpackedInputs(UnpackedInputs&& other) noexcept
    : sources_(std::move(other.sources_)), paths_(std::exchange(other.paths_, {})) {}

UnpackedInputs& UnpackedInputs::operator=(UnpackedInputs&& other) noexcept {
  std::swap(sources_, other.sources_);
  std::swap(paths_, other.paths_);
  return *this;
}

void UnpackedInputs::remove_copies() {
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    std::error_code ignored;
    if (unpacked(i)) fs::remove(paths_[i], ignored);
  }
}

UnpackedInputs::~UnpackedInputs() { remove_copies(); }

}  // namespace kestrivon::processing
