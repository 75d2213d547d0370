// The work queue is the lowest building block: its header must not pull in
// the JSON library or the documents (this file fails to build when it does).
#include "shared/runtime/TaskExecutor.h"

#if defined(INCLUDE_NLOHMANN_JSON_HPP_) || defined(NLOHMANN_JSON_VERSION_MAJOR)
#error "shared/runtime/TaskExecutor.h includes the JSON library"
#endif

#include <gtest/gtest.h>

TEST(TaskExecutorHeader, StandsWithoutTheDocuments) {
  WatchdogSettings_t settings;  // the queue's own settings type is enough
  EXPECT_TRUE(settings.enabled);
}
