#pragma once
// Archives made to harm a reader: small files whose directories or tiles claim, or decompress to,
// far more than they hold. For the reader's tests, the fuzz seeds and the end-to-end start.
#include <kestrivon/pmtiles_writer/writer.hpp>

#include <cstdint>
#include <string_view>
#include <vector>

namespace kestrivon::pmtiles_writer {

struct Bomb {
  std::string_view name;
  Bytes archive;
  // Where the harm waits: the root directory (met when the archive opens), a leaf directory or a
  // tile (met at the first lookup of tile 0/0/0).
  enum class Where { Root, Leaf, Tile } where;
};

// `prefix` followed by `zeros` zero bytes, gzip-compressed in pieces (never held whole).
Bytes gzip_with_zeros(std::span<const std::uint8_t> prefix, std::uint64_t zeros);

// Every kind, each a few kilobytes to a megabyte: entry counts of 2^30 and 2^62 in the root and in a
// leaf, gzip streams of a thousand times their size (`inflated` bytes of zeros) in the root, a leaf
// and a tile, and a root directory length of 2^40.
std::vector<Bomb> directory_bombs(std::uint64_t inflated = std::uint64_t{64} << 20);

}  // namespace kestrivon::pmtiles_writer
