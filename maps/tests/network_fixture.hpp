#pragma once
// A maps folder, the tests' own map server and a catalogue that points at it.
#include "fixture.hpp"
#include "map_server.hpp"

#include <kestrivon/maps/download.hpp>
#include <kestrivon/maps/display.hpp>
#include <kestrivon/maps/management.hpp>
#include <kestrivon/maps/maps.hpp>
#include <kestrivon/maps/region_files.hpp>
#include <kestrivon/maps/store.hpp>

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>

namespace kestrivon::maps::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string hex_sha256(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

// A valid archive of about `size` bytes: one tile of made-up bytes for every zoom 0–`max_zoom`.
inline std::string archive_bytes(std::size_t size, std::uint32_t seed, std::uint8_t max_zoom = 5) {
  std::mt19937 random(seed);
  pw::Bytes tile(size);
  for (auto& b : tile) b = static_cast<std::uint8_t>(random());
  const pw::Bytes archive = single_tile_archive(0, tile, pw::Compression::None, 0, max_zoom);
  return std::string(archive.begin(), archive.end());
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Runs `work` while the file system refuses to let any file of this process grow past `bytes`
// (a full disk as the program sees it: writes fail with EFBIG).
template <class Work>
auto with_file_size_limit(rlim_t bytes, Work work) {
  rlimit previous{};
  getrlimit(RLIMIT_FSIZE, &previous);
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = previous;
  small.rlim_cur = bytes;
  setrlimit(RLIMIT_FSIZE, &small);
  auto result = work();
  setrlimit(RLIMIT_FSIZE, &previous);
  std::signal(SIGXFSZ, previous_handler);
  return result;
}

// Runs `work` with every descriptor the process may open in use (under a soft limit of 256), as
// when hundreds of downloads run under a low limit: every open() and socket() fails with EMFILE.
template <class Work>
auto with_descriptors_exhausted(Work work) {
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(256, saved.rlim_cur);
  setrlimit(RLIMIT_NOFILE, &low);
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  auto result = work();
  for (const int fd : taken) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  return result;
}

struct RegionEntry {
  std::string id;
  std::string file;
  std::uint64_t size;
  std::string sha256;
};

inline std::string catalog_text(const std::string& built, const std::vector<RegionEntry>& regions) {
  std::string text = R"({"built": ")" + built + R"(", "regions": [)";
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const RegionEntry& r = regions[i];
    text += (i ? ", " : "") + std::string(R"({"id": ")") + r.id + R"(", "name": "Тест", "district": "Тестовый", "file": ")" +
            r.file + R"(", "size": )" + std::to_string(r.size) + R"(, "sha256": ")" + r.sha256 +
            R"(", "bounds": [-180, -85, 180, 85]})";
  }
  return text + "]}";
}

class MapNetwork : public ::testing::Test {
 protected:
  TempDir dir;
  TestMapServer server{dir.path()};
  std::unique_ptr<Maps> maps = init_maps(std::nullopt, dir / "data");
  fs::path maps_dir = maps->store.maps_dir();

  MapServerSettings settings(std::vector<std::string> bases = {}) const {
    MapServerSettings s;
    s.server_bases = bases.empty() ? std::vector<std::string>{server.base()} : std::move(bases);
    s.ca_file = server.ca_file();
    s.connect_timeout = 3s;
    s.read_timeout = 3s;
    return s;
  }

  // Serves `bytes` as /maps/{id}.pmtiles and lists the region in the downloaded catalogue.
  void publish(const std::string& id, const std::string& bytes, std::optional<std::string> digest = std::nullopt,
               std::optional<std::uint64_t> size = std::nullopt) {
    server.serve("/maps/" + id + ".pmtiles", bytes);
    std::erase_if(regions_, [&id](const RegionEntry& r) { return r.id == id; });
    regions_.push_back({id, id + ".pmtiles", size.value_or(bytes.size()), digest.value_or(hex_sha256(bytes))});
    write_file(maps_dir / "catalog.json", catalog_text("2026-12-01", regions_));
  }

  std::expected<void, std::string> download(const std::string& id, const MapServerSettings& s) {
    return maps_download(*maps, s, id, [this](const MapsProgress& p) {
      std::lock_guard lock(events_mutex);
      events.push_back(p);
      if (on_event) on_event(p);
    });
  }
  std::expected<void, std::string> download(const std::string& id) { return download(id, settings()); }

  // Starts downloading `id` from an answer that stalls after `bytes` body bytes until the server's
  // stalls are released; returns once those bytes are in the partial file.
  std::future<std::expected<void, std::string>> start_stalled_download(const std::string& id, std::uint64_t bytes) {
    ServedAnswer stalled;
    stalled.stall_after = bytes;
    stalled.stall = 10s;
    server.plan("/maps/" + id + ".pmtiles", {stalled});
    auto arrived = std::make_shared<std::promise<void>>();
    on_event = [arrived, bytes, done = false](const MapsProgress& p) mutable {
      if (done || p.received < bytes) return;
      arrived->set_value();
      done = true;
    };
    auto running = std::async(std::launch::async, [this, id] { return download(id); });
    arrived->get_future().wait();
    return running;
  }

  // File names in the maps folder with their lengths (catalog.json left out).
  std::map<std::string, std::uintmax_t> files() const {
    std::map<std::string, std::uintmax_t> out;
    for (const auto& entry : fs::directory_iterator(maps_dir)) {
      const std::string name = entry.path().filename().string();
      if (name == "catalog.json") continue;
      out[name] = entry.is_regular_file() ? entry.file_size() : 0;
    }
    return out;
  }

  std::vector<std::string> installed() const {
    std::vector<std::string> ids;
    for (const InstalledMap& m : map_store_list(maps->store)) ids.push_back(m.id);
    return ids;
  }

  // The catalogue entry of a region the test published.
  CatalogRegion catalog_region(const std::string& id) const {
    const Catalog catalog = load_catalog(maps_dir);
    const auto region = std::find_if(catalog.regions.begin(), catalog.regions.end(),
                                     [&id](const CatalogRegion& r) { return r.id == id; });
    EXPECT_NE(region, catalog.regions.end()) << id;
    return region != catalog.regions.end() ? *region : CatalogRegion{};
  }

  // A download stopped after its file was whole keeps the file, installs nothing, and the next attempt
  // verifies the kept file without a request and installs it.
  void expect_kept_then_installed(const CatalogRegion& region, std::uintmax_t size, const CancelFlag& cancel) {
    const fs::path partial = maps_dir / (region.id + ".part");
    EXPECT_EQ(files(), (std::map<std::string, std::uintmax_t>{{region.id + ".part", size}}));
    EXPECT_TRUE(installed().empty());
    cancel->store(false);
    ASSERT_TRUE(finish_download(*maps, region, partial, cancel));
    EXPECT_EQ(files(), (std::map<std::string, std::uintmax_t>{{region.id + ".pmtiles", size}}));
    EXPECT_EQ(installed(), std::vector<std::string>{region.id});
  }

  bool downloading(const std::string& id) {
    std::lock_guard lock(maps->downloads_mutex);
    return maps->downloads.contains(id);
  }

  std::mutex events_mutex;
  std::vector<MapsProgress> events;
  std::function<void(const MapsProgress&)> on_event;

 private:
  std::vector<RegionEntry> regions_;
};

}  // namespace kestrivon::maps::testing
