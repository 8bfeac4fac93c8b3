#pragma once
// Compressed RINEX inputs. RTKLIB reads every file as it is; a gzip-compressed input (the usual form
// of downloaded navigation files) is unpacked here, with zlib, into the run's work folder and the run
// reads the copy. Every other compression or archive is refused before the run: the user unpacks it.
// What a file holds decides, never its name: gzip content is unpacked whatever the file is called, and
// a file a browser has already unpacked is read as it is under its ".gz" name. Nothing is ever written
// beside the user's files. The check of a chosen file judges it by the same rules.
#include <cstddef>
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

enum class InputCompression { None, Gzip, UnixCompress, Zip, Tar, Hatanaka, Bzip2, Xz, Zstd, SevenZip, Rar };

// How many opening bytes of a file show its compression (a tar header's signature ends at byte 263).
inline constexpr std::size_t compression_opening_bytes = 512;

// The compression or archive that opening bytes show: the signatures of gzip, compress (.Z), bzip2,
// xz, Zstandard, ZIP, 7-Zip and RAR at the start, a tar header's "ustar" at byte 257, and a Compact
// RINEX (Hatanaka) first line. None for anything else, plain RINEX included.
InputCompression compression_of_content(std::string_view opening);

// An unpacked copy larger than this is no RINEX file of a flight; the unpacking stops there, so a
// small archive cannot fill the disk.
inline constexpr std::uint64_t max_unpacked_bytes = std::uint64_t{4} << 30;

struct UnpackError {
  enum class Kind { Compressed, NotGzip, TooLarge, Io };
  Kind kind = Kind::Io;
  std::string path;  // the user's file, as given
  InputCompression compression = InputCompression::None;  // Compressed: what the file holds
  std::string detail;  // NotGzip: what is wrong with the stream; Io: the system's message
  std::uint64_t limit = max_unpacked_bytes;  // TooLarge: the size the unpacked content passed
};

// The Russian text the user reads, naming the file; `wanted` is what the user should choose instead
// (in the accusative: "RINEX-файл", "файл меток камеры").
std::string unpack_error_text(const UnpackError& error, std::string_view wanted = "RINEX-файл");

// The form the file at `path` is read in, judged by its content: None (as it is) or Gzip (unpacked);
// Compressed for any other compression or archive, also one inside a gzip file (a .tgz, a Compact
// RINEX file in gzip). A file that cannot be read counts as None: its reader says why.
std::expected<InputCompression, UnpackError> judge_compression(std::string_view path);

// Receives the unpacked content piece by piece; answers the system's message when it cannot take a
// piece, which ends the unpacking as Io.
using UnpackedPieces = std::function<std::optional<std::string>(std::span<const unsigned char>)>;

// Unpacks every gzip member of the file at `path` into `take`, in bounded memory; trailing bytes after
// a member that do not start another one are ignored, as gzip itself does. NotGzip when the stream is
// not gzip or ends early, TooLarge once the unpacked content passes `limit` bytes (`take` never gets
// more than that).
std::optional<UnpackError> gunzip_each(std::string_view path, const UnpackedPieces& take,
                                       std::uint64_t limit = max_unpacked_bytes);

// The inputs of one run as RTKLIB and the checks before it read them; the unpacked copies go with this
// object.
class UnpackedInputs {
 public:
  // `paths` in any order; the answer keeps it. Every input is looked at before anything is unpacked,
  // so a refused one leaves nothing behind. The copies are made in `folder`, a private folder of the
  // run that exists already, as "input<index>.<extension>", the extension of the name without ".gz".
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
