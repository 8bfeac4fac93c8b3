#include <kestrivon/app/process_locale.hpp>

#include <clocale>

namespace kestrivon::app {

void adopt_user_locale() {
  // An environment naming a locale that is not installed leaves the process in "C", as GTK would.
  std::setlocale(LC_ALL, "");
  std::setlocale(LC_NUMERIC, "C");
}

}  // namespace kestrivon::app
