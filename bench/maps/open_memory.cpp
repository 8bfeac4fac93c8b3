// maps_open_memory ARCHIVE [COUNT]
// Opens COUNT (100) links to ARCHIVE through the map store and prints the heap and resident
// memory that the open archives hold (header, root directory, file descriptor).
#include <kestrivon/maps/store.hpp>

#include <cstdio>
#include <fstream>
#include <string>

#include <malloc.h>
#include <unistd.h>

namespace {

// Reads the second field of /proc/self/statm, the resident page count, and turns it into KiB; with
// 4096-byte pages the factor is 4, so 2500 pages give 10000 KiB.
long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Bytes that malloc currently has handed out; the difference between two readings is the heap
// taken in between.
std::size_t heap_bytes() { return mallinfo2().uordblks; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: maps_open_memory ARCHIVE [COUNT]\n");
    return 2;
  }
  const int count = argc > 2 ? std::stoi(argv[2]) : 100;
  char dir_template[] = "/tmp/kestrivon-open-memory-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return 1;
  const std::filesystem::path dir = dir_template;
  for (int i = 0; i < count; ++i) {
    // Each link gets its own name and an absolute target, so it resolves from the temporary folder
    // whatever the working directory.
    std::filesystem::create_symlink(std::filesystem::absolute(argv[1]), dir / ("r" + std::to_string(1000 + i) + ".pmtiles"));
  }
  // Both baselines are taken after the links exist, so only what the store allocates is counted.
  const std::size_t heap_before = heap_bytes();
  const long resident_before = resident_kib();
  {
    // The store lives only inside this block, so every archive it opens is still open while the
    // memory is read and is released before the folder goes.
    const kestrivon::maps::MapStore store = kestrivon::maps::map_store_new(std::nullopt, dir);
    const std::size_t open = kestrivon::maps::map_store_list(store).size();
    const std::size_t heap = heap_bytes() - heap_before;
    const long resident = resident_kib() - resident_before;
    std::printf("%zu open archives: heap %.1f KiB (%.1f KiB each), resident growth %ld KiB\n", open, heap / 1024.0,
                heap / 1024.0 / static_cast<double>(open), resident);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
