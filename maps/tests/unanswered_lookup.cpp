/*
 * Replaces getaddrinfo for the whole test program: a look-up of `unanswered_host` blocks on a
 * shared generation counter and fails with EAI_AGAIN when an UnansweredLookups is destroyed or
 * after 30 seconds. Every other name goes to the next getaddrinfo found through dlsym. `started`
 * counts blocked look-ups since the last UnansweredLookups was made.
 */
#include "unanswered_lookup.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <dlfcn.h>
#include <netdb.h>

namespace kestrivon::maps::testing {
namespace {

struct Lookups {
  std::mutex mutex;
  std::condition_variable released;
  std::uint64_t generation = 0;
  int started = 0;
};

// Never destroyed: a look-up thread the client left behind may still wait on it at exit.
Lookups& lookups() {
  static Lookups* shared = new Lookups;
  return *shared;
}

int wait_unanswered() {
  Lookups& l = lookups();
  std::unique_lock lock(l.mutex);
  ++l.started;
  const std::uint64_t generation = l.generation;
  // Only a release after this look-up began ends it, because the generation is read under the lock
  // before waiting.
  l.released.wait_for(lock, std::chrono::seconds(30), [&] { return l.generation != generation; });
  return EAI_AGAIN;
}

}  // namespace

UnansweredLookups::UnansweredLookups() {
  std::lock_guard lock(lookups().mutex);
  lookups().started = 0;
}

UnansweredLookups::~UnansweredLookups() {
  {
    std::lock_guard lock(lookups().mutex);
    ++lookups().generation;
  }
  lookups().released.notify_all();
}

int UnansweredLookups::started() const {
  std::lock_guard lock(lookups().mutex);
  return lookups().started;
}

}  // namespace kestrivon::maps::testing

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
  // The comparison with a string_view compares characters, not pointers.
  if (node != nullptr && node == kestrivon::maps::testing::unanswered_host) {
    return kestrivon::maps::testing::wait_unanswered();
  }
  using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  // Resolved once, on the first look-up of any other name.
  static const auto real = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return real(node, service, hints, result);
}
