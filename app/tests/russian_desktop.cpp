// Linked into the suites that run RTKLIB through the commands: they run as the program does on a
// Russian desktop (LANG=ru_RU.UTF-8, whose decimal separator is a comma), with the program's own
// locale set-up, before any test starts a thread.
#include <kestrivon/app/process_locale.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class RussianDesktop : public testing::Environment {
 public:
  void SetUp() override {
    for (const char* name : {"LC_ALL", "LC_NUMERIC", "LC_MESSAGES", "LANGUAGE"}) ::unsetenv(name);
    ::setenv("LANG", "ru_RU.UTF-8", 1);
    kestrivon::app::adopt_user_locale();
  }
};

[[maybe_unused]] testing::Environment* const russian_desktop = testing::AddGlobalTestEnvironment(new RussianDesktop);

}  // namespace
