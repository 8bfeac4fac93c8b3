// The check of a downloaded archive's leaves, between its digest and its install: a stop asked then
// ends the download like a stop in any other phase.
#include "network_fixture.hpp"

#include <atomic>
#include <chrono>
#include <future>

#include <dlfcn.h>
#include <unistd.h>

namespace kestrivon::maps::testing {
namespace {

// The digest reads the file with read(2) and the archive reader with pread(2): a stop asked at the
// first pread of the process falls after the digest and before the leaf check, whatever the timing.
std::atomic<std::atomic<bool>*> stop_at_first_pread{nullptr};

using PreadFunction = ssize_t (*)(int, void*, size_t, off_t);

// One instance per name, so that pread and pread64 each go on to their own function of the C library.
template <const char* Name>
ssize_t pread_then_stop(int fd, void* buffer, size_t count, off_t offset) {
  if (auto* flag = stop_at_first_pread.exchange(nullptr)) flag->store(true);
  static const auto next = reinterpret_cast<PreadFunction>(::dlsym(RTLD_NEXT, Name));
  return next(fd, buffer, count, offset);
}

constexpr char kPread[] = "pread";
constexpr char kPread64[] = "pread64";

}  // namespace
}  // namespace kestrivon::maps::testing

extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  return kestrivon::maps::testing::pread_then_stop<kestrivon::maps::testing::kPread>(fd, buffer, count, offset);
}
extern "C" ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
  return kestrivon::maps::testing::pread_then_stop<kestrivon::maps::testing::kPread64>(fd, buffer, count, offset);
}

namespace kestrivon::maps::testing {
namespace {

// 100,000 root pointers to one leaf: a check that reads the leaf for each of them takes seconds.
std::string archive_of_shared_leaf() {
  pw::RawArchive raw;
  raw.header.internal_compression = pw::Compression::None;
  raw.header.tile_compression = pw::Compression::None;
  raw.header.max_zoom = 14;
  raw.tiles = bytes_of("t");
  const std::uint64_t first = pmtiles_tile_id(14, 0, 0);
  const pw::Entry tile{first, 0, 1, 1};
  raw.leaves = pw::encode_directory(std::span(&tile, 1));
  std::vector<pw::Entry> pointers;
  for (std::uint64_t i = 0; i < 100'000; ++i) pointers.push_back({first + i, 0, static_cast<std::uint32_t>(raw.leaves.size()), 0});
  raw.root = pw::encode_directory(pointers);
  const pw::Bytes bytes = pw::assemble(std::move(raw));
  return std::string(bytes.begin(), bytes.end());
}

TEST_F(MapNetwork, AStopDuringTheLeafCheckKeepsTheVerifiedFile) {
  const std::string archive = archive_of_shared_leaf();
  publish("altai", archive);
  write_file(maps_dir / "altai.part", archive);
  const CatalogRegion region = catalog_region("altai");
  const CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  stop_at_first_pread.store(cancel.get());
  auto finishing = std::async(std::launch::async, [&] { return finish_download(*maps, region, maps_dir / "altai.part", cancel); });
  // A hang guard only: the stop is seen before the first leaf is read.
  ASSERT_EQ(finishing.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  const auto answer = finishing.get();
  stop_at_first_pread.store(nullptr);
  ASSERT_TRUE(cancel->load()) << "the archive was never read";
  ASSERT_FALSE(answer) << "installed in spite of the stop";
  EXPECT_EQ(answer.error(), "Скачивание остановлено.");
  expect_kept_then_installed(region, archive.size(), cancel);
}

}  // namespace
}  // namespace kestrivon::maps::testing
