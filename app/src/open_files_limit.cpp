/*
 * Lifts the soft descriptor limit to the hard one through getrlimit and setrlimit.
 */
#include <kestrivon/app/open_files_limit.hpp>

#include <sys/resource.h>

namespace kestrivon::app {

void raise_open_files_limit() {
  rlimit limit{};
  // A limit that cannot be read, or is already at the hard limit, is left alone.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace kestrivon::app
