#pragma once
// Compressed RINEX inputs. RTKLIB reads every file as it is; a gzip-compressed input (the usual form
// of downloaded navigation files) is unpacked here, with zlib, into the run's work folder and the run
// reads the copy. The other compressions a file name can announce are refused before the run: the
// user unpacks them. Nothing is ever written beside the user's files. The check of a chosen file
// judges it by the same rules.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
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

// Compressed, when the name announces a compression the user has to undo; nothing for a plain or a
// gzip name.
std::optional<UnpackError> refused_compression(std::string_view path);

// Receives the unpacked content piece by piece; answers the system's message when it cannot take a
// piece, which ends the unpacking as Io.
using UnpackedPieces = std::function<std::optional<std::string>(std::span<const unsigned char>)>;

// Unpacks every gzip member of the file at `path` into `take`, in bounded memory; trailing bytes after
// a member that do not start another one are ignored, as gzip itself does. NotGzip when the stream is
// not gzip or ends early, TooLarge past max_unpacked_bytes.
std::optional<UnpackError> gunzip_each(std::string_view path, const UnpackedPieces& take);

// The inputs of one run as RTKLIB and the checks before it read them; the unpacked copies go with this
// object.
class UnpackedInputs {
 public:
  // `paths` in any order; the answer keeps it. Every input is looked at before anything is unpacked,
  // so a refused one leaves nothing behind. The copies are made in `folder`, a private folder of the
  // run that exists already, as "input<index>.<extension>".
  static std::expected<UnpackedInputs, UnpackError> prepare(std::span<const std::string> paths,
                                                            const std::filesystem::path& folder);

  UnpackedInputs(UnpackedInputs&& other) noexcept;
  UnpackedInputs& operator=(UnpackedInputs&& other) noexcept;
  UnpackedInputs(const UnpackedInputs&) = delete;
  UnpackedInputs& operator=(const UnpackedInputs&) = delete;
  ~UnpackedInputs();

  // The path to read for each input: its unpacked copy, or the user's own path.
  const std::vector<std::string>& paths() const { return paths_; }
  // The files the user chose, which every text names.
  const std::vector<std::string>& sources() const { return sources_; }
  // Whether the input at `index` was unpacked.
  bool unpacked(std::size_t index) const { return paths_[index] != sources_[index]; }

 private:
  UnpackedInputs() = default;
  void remove_copies();
  std::vector<std::string> sources_;
  std::vector<std::string> paths_;
};

}  // namespace kestrivon::processing
