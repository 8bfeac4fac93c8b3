#include <kestrivon/maps/display.hpp>
#include <kestrivon/maps/pmtiles.hpp>
#include <kestrivon/parsers/text.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <unordered_map>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace kestrivon::maps {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view unexpected_eof = "unexpected end of file";
constexpr std::size_t gzip_input_block = 32 * 1024;
constexpr std::size_t directory_first_output = 64 * 1024;
constexpr unsigned max_walk_depth = 4;  // the root and three leaf levels

// Bounds checked before anything is allocated, so that no archive, however damaged or made to harm,
// can claim more memory than they allow. The format keeps a root directory within 16 KiB compressed
// and leaves are far smaller than these.
// A directory, stored or decompressed: room for the most entries a directory may hold, each of the
// longest varints (30 bytes).
constexpr std::uint64_t max_directory_bytes = std::uint64_t{8} << 20;
// Directories compress a few times over; beyond 1 MiB one may decompress to at most 200 times its
// stored size (a stream of repeated bytes reaches a thousand times).
constexpr std::uint64_t directory_ratio_free_bytes = std::uint64_t{1} << 20;
constexpr std::uint64_t max_directory_ratio = 200;
// All leaf directories of an archive together, stored plus decompressed, take at most the file's own
// size and this much more (two directories at the bound): real directories are a small part of an
// archive, while leaves that point into each other, or inflate a thousand times over, are a bomb.
constexpr std::uint64_t leaf_budget_beyond_file = 2 * max_directory_bytes;
// What each leaf read takes of that budget at least, so that the number of reads, and with it the
// check's time, is bounded too: a real leaf of a few thousand entries takes more than this anyway.
constexpr std::uint64_t min_leaf_read_cost = 8 * 1024;
constexpr std::size_t max_varint_bytes = 10;

PmtilesError io_error(const std::filesystem::path& path, std::string text) {
  return PmtilesError{PmtilesError::Kind::Io, path, std::move(text)};
}
PmtilesError not_pmtiles(const std::filesystem::path& path) {
  return PmtilesError{PmtilesError::Kind::NotPmtiles, path, {}};
}
PmtilesError corrupt(const std::filesystem::path& path) {
  return PmtilesError{PmtilesError::Kind::Corrupt, path, {}};
}

std::uint64_t read_u64_le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::int32_t read_i32_le(const std::uint8_t* p) {
  const std::uint32_t v = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                          std::uint32_t{p[3]} << 24;
  return static_cast<std::int32_t>(v);
}

std::optional<PmtilesCompression> compression_of(std::uint8_t code) {
  if (code == 0 || code == 1) return PmtilesCompression::Uncompressed;
  if (code == 2) return PmtilesCompression::Gzip;
  return std::nullopt;  // brotli, zstd and unknown codes
}

// Fills `buffer` from `offset` on; errno-style failure code, or -1 for an early end of file.
int pread_full(int fd, std::uint8_t* buffer, std::size_t length, std::uint64_t offset) {
  while (length > 0) {
    const ssize_t n = ::pread(fd, buffer, length, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return -1;
    buffer += n;
    length -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

// Decodes one LEB128 varint of at most ten bytes; in the tenth byte only the lowest bit counts.
bool read_varint(std::span<const std::uint8_t> bytes, std::size_t& pos, std::uint64_t& value) {
  value = 0;
  for (unsigned i = 0; i < max_varint_bytes; ++i) {
    if (pos >= bytes.size()) return false;
    const std::uint8_t b = bytes[pos++];
    value |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// Every entry takes at least one byte in each of its four columns, so a directory of `count` entries
// holds at least 4·count bytes after its count.
bool count_fits(std::uint64_t count, std::uint64_t bytes_after_count) { return count <= bytes_after_count / 4; }

// What the entry count at the start of a directory's first bytes says of a directory of at most
// `limit` bytes: more entries than it could hold is damage, more than a directory may hold is beyond
// the bounds, and a count not out yet is left to the decoder's own verdict.
enum class CountVerdict { Fine, MoreThanFit, BeyondBound };
CountVerdict entry_count_verdict(std::span<const std::uint8_t> start, std::uint64_t limit) {
  std::size_t pos = 0;
  std::uint64_t count = 0;
  if (!read_varint(start, pos, count)) return CountVerdict::Fine;
  if (!count_fits(count, limit - std::min<std::uint64_t>(pos, limit))) return CountVerdict::MoreThanFit;
  if (count > max_directory_entries) return CountVerdict::BeyondBound;
  return CountVerdict::Fine;
}

// What a decoded directory holds in memory, as the leaf cache counts it.
std::size_t entry_bytes(const std::vector<PmtilesEntry>& directory) { return directory.size() * sizeof(PmtilesEntry); }

}  // namespace

// The archive's positional reads and decompression, shared by open and by the tile walk.
struct ArchiveReads {
  static std::expected<Bytes, PmtilesError> read_exact_at(const PmtilesArchive& archive, std::uint64_t offset,
                                                          std::uint64_t length) {
    if (length == 0) return Bytes{};
    // A range that the file cannot hold fails as an early end before anything is allocated, so a
    // damaged length never makes the reader claim memory the file could not fill.
    struct stat st {};
    if (::fstat(archive.fd_, &st) != 0) return std::unexpected(io_error(archive.path_, parsers::os_error_text(errno)));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (offset > size || length > size - offset) {
      return std::unexpected(io_error(archive.path_, std::string(unexpected_eof)));
    }
    Bytes buffer;
    try {
      buffer.resize(length);
    } catch (const std::bad_alloc&) {
      return std::unexpected(io_error(archive.path_, parsers::os_error_text(ENOMEM)));
    }
    const int failure = pread_full(archive.fd_, buffer.data(), buffer.size(), offset);
    if (failure == -1) return std::unexpected(io_error(archive.path_, std::string(unexpected_eof)));
    if (failure != 0) return std::unexpected(io_error(archive.path_, parsers::os_error_text(failure)));
    return buffer;
  }

  // Output beyond `limit` bytes fails with `over_limit`, without growing further. For a directory,
  // the entry count at its start already tells whether it could fit the limit: one that claims more
  // entries than `limit` bytes can hold is damaged (Corrupt, as when its bytes cannot hold the
  // count), and one of more entries than a directory may hold is `over_limit`, both found as soon as
  // the count is out, however far the stream would inflate.
  static std::expected<Bytes, PmtilesError> decompress_bytes(const PmtilesArchive& archive, Bytes bytes,
                                                             PmtilesCompression compression, std::uint64_t limit,
                                                             const PmtilesError& over_limit,
                                                             bool directory = false) {
    if (compression == PmtilesCompression::Uncompressed) {
      if (bytes.size() > limit) return std::unexpected(over_limit);
      return bytes;
    }
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::unexpected(corrupt(archive.path_));
    Bytes out;
    int status = Z_OK;
    try {
      // One byte more than the limit tells a stream at the limit from one beyond it.
      const std::size_t most = static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX - 1)) + 1;
      // A directory starts small, so that a count it cannot hold is found before much is allocated.
      const std::size_t first = directory ? std::min(bytes.size() * 3, directory_first_output) : bytes.size() * 3;
      out.resize(std::min(std::max<std::size_t>(first, 64), most));
      std::size_t consumed = 0;
      std::size_t produced = 0;
      bool count_checked = false;
      while (status != Z_STREAM_END) {
        if (stream.avail_in == 0) {
          if (consumed == bytes.size()) break;  // the stream ended early
          const std::size_t block = std::min(gzip_input_block, bytes.size() - consumed);
          stream.next_in = bytes.data() + consumed;
          stream.avail_in = static_cast<uInt>(block);
          consumed += block;
        }
        if (produced == out.size()) {
          if (out.size() == most) {
            inflateEnd(&stream);
            return std::unexpected(over_limit);
          }
          out.resize(std::min(out.size() * 2, most));
        }
        const std::size_t room = std::min<std::size_t>(out.size() - produced, 1u << 30);
        stream.next_out = out.data() + produced;
        stream.avail_out = static_cast<uInt>(room);
        status = inflate(&stream, Z_NO_FLUSH);
        produced += room - stream.avail_out;
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) break;
        if (directory && !count_checked && (produced >= max_varint_bytes || status == Z_STREAM_END)) {
          count_checked = true;
          const auto verdict = entry_count_verdict(std::span<const std::uint8_t>(out.data(), produced), limit);
          if (verdict != CountVerdict::Fine) {
            inflateEnd(&stream);
            return std::unexpected(verdict == CountVerdict::MoreThanFit ? corrupt(archive.path_) : over_limit);
          }
        }
      }
      if (produced == most) {
        inflateEnd(&stream);
        return std::unexpected(over_limit);
      }
      out.resize(produced);
    } catch (const std::bad_alloc&) {
      inflateEnd(&stream);
      return std::unexpected(io_error(archive.path_, parsers::os_error_text(ENOMEM)));
    }
    inflateEnd(&stream);
    if (status != Z_STREAM_END) return std::unexpected(corrupt(archive.path_));
    return out;
  }

  // With `budget`, the directory's stored and decompressed bytes (at least the least cost of a read)
  // are also taken from it, and a directory that needs more than is left is beyond the bounds like
  // one above them.
  static std::expected<PmtilesDirectory, PmtilesError> read_directory(const PmtilesArchive& archive,
                                                                      std::uint64_t offset, std::uint64_t length,
                                                                      std::uint64_t* budget = nullptr) {
    // A directory beyond the bounds is not one this reader takes as PMTiles.
    if (length > max_directory_bytes || (budget != nullptr && length > *budget)) {
      return std::unexpected(not_pmtiles(archive.path_));
    }
    auto stored = read_exact_at(archive, offset, length);
    if (!stored) return std::unexpected(std::move(stored.error()));
    const std::uint64_t limit =
        std::min(max_directory_bytes, std::max(directory_ratio_free_bytes, length * max_directory_ratio));
    auto plain = decompress_bytes(archive, std::move(*stored), archive.header_.internal_compression, limit,
                                  not_pmtiles(archive.path_), true);
    if (!plain) return std::unexpected(std::move(plain.error()));
    if (entry_count_verdict(*plain, plain->size()) == CountVerdict::BeyondBound) {
      return std::unexpected(not_pmtiles(archive.path_));
    }
    if (budget != nullptr) {
      const std::uint64_t cost = std::max(length + plain->size(), min_leaf_read_cost);
      if (cost > *budget) return std::unexpected(not_pmtiles(archive.path_));
      *budget -= cost;
    }
    try {
      auto entries = decode_directory(*plain);
      if (!entries) return std::unexpected(corrupt(archive.path_));
      return std::make_shared<const std::vector<PmtilesEntry>>(std::move(*entries));
    } catch (const std::bad_alloc&) {
      return std::unexpected(io_error(archive.path_, parsers::os_error_text(ENOMEM)));
    }
  }

  static std::expected<PmtilesDirectory, PmtilesError> leaf_directory(const PmtilesArchive& archive,
                                                                      const PmtilesEntry& pointer) {
    {
      std::lock_guard lock(archive.leaf_cache_mutex_);
      if (auto found = archive.leaf_cache_.find(pointer.offset); found != archive.leaf_cache_.end()) {
        return found->second;
      }
    }
    auto leaf = read_directory(archive, archive.header_.leaf_directory_offset + pointer.offset, pointer.length);
    if (!leaf) return leaf;
    const std::size_t bytes = entry_bytes(**leaf);
    std::lock_guard lock(archive.leaf_cache_mutex_);
    auto& cache = archive.leaf_cache_;
    // Another thread may have put the same leaf in meanwhile: that copy serves, and counts once.
    if (const auto same = cache.find(pointer.offset); same != cache.end()) return same->second;
    if (cache.size() >= PmtilesArchive::leaf_cache_capacity ||
        archive.leaf_cache_bytes_ + bytes > PmtilesArchive::leaf_cache_byte_capacity) {
      cache.clear();
      archive.leaf_cache_bytes_ = 0;
    }
    cache.emplace(pointer.offset, *leaf);
    archive.leaf_cache_bytes_ += bytes;
    return leaf;
  }

  static TileLookup read_tile(const PmtilesArchive& archive, const PmtilesEntry& entry) {
    // A tile beyond the bound is a damaged archive's, never a body handed to the map.
    if (entry.length > max_tile_bytes) return std::unexpected(corrupt(archive.path_));
    auto stored = read_exact_at(archive, archive.header_.tile_data_offset + entry.offset, entry.length);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto tile = decompress_bytes(archive, std::move(*stored), archive.header_.tile_compression, max_tile_bytes,
                                 corrupt(archive.path_));
    if (!tile) return std::unexpected(std::move(tile.error()));
    return std::optional<Tile>(std::move(*tile));
  }

  // Every distinct leaf directory that a tile walk could meet, read and decoded depth first (at most
  // one directory per level held at a time), never through the cache.
  static std::expected<LeafCheck, PmtilesError> check_leaves(const PmtilesArchive& archive, const StopRequest& stop) {
    struct stat st {};
    if (::fstat(archive.fd_, &st) != 0) return std::unexpected(io_error(archive.path_, parsers::os_error_text(errno)));
    std::uint64_t budget = static_cast<std::uint64_t>(st.st_size) + leaf_budget_beyond_file;
    struct Level {
      PmtilesDirectory directory;
      std::size_t next = 0;
    };
    // Leaves read so far, by offset and length, with the deepest level each was read at: one met again
    // no deeper has had all of its own leaves read within the levels left to it.
    struct PlaceHash {
      std::size_t operator()(const std::pair<std::uint64_t, std::uint32_t>& p) const {
        return std::hash<std::uint64_t>{}(p.first * 0x9E3779B97F4A7C15u ^ p.second);
      }
    };
    std::unordered_map<std::pair<std::uint64_t, std::uint32_t>, std::size_t, PlaceHash> read_at_level;
    std::vector<Level> walk{{archive.root_directory_}};
    while (!walk.empty()) {
      Level& level = walk.back();
      if (level.next == level.directory->size()) {
        walk.pop_back();
        continue;
      }
      const PmtilesEntry& entry = (*level.directory)[level.next++];
      if (entry.run_length > 0) continue;
      // A pointer in the third leaf level, as the walk would find it.
      if (walk.size() == max_walk_depth) return std::unexpected(corrupt(archive.path_));
      const std::size_t depth = walk.size();  // of the leaf it points to
      auto [known, first_time] = read_at_level.try_emplace({entry.offset, entry.length}, depth);
      if (!first_time) {
        if (known->second >= depth) continue;
        known->second = depth;
      }
      if (stop && stop()) return LeafCheck::Stopped;
      auto leaf = read_directory(archive, archive.header_.leaf_directory_offset + entry.offset, entry.length, &budget);
      if (!leaf) return std::unexpected(std::move(leaf.error()));
      walk.push_back({std::move(*leaf)});
    }
    return LeafCheck::Passed;
  }
};

std::string fmt_pmtiles_error(const PmtilesError& error) {
  const std::string path = path_display(error.path);
  switch (error.kind) {
    case PmtilesError::Kind::Io: return "не удалось прочитать " + path + ": " + error.io_error;
    case PmtilesError::Kind::NotPmtiles: return path + " \u2014 не файл карты PMTiles версии 3";
    case PmtilesError::Kind::Corrupt: return "файл карты " + path + " повреждён";
  }
  return {};
}

std::optional<PmtilesHeader> decode_header(std::span<const std::uint8_t, pmtiles_header_size> bytes) {
  static constexpr std::uint8_t magic[] = {'P', 'M', 'T', 'i', 'l', 'e', 's'};
  if (!std::equal(std::begin(magic), std::end(magic), bytes.begin()) || bytes[7] != 3) return std::nullopt;
  const auto internal = compression_of(bytes[97]);
  const auto tiles = compression_of(bytes[98]);
  if (!internal || !tiles) return std::nullopt;
  const std::uint8_t* p = bytes.data();
  PmtilesHeader h;
  h.root_offset = read_u64_le(p + 8);
  h.root_length = read_u64_le(p + 16);
  h.metadata_offset = read_u64_le(p + 24);
  h.metadata_length = read_u64_le(p + 32);
  h.leaf_directory_offset = read_u64_le(p + 40);
  h.tile_data_offset = read_u64_le(p + 56);
  h.internal_compression = *internal;
  h.tile_compression = *tiles;
  h.tile_type = p[99];
  h.min_zoom = p[100];
  h.max_zoom = p[101];
  h.min_lon = read_i32_le(p + 102) / 10'000'000.0;
  h.min_lat = read_i32_le(p + 106) / 10'000'000.0;
  h.max_lon = read_i32_le(p + 110) / 10'000'000.0;
  h.max_lat = read_i32_le(p + 114) / 10'000'000.0;
  return h;
}

std::optional<std::vector<PmtilesEntry>> decode_directory(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  std::size_t pos = 0;
  std::uint64_t count = 0;
  if (!read_varint(bytes, pos, count)) return std::nullopt;
  // A count the bytes cannot hold is refused before anything is allocated.
  if (!count_fits(count, bytes.size() - pos)) return std::nullopt;
  std::vector<PmtilesEntry> entries(count);
  if (count == 0) return entries;

  std::uint64_t value = 0;
  std::uint64_t tile_id = 0;
  for (auto& entry : entries) {
    if (!read_varint(bytes, pos, value)) return std::nullopt;
    if (value > UINT64_MAX - tile_id) return std::nullopt;
    tile_id += value;
    entry.tile_id = tile_id;
  }
  for (auto& entry : entries) {
    if (!read_varint(bytes, pos, value) || value > UINT32_MAX) return std::nullopt;
    entry.run_length = static_cast<std::uint32_t>(value);
  }
  for (auto& entry : entries) {
    if (!read_varint(bytes, pos, value) || value > UINT32_MAX) return std::nullopt;
    entry.length = static_cast<std::uint32_t>(value);
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!read_varint(bytes, pos, value)) return std::nullopt;
    if (value == 0) {
      if (i == 0) return std::nullopt;
      entries[i].offset = entries[i - 1].offset + entries[i - 1].length;  // wraps like the format's u64
    } else {
      entries[i].offset = value - 1;
    }
  }
  return entries;
}

std::uint64_t pmtiles_tile_id(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
  if (z == 0) return 0;
  const std::uint64_t first_of_zoom = ((std::uint64_t{1} << (2 * z)) - 1) / 3;
  const std::uint64_t n = std::uint64_t{1} << z;
  std::uint64_t hx = x, hy = y, d = 0;
  for (std::uint64_t s = n / 2; s > 0; s /= 2) {
    const std::uint64_t rx = (hx & s) != 0 ? 1 : 0;
    const std::uint64_t ry = (hy & s) != 0 ? 1 : 0;
    d += s * s * ((3 * rx) ^ ry);
    if (ry == 0) {
      if (rx == 1) {
        hx = n - 1 - hx;
        hy = n - 1 - hy;
      }
      std::swap(hx, hy);
    }
  }
  return first_of_zoom + d;
}

PmtilesArchive::~PmtilesArchive() { ::close(fd_); }

std::size_t PmtilesArchive::cached_leaf_count() const {
  std::lock_guard lock(leaf_cache_mutex_);
  return leaf_cache_.size();
}

std::size_t PmtilesArchive::cached_leaf_bytes() const {
  std::lock_guard lock(leaf_cache_mutex_);
  return leaf_cache_bytes_;
}

std::expected<SharedArchive, PmtilesError> pmtiles_open(const std::filesystem::path& path) {
  // Only a regular file is an archive: a FIFO or a device named *.pmtiles in the maps folder would
  // otherwise hold the scan (and start-up) forever.
  auto file = parsers::RegularFile::open(path);
  if (!file) return std::unexpected(io_error(path, std::move(file.error().message)));
  const int fd = file->release();
  // From here on the archive owns the descriptor and closes it on every way out.
  std::shared_ptr<PmtilesArchive> archive(new PmtilesArchive(path, fd));

  std::array<std::uint8_t, pmtiles_header_size> raw{};
  if (pread_full(fd, raw.data(), raw.size(), 0) != 0) return std::unexpected(not_pmtiles(path));
  auto header = decode_header(raw);
  if (!header) return std::unexpected(not_pmtiles(path));
  archive->header_ = *header;

  auto root = ArchiveReads::read_directory(*archive, header->root_offset, header->root_length);
  if (!root) return std::unexpected(std::move(root.error()));
  archive->root_directory_ = std::move(*root);
  return archive;
}

std::expected<LeafCheck, PmtilesError> pmtiles_check_leaves(const PmtilesArchive& archive, const StopRequest& stop) {
  return ArchiveReads::check_leaves(archive, stop);
}

std::expected<std::optional<SharedArchive>, PmtilesError> pmtiles_open_checked_unless(const std::filesystem::path& path,
                                                                                      const StopRequest& stop) {
  auto archive = pmtiles_open(path);
  if (!archive) return std::unexpected(std::move(archive.error()));
  auto leaves = pmtiles_check_leaves(**archive, stop);
  if (!leaves) return std::unexpected(std::move(leaves.error()));
  if (*leaves == LeafCheck::Stopped) return std::nullopt;
  return std::move(*archive);
}

std::expected<SharedArchive, PmtilesError> pmtiles_open_checked(const std::filesystem::path& path) {
  auto archive = pmtiles_open_checked_unless(path, {});
  if (!archive) return std::unexpected(std::move(archive.error()));
  return std::move(**archive);
}

TileLookup pmtiles_get_tile(const PmtilesArchive& archive, std::uint8_t z, std::uint32_t x, std::uint32_t y) {
  if (z > 31 || x >= (std::uint32_t{1} << z) || y >= (std::uint32_t{1} << z)) return std::optional<Tile>{};
  const std::uint64_t wanted = pmtiles_tile_id(z, x, y);

  PmtilesDirectory leaf;  // keeps the current leaf alive even if the cache lets it go
  const std::vector<PmtilesEntry>* directory = archive.root_directory_.get();
  for (unsigned depth = 0; depth < max_walk_depth; ++depth) {
    // The last entry whose first id is at most the wanted one.
    const auto after = std::upper_bound(directory->begin(), directory->end(), wanted,
                                        [](std::uint64_t id, const PmtilesEntry& e) { return id < e.tile_id; });
    if (after == directory->begin()) return std::optional<Tile>{};
    const PmtilesEntry& entry = *std::prev(after);
    if (entry.run_length > 0) {
      if (wanted - entry.tile_id >= entry.run_length) return std::optional<Tile>{};
      return ArchiveReads::read_tile(archive, entry);
    }
    auto next = ArchiveReads::leaf_directory(archive, entry);
    if (!next) return std::unexpected(std::move(next.error()));
    if (depth + 1 == max_walk_depth) break;  // a fourth leaf level is not part of the format
    leaf = std::move(*next);
    directory = leaf.get();
  }
  return std::unexpected(corrupt(archive.path_));
}

}  // namespace kestrivon::maps
