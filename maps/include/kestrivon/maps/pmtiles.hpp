#pragma once
// Reader of local PMTiles version 3 map archives: header, directories, Hilbert tile ids, the walk
// from the root directory through at most three leaf levels, and a small cache of leaf directories.
// Every operation may run on several threads at once; the file is read only with positional reads.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrivon::maps {

// Both compression codes of the header, as this reader keeps them (0 and 1 read as uncompressed).
enum class PmtilesCompression { Uncompressed, Gzip };

struct PmtilesHeader {
  double min_lon = 0;
  double min_lat = 0;
  double max_lon = 0;
  double max_lat = 0;
  std::uint64_t root_offset = 0;
  std::uint64_t root_length = 0;
  std::uint64_t metadata_offset = 0;
  std::uint64_t metadata_length = 0;
  std::uint64_t leaf_directory_offset = 0;
  std::uint64_t tile_data_offset = 0;
  std::uint8_t tile_type = 0;
  std::uint8_t min_zoom = 0;
  std::uint8_t max_zoom = 0;
  PmtilesCompression internal_compression = PmtilesCompression::Uncompressed;
  PmtilesCompression tile_compression = PmtilesCompression::Uncompressed;
};

inline constexpr std::size_t pmtiles_header_size = 127;

// The largest tile served, stored or decompressed: vector tiles keep well below 1 MiB; a larger one is
// a damaged archive's (Corrupt), not a body for the map view.
inline constexpr std::uint64_t max_tile_bytes = std::uint64_t{8} << 20;

// The most entries one directory may hold (6 MiB decoded). Map builds make leaves of a few thousand
// entries, larger only as far as a root within 16 KiB needs; a directory with more is beyond the
// reader's bounds (NotPmtiles), like one of more bytes.
inline constexpr std::uint64_t max_directory_entries = std::uint64_t{1} << 18;

// One directory entry. run_length 0: the entry points to a leaf directory.
struct PmtilesEntry {
  std::uint64_t tile_id = 0;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::uint32_t run_length = 0;
};

// Directories are immutable once decoded and shared by whoever walks them.
using PmtilesDirectory = std::shared_ptr<const std::vector<PmtilesEntry>>;

struct PmtilesError {
  enum class Kind { Io, NotPmtiles, Corrupt };
  Kind kind;
  std::filesystem::path path;
  std::string io_error;  // the I/O error's text, for Io only
};

std::string fmt_pmtiles_error(const PmtilesError& error);

// Bytes of a tile, decompressed. A tile may be empty; "no tile" is an empty optional.
using Tile = std::vector<std::uint8_t>;
using TileLookup = std::expected<std::optional<Tile>, PmtilesError>;

class PmtilesArchive;
using SharedArchive = std::shared_ptr<const PmtilesArchive>;

// Opens, checks and prepares an archive: the header and the decoded root directory.
std::expected<SharedArchive, PmtilesError> pmtiles_open(const std::filesystem::path& path);

TileLookup pmtiles_get_tile(const PmtilesArchive& archive, std::uint8_t z, std::uint32_t x, std::uint32_t y);

// Asked between steps of a long check; true gives the check up.
using StopRequest = std::function<bool()>;

enum class LeafCheck { Passed, Stopped };

// Reads and decodes every distinct leaf directory that a tile lookup could meet (a leaf that several
// pointers share is read once, again only when met at a deeper level), each within the bounds a lookup
// applies, and all of them together within a budget of the file's own size plus two directories at
// the bound, each read taking at least 8 KiB of it: an archive that opens but whose leaves would answer
// every lookup with an error, or make lookups inflate far more than the file holds, fails with the
// lookup's error. The work is thus bounded by the file's size, and at most four directories are held
// at a time. `stop` is asked before each leaf is read.
std::expected<LeafCheck, PmtilesError> pmtiles_check_leaves(const PmtilesArchive& archive,
                                                            const StopRequest& stop = {});

// What a file must pass before it is installed as a map: it opens, and its leaves pass the check.
// Empty when `stop` gave the check up.
std::expected<std::optional<SharedArchive>, PmtilesError> pmtiles_open_checked_unless(const std::filesystem::path& path,
                                                                                      const StopRequest& stop);
std::expected<SharedArchive, PmtilesError> pmtiles_open_checked(const std::filesystem::path& path);

// (4^z − 1)/3 plus the Hilbert-curve distance of (x, y) on the 2^z × 2^z grid; z ≤ 31, x, y < 2^z.
std::uint64_t pmtiles_tile_id(std::uint8_t z, std::uint32_t x, std::uint32_t y);

// The two pure decoding steps, on bytes already read (and, for a directory, decompressed).
// The header is empty when the bytes are no PMTiles version 3 header this reader accepts.
std::optional<PmtilesHeader> decode_header(std::span<const std::uint8_t, pmtiles_header_size> bytes);
// Empty when the bytes are no valid directory (the archive then counts as corrupt).
std::optional<std::vector<PmtilesEntry>> decode_directory(std::span<const std::uint8_t> bytes);

class PmtilesArchive {
 public:
  // Holds at most this many leaf directories, and at most this many bytes of their entries; a
  // further one that would pass either empties the cache first.
  static constexpr std::size_t leaf_cache_capacity = 64;
  static constexpr std::size_t leaf_cache_byte_capacity = std::size_t{32} << 20;

  ~PmtilesArchive();
  PmtilesArchive(const PmtilesArchive&) = delete;
  PmtilesArchive& operator=(const PmtilesArchive&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const PmtilesHeader& header() const { return header_; }
  const PmtilesDirectory& root_directory() const { return root_directory_; }
  std::size_t cached_leaf_count() const;
  std::size_t cached_leaf_bytes() const;

 private:
  friend std::expected<SharedArchive, PmtilesError> pmtiles_open(const std::filesystem::path& path);
  friend TileLookup pmtiles_get_tile(const PmtilesArchive&, std::uint8_t, std::uint32_t, std::uint32_t);
  friend struct ArchiveReads;

  PmtilesArchive(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::filesystem::path path_;
  int fd_;
  PmtilesHeader header_;
  PmtilesDirectory root_directory_;
  mutable std::mutex leaf_cache_mutex_;
  mutable std::unordered_map<std::uint64_t, PmtilesDirectory> leaf_cache_;
  mutable std::size_t leaf_cache_bytes_ = 0;
};

}  // namespace kestrivon::maps
