/*
 * Builds small PMTiles archives whose root directory, leaf directory or tile claims, or inflates
 * to, far more than it holds, for exercising a reader. gzip_with_zeros streams a prefix and a long
 * run of zeros through zlib without ever holding the inflated bytes. claim makes a directory that
 * states a huge entry count but carries only 16 bytes. with_root and with_leaf place such a
 * payload as the root, or as a leaf reached through a one-entry root, on gzip_archive's header via
 * assemble. directory_bombs gathers them and tags each with where a reader meets it.
 */
#include <kestrivon/pmtiles_writer/bombs.hpp>

#include <algorithm>
#include <stdexcept>

#include <zlib.h>

namespace kestrivon::pmtiles_writer {

Bytes gzip_with_zeros(std::span<const std::uint8_t> prefix, std::uint64_t zeros) {
  z_stream stream{};
  // Adding 16 to MAX_WBITS asks zlib for a gzip wrapper instead of a zlib one; level 9 and
  // memLevel 9 keep the output small against the inflated size.
  if (deflateInit2(&stream, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  Bytes out;
  // One zeroed megabyte is reused for every chunk, so memory stays fixed however large `zeros` is.
  std::vector<std::uint8_t> block(1 << 20, 0);
  std::vector<std::uint8_t> piece(1 << 16);
  // A full 64 KiB piece means deflate may have more output pending, so the loop drains until a
  // piece comes back short; with Z_FINISH this runs until the gzip trailer is out.
  auto feed = [&](const std::uint8_t* data, std::size_t size, int flush) {
    stream.next_in = const_cast<std::uint8_t*>(data);
    stream.avail_in = static_cast<uInt>(size);
    do {
      stream.next_out = piece.data();
      stream.avail_out = static_cast<uInt>(piece.size());
      if (deflate(&stream, flush) == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
      out.insert(out.end(), piece.data(), piece.data() + (piece.size() - stream.avail_out));
    } while (stream.avail_out == 0);
  };
  feed(prefix.data(), prefix.size(), Z_NO_FLUSH);
  while (zeros > 0) {
    // The minimum is taken in 64 bits before the cast, so n never exceeds the block; 64 MiB of
    // zeros makes 64 full passes.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros, block.size()));
    feed(block.data(), n, Z_NO_FLUSH);
    zeros -= n;
  }
  // No input with Z_FINISH flushes what deflate holds and ends the stream.
  feed(nullptr, 0, Z_FINISH);
  deflateEnd(&stream);
  return out;
}

namespace {

Bytes varint(std::uint64_t value) {
  Bytes out;
  append_varint(out, value);
  return out;
}

// A count and a few bytes: far fewer than the count's entries need.
Bytes claim(std::uint64_t count) {
  Bytes out = varint(count);
  // A varint of 2^30 takes 5 bytes and one of 2^62 takes 9, so the directory is at most 25 bytes.
  out.resize(out.size() + 16, 1);
  return out;
}

RawArchive gzip_archive() {
  RawArchive raw;
  raw.header.internal_compression = Compression::Gzip;
  raw.header.tile_compression = Compression::Gzip;
  raw.header.max_zoom = 14;
  return raw;
}

// A root of one entry pointing to the leaf at the start of the leaf section.
Bytes with_leaf(Bytes leaf) {
  RawArchive raw = gzip_archive();
  // Offset 0 into the leaf section, the whole leaf's length, and run length 0, which marks a
  // pointer to a leaf directory.
  const Entry pointer{0, 0, static_cast<std::uint32_t>(leaf.size()), 0};
  raw.root = gzip(encode_directory(std::span(&pointer, 1)));
  raw.leaves = std::move(leaf);
  return assemble(std::move(raw));
}

Bytes with_root(Bytes root) {
  RawArchive raw = gzip_archive();
  // The root goes in as given, so callers compress it first.
  raw.root = std::move(root);
  return assemble(std::move(raw));
}

}  // namespace

std::vector<Bomb> directory_bombs(std::uint64_t inflated) {
  std::vector<Bomb> bombs;
  // These counts start the inflating streams, so the inflated directory opens with a huge count
  // followed by zeros.
  const Bytes count_2p30 = varint(std::uint64_t{1} << 30);
  const Bytes count_2p62 = varint(std::uint64_t{1} << 62);
  bombs.push_back({"root-count-2p30", with_root(gzip(claim(std::uint64_t{1} << 30))), Bomb::Where::Root});
  bombs.push_back({"root-count-2p62", with_root(gzip(claim(std::uint64_t{1} << 62))), Bomb::Where::Root});
  bombs.push_back({"root-count-2p30-inflating", with_root(gzip_with_zeros(count_2p30, inflated)), Bomb::Where::Root});
  bombs.push_back({"root-count-2p62-inflating", with_root(gzip_with_zeros(count_2p62, inflated)), Bomb::Where::Root});
  bombs.push_back({"leaf-count-2p30", with_leaf(gzip(claim(std::uint64_t{1} << 30))), Bomb::Where::Leaf});
  bombs.push_back({"leaf-count-2p62", with_leaf(gzip(claim(std::uint64_t{1} << 62))), Bomb::Where::Leaf});
  bombs.push_back({"leaf-count-2p30-inflating", with_leaf(gzip_with_zeros(count_2p30, inflated)), Bomb::Where::Leaf});
  {
    RawArchive raw = gzip_archive();
    const Bytes stored = gzip_with_zeros({}, inflated);
    // Run length 1 makes this a plain tile entry for tile id 0, whose stored bytes are the whole
    // gzip stream.
    const Entry tile{0, 0, static_cast<std::uint32_t>(stored.size()), 1};
    raw.root = gzip(encode_directory(std::span(&tile, 1)));
    raw.tiles = stored;
    bombs.push_back({"tile-inflating", assemble(std::move(raw)), Bomb::Where::Tile});
  }
  {
    // The PMTiles version 3 header keeps the root directory length little-endian in bytes 16 to
    // 23; those bytes are overwritten here after assembly.
    Bytes archive = with_root(gzip(claim(0)));
    const std::uint64_t length = std::uint64_t{1} << 40;
    // For 2^40 only byte 21 (i = 5) becomes 1; the others are 0.
    for (int i = 0; i < 8; ++i) archive[16 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    bombs.push_back({"root-length-2p40", std::move(archive), Bomb::Where::Root});
  }
  return bombs;
}

}  // namespace kestrivon::pmtiles_writer
