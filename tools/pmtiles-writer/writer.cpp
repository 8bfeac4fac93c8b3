/*
 * Writes a PMTiles version 3 archive in two passes. add_tile, called in strictly increasing
 * tile-id order, compresses each tile, folds an identical successor into the previous entry's run,
 * points repeats of earlier contents at their first copy, and appends only new contents to a
 * `.tiledata` scratch file beside the target. finish builds the directories, splitting them into
 * leaves until the root is small enough, lays out header, root, metadata and leaves in memory
 * through assemble, and streams the scratch file after them. The destructor deletes the scratch
 * file unless finish has run.
 */
#include <kestrivon/pmtiles_writer/writer.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <zlib.h>

namespace kestrivon::pmtiles_writer {

namespace {

// Little-endian, lowest byte first, as every multi-byte header field is laid out.
void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_i32(std::uint8_t* p, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(u >> (8 * i));
}

// Degrees to integer ten-millionths, rounded to nearest: 37.5 becomes 375000000.
std::int32_t e7(double degrees) { return static_cast<std::int32_t>(std::lround(degrees * 10'000'000.0)); }

// FNV-1a, enough to find candidates for shared contents (each hit is compared byte for byte).
std::uint64_t digest(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ULL;
  return h ^ bytes.size();
}

}  // namespace

// Fixed 127-byte layout: 7-byte magic, version 3, eleven 64-bit offsets and counts at bytes 8 to
// 95, then one-byte flags and zooms, then 32-bit bounds and centre.
std::array<std::uint8_t, 127> serialize_header(const Header& h) {
  std::array<std::uint8_t, 127> out{};
  std::memcpy(out.data(), "PMTiles", 7);
  out[7] = 3;
  put_u64(&out[8], h.root_offset);
  put_u64(&out[16], h.root_length);
  put_u64(&out[24], h.metadata_offset);
  put_u64(&out[32], h.metadata_length);
  put_u64(&out[40], h.leaf_offset);
  put_u64(&out[48], h.leaf_length);
  put_u64(&out[56], h.tile_data_offset);
  put_u64(&out[64], h.tile_data_length);
  put_u64(&out[72], h.addressed_tiles);
  put_u64(&out[80], h.tile_entries);
  put_u64(&out[88], h.tile_contents);
  out[96] = h.clustered ? 1 : 0;
  out[97] = static_cast<std::uint8_t>(h.internal_compression);
  out[98] = static_cast<std::uint8_t>(h.tile_compression);
  out[99] = h.tile_type;
  out[100] = h.min_zoom;
  out[101] = h.max_zoom;
  put_i32(&out[102], h.min_lon_e7);
  put_i32(&out[106], h.min_lat_e7);
  put_i32(&out[110], h.max_lon_e7);
  put_i32(&out[114], h.max_lat_e7);
  out[118] = h.center_zoom;
  put_i32(&out[119], h.center_lon_e7);
  put_i32(&out[123], h.center_lat_e7);
  return out;
}

std::vector<Entry> varied_runs(std::uint64_t first_id, std::uint64_t count) {
  std::vector<Entry> entries(count);
  std::uint64_t id = first_id;
  std::uint64_t state = first_id;
  for (Entry& entry : entries) {
    // 64-bit linear congruential step seeded with first_id; the top four bits give runs of 1 to
    // 16, and each id starts where the previous run ends, so the entries cover the id range
    // without gaps.
    state = state * 6364136223846793005u + 1442695040888963407u;
    const auto run = static_cast<std::uint32_t>(1 + (state >> 60));
    entry = Entry{id, 0, 1, run};
    id += run;
  }
  return entries;
}

void append_varint(Bytes& out, std::uint64_t value) {
  // Seven bits per byte, lowest group first, high bit set on all but the last: 300 becomes 0xAC
  // 0x02, and values below 128 take one byte.
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

// Column order: the count, every id as a difference from the previous one, then all run lengths,
// all lengths and all offsets.
Bytes encode_directory(std::span<const Entry> entries) {
  Bytes out;
  append_varint(out, entries.size());
  std::uint64_t last_id = 0;
  for (const Entry& e : entries) {
    append_varint(out, e.tile_id - last_id);
    last_id = e.tile_id;
  }
  for (const Entry& e : entries) append_varint(out, e.run_length);
  for (const Entry& e : entries) append_varint(out, e.length);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Data starting right where the previous entry's ends is written as 0; any other offset as
    // offset + 1, so a real offset 0 stays distinct from the shorthand.
    const bool follows = i > 0 && entries[i].offset == entries[i - 1].offset + entries[i - 1].length;
    append_varint(out, follows ? 0 : entries[i].offset + 1);
  }
  return out;
}

Bytes gzip(std::span<const std::uint8_t> bytes, int level) {
  z_stream stream{};
  // 16 + MAX_WBITS asks zlib for a gzip wrapper rather than a zlib one.
  if (deflateInit2(&stream, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // A single deflate call with Z_FINISH must fit all output, so the buffer is sized from
  // deflateBound with slack and trimmed to total_out afterwards.
  Bytes out(deflateBound(&stream, bytes.size()) + 32);
  stream.next_in = const_cast<std::uint8_t*>(bytes.data());
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  // The stream is ended before a failure is thrown, so zlib's state is released either way.
  if (status != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

Bytes compress(std::span<const std::uint8_t> bytes, Compression compression) {
  if (compression == Compression::Gzip) return gzip(bytes);
  // None and Unknown store the bytes unchanged; any other codec throws.
  if (compression == Compression::None || compression == Compression::Unknown) return {bytes.begin(), bytes.end()};
  throw std::invalid_argument("this writer compresses with gzip only");
}

Bytes assemble(RawArchive a) {
  Header& h = a.header;
  // Sections follow the 127-byte header as root, metadata, leaves, tile data, each offset being
  // the end of the one before. finish passes no tile bytes, so tile_data_length comes out 0 here
  // and is patched later.
  h.root_offset = 127;
  h.root_length = a.root.size();
  h.metadata_offset = h.root_offset + h.root_length;
  h.metadata_length = a.metadata.size();
  h.leaf_offset = h.metadata_offset + h.metadata_length;
  h.leaf_length = a.leaves.size();
  h.tile_data_offset = h.leaf_offset + h.leaf_length;
  h.tile_data_length = a.tiles.size();
  const auto head = serialize_header(h);
  Bytes out(head.begin(), head.end());
  for (const Bytes* section : {&a.root, &a.metadata, &a.leaves, &a.tiles}) {
    out.insert(out.end(), section->begin(), section->end());
  }
  return out;
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

ArchiveWriter::ArchiveWriter(std::filesystem::path path, Options options)
    : path_(std::move(path)), tile_data_path_(path_.string() + ".tiledata"), options_(options) {
  // Opened for reading too, because add_tile reads earlier contents back to compare them.
  tile_data_.open(tile_data_path_, std::ios::binary | std::ios::trunc | std::ios::in | std::ios::out);
  if (!tile_data_) throw std::runtime_error("cannot write " + tile_data_path_.string());
}

ArchiveWriter::~ArchiveWriter() {
  // An unfinished writer leaves no scratch file; removal errors are ignored here.
  if (!finished_) {
    tile_data_.close();
    std::error_code ignored;
    std::filesystem::remove(tile_data_path_, ignored);
  }
}

void ArchiveWriter::add_tile(std::uint64_t tile_id, std::span<const std::uint8_t> tile) {
  // The id must lie past the last id covered by the previous entry's run; a repeated or smaller id
  // throws before anything is counted.
  if (!entries_.empty() && tile_id <= entries_.back().tile_id + entries_.back().run_length - 1) {
    throw std::invalid_argument("tiles must come in increasing tile-id order");
  }
  const Bytes stored = options_.tile_compression == Compression::Gzip ? gzip(tile, options_.gzip_level)
                                                                      : compress(tile, options_.tile_compression);
  const std::uint64_t key = digest(stored);
  // Counts every tile accepted, including those folded into runs or sharing earlier contents.
  ++addressed_tiles_;

  // The same bytes as the previous tile, right after it: one entry with a longer run.
  if (!entries_.empty() && key == last_digest_ && entries_.back().tile_id + entries_.back().run_length == tile_id &&
      entries_.back().length == stored.size()) {
    // Digest and length only make a candidate, so the earlier bytes are read back and compared;
    // the flush makes pending writes readable, and seekp to the end keeps later writes appending.
    Bytes previous(stored.size());
    tile_data_.flush();
    tile_data_.seekg(static_cast<std::streamoff>(entries_.back().offset));
    tile_data_.read(reinterpret_cast<char*>(previous.data()), static_cast<std::streamsize>(previous.size()));
    tile_data_.seekp(0, std::ios::end);
    if (previous == stored) {
      // Adjacent id with identical bytes: the run grows, and no data or unique content is added.
      ++entries_.back().run_length;
      return;
    }
  }
  // Only the latest non-folded tile's digest is kept, so runs form just between neighbouring ids.
  last_digest_ = key;

  // Same-digest contents elsewhere in the file: a byte-for-byte match gets its own entry pointing
  // at the earlier offset and writes no data.
  for (const auto& [offset, length] : contents_[key]) {
    if (length != stored.size()) continue;
    Bytes earlier(length);
    tile_data_.flush();
    tile_data_.seekg(static_cast<std::streamoff>(offset));
    tile_data_.read(reinterpret_cast<char*>(earlier.data()), static_cast<std::streamsize>(length));
    tile_data_.seekp(0, std::ios::end);
    if (earlier == stored) {
      entries_.push_back(Entry{tile_id, offset, length, 1});
      return;
    }
  }
  const auto length = static_cast<std::uint32_t>(stored.size());
  // New contents go at the scratch file's current end, so its length so far is their offset.
  entries_.push_back(Entry{tile_id, tile_data_length_, length, 1});
  contents_[key].emplace_back(tile_data_length_, length);
  ++unique_contents_;
  tile_data_.write(reinterpret_cast<const char*>(stored.data()), static_cast<std::streamsize>(stored.size()));
  tile_data_length_ += stored.size();
}

int ArchiveWriter::finish() {
  tile_data_.flush();
  // The stream state covers every earlier write, so a failed write in any add_tile surfaces here.
  if (!tile_data_) throw std::runtime_error("cannot write " + tile_data_path_.string());
  finished_ = true;

  RawArchive raw;
  Header& h = raw.header;
  h.internal_compression = options_.internal_compression;
  h.tile_compression = options_.tile_compression;
  h.min_zoom = options_.min_zoom;
  h.max_zoom = options_.max_zoom;
  h.min_lon_e7 = e7(options_.bounds[0]);
  h.min_lat_e7 = e7(options_.bounds[1]);
  h.max_lon_e7 = e7(options_.bounds[2]);
  h.max_lat_e7 = e7(options_.bounds[3]);
  h.center_zoom = options_.min_zoom;
  h.center_lon_e7 = e7((options_.bounds[0] + options_.bounds[2]) / 2);
  h.center_lat_e7 = e7((options_.bounds[1] + options_.bounds[3]) / 2);
  h.addressed_tiles = addressed_tiles_;
  h.tile_entries = entries_.size();
  h.tile_contents = unique_contents_;

  // Split into leaves until the root is small enough; every level points into the one below.
  int levels = 0;
  std::vector<Entry> level = std::move(entries_);
  // Example: 250000 entries with leaf_size 1000 and a root limit of 500 make 250 leaves in one
  // pass, 250 pointers fit the root, and levels is 1. Leaves of a higher level are appended after
  // the lower ones in the same section.
  while (level.size() > options_.root_entries) {
    std::vector<Entry> pointers;
    for (std::size_t first = 0; first < level.size(); first += options_.leaf_size) {
      const std::size_t count = std::min(options_.leaf_size, level.size() - first);
      const Bytes leaf = compress(encode_directory(std::span(level).subspan(first, count)), h.internal_compression);
      // A leaf pointer has run length 0, the id of its first entry, and an offset counted from the
      // start of the leaf section.
      pointers.push_back(Entry{level[first].tile_id, raw.leaves.size(), static_cast<std::uint32_t>(leaf.size()), 0});
      raw.leaves.insert(raw.leaves.end(), leaf.begin(), leaf.end());
    }
    level = std::move(pointers);
    ++levels;
  }
  raw.root = compress(encode_directory(level), h.internal_compression);
  static constexpr std::uint8_t metadata[] = {'{', '}'};
  raw.metadata = compress(metadata, h.internal_compression);

  // Everything but the tile data is small; the tile data is copied over from its own file.
  Bytes head = assemble(std::move(raw));
  // Overwrites tile_data_length, the field at byte 64, with the scratch file's real size.
  for (int i = 0; i < 8; ++i) head[64 + i] = static_cast<std::uint8_t>(tile_data_length_ >> (8 * i));

  std::ofstream out(path_, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
  tile_data_.seekg(0);
  // Inserting a streambuf that yields no characters sets failbit on `out`, which the flush check
  // would report as a failure, hence the guard.
  if (tile_data_length_ > 0) out << tile_data_.rdbuf();
  tile_data_.close();
  if (!out.flush()) throw std::runtime_error("cannot write " + path_.string());
  std::filesystem::remove(tile_data_path_);
  // The number of leaf levels; 0 when every entry fits in the root.
  return levels;
}

}  // namespace kestrivon::pmtiles_writer
