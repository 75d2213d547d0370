/*
 * Checks how the Utils environment readers treat long, odd, empty and absent values. The tests
 * share one variable in the process environment, so each ends by unsetting it to keep its value
 * from reaching the next.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "shared/Utils.h"

namespace {

constexpr const char* kVar = "HALVEX_TEST_ENV_VALUE";

TEST(Environment, CopyEnvVarTruncatesAndTerminates) {
  setenv(kVar, "0123456789", 1);
  char buffer[4] = {'x', 'x', 'x', 'x'};
  // Four bytes hold three characters and the terminator, and a shortened copy still counts as
  // success.
  EXPECT_TRUE(Utils::copyEnvVar(kVar, buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "012");
  unsetenv(kVar);
  EXPECT_FALSE(Utils::copyEnvVar(kVar, buffer, sizeof(buffer)));
}

TEST(Environment, GetEnvBoolTable) {
  struct Case {
    const char* value;
    bool defaultValue;
    bool expected;
  };
  const Case cases[] = {
      {"yes", false, true}, {"Y", false, true}, {"True", false, true}, {"t", false, true}, {"1", false, true},
      {"no", true, false},  {"0", true, false}, {"", true, false},     {"on", true, false}, {nullptr, true, true},
      {nullptr, false, false},
  };
  for (const Case& c : cases) {
    // Null stands for an unset variable, the one case where the default decides.
    if (c.value) {
      setenv(kVar, c.value, 1);
    } else {
      unsetenv(kVar);
    }
    EXPECT_EQ(Utils::getEnvBool(kVar, c.defaultValue), c.expected) << (c.value ? c.value : "(unset)");
  }
  unsetenv(kVar);
}

TEST(Environment, StringAndIntReaders) {
  unsetenv(kVar);
  EXPECT_EQ(Utils::getEnvString(kVar, "fallback"), "fallback");
  EXPECT_EQ(Utils::getEnvString(kVar, nullptr), "");
  EXPECT_EQ(Utils::getEnvInt(kVar, 42), 42);
  setenv(kVar, "17abc", 1);
  EXPECT_EQ(Utils::getEnvString(kVar, "fallback"), "17abc");
  EXPECT_EQ(Utils::getEnvInt(kVar, 42), 17);
  setenv(kVar, "abc", 1);
  // A set value without leading digits gives 0, not the default.
  EXPECT_EQ(Utils::getEnvInt(kVar, 42), 0);
  unsetenv(kVar);
}

}  // namespace
