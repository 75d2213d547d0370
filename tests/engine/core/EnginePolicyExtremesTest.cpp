// Every number of the engine policy, set in turn to the extremes of each
// integer type and of double, goes through a whole start and stop: nothing the
// engine computes from a configured number may overflow (the sanitizer ends
// the program where one does) or keep the engine from starting again. The
// numbers are found by walking the written policy, so a setting added later
// joins the table by itself.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/core/Engine.h"
#include "support/CapturingLogger.h"
#include "support/DocumentTestHarness.h"
#include "support/TestPolicy.h"

namespace {

using nlohmann::json;

struct Extreme {
  const char* name;
  json value;
};

const Extreme kExtremes[] = {
    {"Int32Min", INT32_MIN},   {"Int32Max", INT32_MAX},   {"Uint32Max", UINT32_MAX},
    {"Int64Min", INT64_MIN},   {"Int64Max", INT64_MAX},   {"Uint64Max", UINT64_MAX},
    {"MinusOne", -1},          {"Zero", 0},               {"LowestDouble", -DBL_MAX},
    {"LargestDouble", DBL_MAX},
};

std::vector<std::string> numberPointers(const json& document) {
  std::vector<std::string> numbers;
  for (const std::string& pointer : DocumentTests::leafPointers(document)) {
    if (document.at(json::json_pointer(pointer)).is_number()) {
      numbers.push_back(pointer);
    }
  }
  return numbers;
}

class EnginePolicyExtremes : public ::testing::TestWithParam<Extreme> {
 protected:
  CapturingLogger log;
  ScopedLogger scopedLogger{&log};
  TestPolicy::MinimalPolicy fixture;
};

TEST_P(EnginePolicyExtremes, EveryNumericSettingGoesThroughAStartAndStop) {
  const json seed = json::parse(fixture.text());
  const std::vector<std::string> pointers = numberPointers(seed);
  ASSERT_GT(pointers.size(), 50u) << "the walk found the policy's numbers";
  Engine engine;
  ASSERT_TRUE(engine.performInitialization());
  for (const std::string& pointer : pointers) {
    SCOPED_TRACE(pointer);
    json policy = seed;
    policy[json::json_pointer(pointer)] = GetParam().value;
    ASSERT_TRUE(engine.setPolicy(policy.dump().c_str()));
    ASSERT_TRUE(engine.start());
    // A running watchdog probes less often than a hang takes to detect.
    const WatchdogSettings_t watchdog = engine.getTaskExecutor()->getWatchdogSettings();
    if (watchdog.enabled) {
      EXPECT_GE(static_cast<int64_t>(watchdog.intervalMs), 2 * static_cast<int64_t>(watchdog.hangDetectionMs));
    }
    engine.stop();
  }
  engine.performCleanup();
}

INSTANTIATE_TEST_SUITE_P(Extremes, EnginePolicyExtremes, ::testing::ValuesIn(kExtremes),
                         [](const ::testing::TestParamInfo<Extreme>& info) { return std::string(info.param.name); });

}  // namespace
