#pragma once
// Compressed RINEX inputs. RTKLIB reads every file as it is; a gzip-compressed input (the usual form
// of downloaded navigation files) is unpacked here, with zlib, into a private folder of our own and
// the run reads the copy. The other compressions a file name can announce are refused before the
// run: the user unpacks them. Nothing is ever written beside the user's files.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrivon::processing {

enum class InputCompression { None, Gzip, UnixCompress, Zip, Tar, Hatanaka };

// The compression a file name announces (the extension, any case): .gz gzip, .Z compress, .zip,
// .tar, .crx and the RINEX 2 short names .YYd Hatanaka.
InputCompression compression_of_name(std::string_view path);

// An unpacked copy larger than this is no RINEX file of a flight; the unpacking stops there, so a
// small archive cannot fill the disk.
inline constexpr std::uint64_t max_unpacked_bytes = std::uint64_t{4} << 30;

struct UnpackError {
  enum class Kind { Compressed, NotGzip, TooLarge, Io };
  Kind kind = Kind::Io;
  std::string path;  // the user's file, as given
  InputCompression compression = InputCompression::None;  // Compressed: what its name announces
  std::string detail;  // NotGzip: what is wrong with the stream; Io: the system's message
};

// The Russian text the user reads, naming the file.
std::string unpack_error_text(const UnpackError& error);

// The inputs of one run as RTKLIB and the checks before it read them, and the private folder holding
// the unpacked copies, which goes with this object.
class UnpackedInputs {
 public:
  // `paths` in any order; the answer keeps it. Every input is looked at before anything is unpacked,
  // so a refused one leaves nothing behind.
  static std::expected<UnpackedInputs, UnpackError> prepare(std::span<const std::string> paths);

  UnpackedInputs(UnpackedInputs&& other) noexcept;
  UnpackedInputs& operator=(UnpackedInputs&& other) noexcept;
  UnpackedInputs(const UnpackedInputs&) = delete;
  UnpackedInputs& operator=(const UnpackedInputs&) = delete;
  ~UnpackedInputs();

  // The path to read for each input: its unpacked copy, or the user's own path.
  const std::vector<std::string>& paths() const { return paths_; }
  // Whether the input at `index` was unpacked.
  bool unpacked(std::size_t index) const { return paths_[index] != sources_[index]; }
  // The private folder (empty when nothing needed unpacking).
  const std::filesystem::path& folder() const { return folder_; }

 private:
  UnpackedInputs() = default;
  std::vector<std::string> sources_;
  std::vector<std::string> paths_;
  std::filesystem::path folder_;
};

}  // namespace kestrivon::processing
