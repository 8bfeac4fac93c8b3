// Decodes arbitrary bytes as a directory; a decoded one must respect the format's limits.
#include <kestrivon/maps/pmtiles.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto entries = kestrivon::maps::decode_directory(std::span<const std::uint8_t>(data, size));
  if (!entries) return 0;
  if (entries->size() > size / 4) __builtin_trap();  // each entry takes a byte in each of four columns
  for (std::size_t i = 1; i < entries->size(); ++i) {
    if ((*entries)[i].tile_id < (*entries)[i - 1].tile_id) __builtin_trap();  // running sums never go back
  }
  return 0;
}
