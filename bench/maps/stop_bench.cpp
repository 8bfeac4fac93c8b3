// maps_stop_bench [ROUNDS]
// How long a download takes to answer a stop, in each phase its transfer can wait in: a name look-up
// that never answers, a TLS handshake that never answers, a server silent after the request, a head
// that comes a line every 5 s, a body that comes a piece every 5 s. Each phase ROUNDS (10) times, the
// stop asked at a random moment once the phase has begun; prints the median and the longest answer.
// Uses the tests' own map server (in this process) and their never-answering name look-up.
#include "map_server.hpp"
#include "unanswered_lookup.hpp"

#include <kestrivon/maps/download.hpp>
#include <kestrivon/maps/management.hpp>
#include <kestrivon/maps/maps.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kestrivon::maps;
using testing::ServedAnswer;
using Clock = std::chrono::steady_clock;

struct Phase {
  std::string name;
  ServedAnswer answer;
  std::string base;  // empty: the test server
  enum class Begins { Lookup, Connection, Request, Piece } begins;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::stoi(argv[1]) : 10;
  char work_template[] = "/var/tmp/kestrivon-stop-bench-XXXXXX";
  if (mkdtemp(work_template) == nullptr) return 1;
  const fs::path work = work_template;
  fs::create_directories(work / "maps");
  testing::TestMapServer server(work);
  const std::string bytes(2'000'000, 'x');
  server.serve("/maps/stop.pmtiles", bytes);
  std::ofstream(work / "whole") << bytes;
  const auto digest = sha256_file_hex(work / "whole");
  if (!digest) return 1;
  std::ofstream(work / "maps" / "catalog.json")
      << R"({"built": "2099-01-01", "regions": [{"id": "stop", "name": "Тест", "district": "Тест", "file": "stop.pmtiles", "size": )"
      << bytes.size() << R"(, "sha256": ")" << *digest << R"(", "bounds": [30, 50, 45, 60]}]})";
  Maps maps(std::nullopt, work / "maps");

  testing::SilentListener silent;
  testing::UnansweredLookups lookups;
  const auto [no_reply, slow_head, trickle] = testing::waiting_answers();
  const std::vector<Phase> phases = {
      {"name look-up never answered", {}, "https://" + std::string(testing::unanswered_host), Phase::Begins::Lookup},
      {"TLS handshake never answered", {}, silent.base(), Phase::Begins::Connection},
      {"no reply after the request", no_reply, "", Phase::Begins::Request},
      {"a head line every 5 s", slow_head, "", Phase::Begins::Request},
      {"a body piece every 5 s", trickle, "", Phase::Begins::Piece},
  };
  MapServerSettings settings;
  settings.ca_file = server.ca_file();
  std::mt19937 random(7);
  std::printf("stop answered, of %d rounds a phase (ms): median, longest\n", rounds);
  for (const Phase& phase : phases) {
    settings.server_bases = {phase.base.empty() ? server.base() : phase.base};
    std::vector<double> took;
    for (int round = 0; round < rounds; ++round) {
      server.plan("/maps/stop.pmtiles", {phase.answer});
      const std::size_t seen = server.requests().size();
      const int looked_up = lookups.started();
      std::promise<void> first_piece;
      bool told = false;
      auto running = std::async(std::launch::async, [&] {
        return maps_download(maps, settings, "stop", [&](const MapsProgress&) {
          if (!std::exchange(told, true)) first_piece.set_value();
        });
      });
      // Into the phase, then a random moment in it.
      switch (phase.begins) {
        case Phase::Begins::Lookup:
          while (lookups.started() == looked_up) std::this_thread::sleep_for(1ms);
          break;
        case Phase::Begins::Connection: break;  // the random moment below falls into the handshake
        case Phase::Begins::Request:
          while (server.requests().size() == seen) std::this_thread::sleep_for(1ms);
          break;
        case Phase::Begins::Piece: first_piece.get_future().wait(); break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 400));
      const auto asked = Clock::now();
      maps_cancel(maps, "stop");
      const auto result = running.get();
      took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
      if (result || result.error() != "Скачивание остановлено.") {
        std::fprintf(stderr, "%s: not stopped: %s\n", phase.name.c_str(), result ? "installed" : result.error().c_str());
        return 1;
      }
      fs::remove(work / "maps" / "stop.part");
    }
    std::sort(took.begin(), took.end());
    std::printf("%-30s %6.0f %6.0f\n", phase.name.c_str(), took[took.size() / 2], took.back());
  }
  server.release_stalls();
  fs::remove_all(work);
  return 0;
}
