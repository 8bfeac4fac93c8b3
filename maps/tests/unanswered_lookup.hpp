#pragma once
// A name look-up that never answers, as behind a resolver that is unreachable: the look-up of
// `unanswered_host` waits until released (or for half a minute) and then fails; every other name is
// looked up as usual. The test program's own getaddrinfo takes the C library's place for the HTTP
// client, as a preloaded one would.
#include <string_view>

namespace kestrivon::maps::testing {

inline constexpr std::string_view unanswered_host = "lookup-never-answers.test";

// While it lives, look-ups of `unanswered_host` wait; destroyed, it lets every waiting one fail.
class UnansweredLookups {
 public:
  UnansweredLookups();
  ~UnansweredLookups();
  UnansweredLookups(const UnansweredLookups&) = delete;
  UnansweredLookups& operator=(const UnansweredLookups&) = delete;

  int started() const;  // look-ups of the host begun since this was made
};

}  // namespace kestrivon::maps::testing
