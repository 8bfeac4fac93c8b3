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

InputCompression compression_of_file_name(std::string_view name) {
  const std::string extension = lowered_extension(name);
  if (extension == "gz") return InputCompression::Gzip;
  if (extension == "z") return InputCompression::UnixCompress;
  if (extension == "zip") return InputCompression::Zip;
  if (extension == "tar") return InputCompression::Tar;
  if (extension == "crx") return InputCompression::Hatanaka;
  if (extension.size() == 3 && is_digit(extension[0]) && is_digit(extension[1]) && extension[2] == 'd') {
    return InputCompression::Hatanaka;
  }
  return InputCompression::None;
}

// The name of the unpacked file: the name without ".gz".
std::string_view unpacked_name(std::string_view name) { return name.substr(0, name.rfind('.')); }

std::string format_name(InputCompression compression) {
  switch (compression) {
    case InputCompression::UnixCompress: return "compress, .Z";
    case InputCompression::Zip: return "ZIP";
    case InputCompression::Tar: return "TAR";
    case InputCompression::Hatanaka: return "Hatanaka, Compact RINEX";
    case InputCompression::Gzip: return "gzip";
    case InputCompression::None: break;
  }
  return {};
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

}  // namespace

InputCompression compression_of_name(std::string_view path) {
  const std::string_view name = file_name(path);
  const InputCompression outer = compression_of_file_name(name);
  // What a gzip file holds counts too: a .crx.gz or .tar.gz still has to be unpacked by the user.
  if (outer == InputCompression::Gzip) {
    const InputCompression inner = compression_of_file_name(unpacked_name(name));
    if (inner != InputCompression::None) return inner;
  }
  return outer;
}

std::string unpack_error_text(const UnpackError& error) {
  switch (error.kind) {
    case UnpackError::Kind::Compressed:
      return "Файл сжат (" + format_name(error.compression) + "), его нужно сначала распаковать: " + error.path +
             "\n\nРаспакуйте файл и выберите распакованный RINEX-файл.";
    case UnpackError::Kind::NotGzip:
      return "Файл назван как сжатый gzip (.gz), но не распаковывается: " + error.path +
             "\n\nРаспакуйте его сами или выберите несжатый RINEX-файл.\n\nТехнические детали: " + error.detail;
    case UnpackError::Kind::TooLarge:
      return "Файл после распаковки больше " + std::to_string(max_unpacked_bytes >> 30) +
             " ГБ — это не RINEX-файл одного полёта: " + error.path;
    case UnpackError::Kind::Io:
      return "Не удалось распаковать файл " + error.path + ": " + error.detail;
  }
  return {};
}

std::optional<UnpackError> refused_compression(std::string_view path) {
  const InputCompression compression = compression_of_name(path);
  if (compression == InputCompression::None || compression == InputCompression::Gzip) return std::nullopt;
  UnpackError error = error_of(UnpackError::Kind::Compressed, path);
  error.compression = compression;
  return error;
}

std::optional<UnpackError> gunzip_each(std::string_view path, const UnpackedPieces& take) {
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
      if (produced > max_unpacked_bytes) return error_of(UnpackError::Kind::TooLarge, path);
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
  for (const std::string& path : paths) {
    if (auto refused = refused_compression(path)) return std::unexpected(std::move(*refused));
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (compression_of_name(paths[i]) != InputCompression::Gzip) continue;
    // A plain name of our own: the user's name may hold anything a file name can.
    std::string extension = lowered_extension(unpacked_name(file_name(paths[i])));
    if (extension.empty() || !std::all_of(extension.begin(), extension.end(), [](char c) {
          return is_digit(c) || (c >= 'a' && c <= 'z');
        })) {
      extension = "dat";
    }
    const fs::path copy = folder / ("input" + std::to_string(i) + "." + extension);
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
