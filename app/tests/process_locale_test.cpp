/*
 * Checks that adopt_user_locale gives messages and character types the user's locale from LANG
 * while LC_NUMERIC stays C, so formatted and scanned decimals use a point.
 */
#include <kestrivon/app/process_locale.hpp>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kestrivon::app {
namespace {

std::string category(int which) {
  const char* name = std::setlocale(which, nullptr);
  return name ? name : "";
}

// A Russian desktop: the user's locale everywhere but in numbers, whatever LANG or LC_NUMERIC say.
TEST(ProcessLocale, UserLocaleWithNumbersInTheCForm) {
  // Run once with LC_NUMERIC empty and once with it naming the user's locale: the numeric category
  // must be C either way.
  for (const char* numeric : {"", "ru_RU.UTF-8"}) {
    ::unsetenv("LC_ALL");
    ::setenv("LANG", "ru_RU.UTF-8", 1);
    ::setenv("LC_NUMERIC", numeric, 1);
    adopt_user_locale();

    EXPECT_EQ(category(LC_MESSAGES), "ru_RU.UTF-8") << "the ru_RU.UTF-8 locale is missing (scripts/setup.sh makes it)";
    EXPECT_EQ(category(LC_CTYPE), "ru_RU.UTF-8");
    EXPECT_EQ(category(LC_NUMERIC), "C");
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", 15.0);
    EXPECT_EQ(std::string(text), "15.00");
    double value = 0;
    ASSERT_EQ(std::sscanf("09:00:00.25", "%*d:%*d:%lf", &value), 1);
    EXPECT_EQ(value, 0.25);
  }
  ::unsetenv("LC_NUMERIC");
  // Leaves the process in the C locale for later tests.
  std::setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace kestrivon::app
