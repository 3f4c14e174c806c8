/*
 * Runs one table of environment values through setting(), comparing both the number returned and
 * the exact text on standard error; unset and empty values give the default silently.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "settings.h"

namespace oc {
namespace {

TEST(Settings, TheEnvironmentOverridesTheDefaultWhenItHoldsAnAllowedNumber) {
  struct Case {
    const char* value;  // null: unset
    long long want;
    bool warns;
  } cases[] = {
      {nullptr, 16, false}, {"", 16, false},   {"40", 40, false},   {"1", 1, false},
      {"100", 100, false},  {"0", 16, true},   {"101", 16, true},   {"-3", 16, true},
      {"12x", 16, true},    {"x", 16, true},   {" 12", 12, false},
      {"99999999999999999999", 16, true},
  };
  for (const Case& c : cases) {
    if (c.value)
      setenv("OCULEN_TEST_SETTING", c.value, 1);
    else
      unsetenv("OCULEN_TEST_SETTING");
    // Capture starts afresh for each case and is read before the next begins, so a warning cannot
    // be credited to another value. The twenty-digit case exceeds the range of long long.
    testing::internal::CaptureStderr();
    EXPECT_EQ(setting("OCULEN_TEST_SETTING", 16, 1, 100), c.want) << (c.value ? c.value : "unset");
    std::string err = testing::internal::GetCapturedStderr();
    if (c.warns)
      EXPECT_EQ(err, std::string("OCULEN_TEST_SETTING: '") + c.value +
                         "' is not a whole number from 1 to 100: 16 is used\n");
    else
      EXPECT_EQ(err, "") << c.value;
  }
  // The variable belongs to the whole process, so it is removed for later tests.
  unsetenv("OCULEN_TEST_SETTING");
}

}  // namespace
}  // namespace oc
