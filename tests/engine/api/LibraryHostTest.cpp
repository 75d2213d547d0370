// The exported surface as an application sees it: each case loads
// libhalvex.so in a host process of its own and reads what it printed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>

#include "support/ApiHost.h"
#include "shared/Utils.h"
#include "shared/config/NetworkDevices.h"

namespace {

constexpr const char* kWarnPrefix = "W/====HalvexInterface====";

TEST(LibraryHost, LoadsAnswersAndUnloadsCleanly) {
  const ApiHost::Run run = ApiHost::run({"version", "hwreport", "log=3,App,hello", "wait-threads=logger"});
  ASSERT_EQ(run.exitCode, 0) << ::testing::PrintToString(run.lines);
  EXPECT_EQ(run.result("version"), HALVEX_TEST_PROJECT_VERSION);
  EXPECT_EQ(run.result("hwreport"), "[]");
  // Before initialisation: refused, with the warning naming the export, and
  // the message itself is not written.
  EXPECT_EQ(run.result("log"), "-2");
  EXPECT_EQ(run.count(std::string(kWarnPrefix) + ": not initialized in halvexLogMsg"), 1u);
  EXPECT_EQ(run.count("hello"), 0u);
  // The warning started the "logger" queue, named as the kernel keeps it.
  EXPECT_NE(run.result("wait-threads").find("logger"), std::string::npos) << run.result("wait-threads");
}

TEST(LibraryHost, LogLevelsOutsideTheRangeAreRefused) {
  const ApiHost::Run run = ApiHost::run(
      {"level=5", "level=-1", "level=2147483647", "logger-state", "level=1", "logger-state", "log=0,App,x"});
  EXPECT_EQ(run.result("level", 0), "-1");
  EXPECT_EQ(run.result("level", 1), "-1");
  EXPECT_EQ(run.result("level", 2), "-1");
  EXPECT_EQ(run.result("logger-state", 0), "level=3 syslog=1");  // unchanged
  EXPECT_EQ(run.result("level", 3), "0");
  EXPECT_EQ(run.result("logger-state", 1), "level=1 syslog=1");
  EXPECT_EQ(run.count("not initialized in"), 0u);  // a warning is below error
}

TEST(LibraryHost, SystemLogIsOnOnlyForOne) {
  const ApiHost::Run run = ApiHost::run({"syslog=2", "logger-state", "syslog=1", "logger-state", "syslog=0",
                                         "logger-state"});
  EXPECT_EQ(run.result("logger-state", 0), "level=3 syslog=0");
  EXPECT_EQ(run.result("logger-state", 1), "level=3 syslog=1");
  EXPECT_EQ(run.result("logger-state", 2), "level=3 syslog=0");
}

TEST(LibraryHost, EnvironmentAtLoad) {
  struct Case {
    std::map<std::string, std::string> environment;
    const char* state;
    bool warningShown;
  };
  const Case cases[] = {
      {{{"HALVEX_LOG_LEVEL", "0"}}, "level=0 syslog=0", false},
      {{{"HALVEX_LOG_LEVEL", "4"}}, "level=4 syslog=0", true},
      {{{"HALVEX_LOG_LEVEL", "7"}}, "level=3 syslog=0", true},
      // The console logger takes any value below 5 itself: a negative one silences every line.
      {{{"HALVEX_LOG_LEVEL", "-1"}}, "level=-1 syslog=0", false},
      {{{"HALVEX_LOG_LEVEL", "abc"}}, "level=0 syslog=0", false},
      {{{"HALVEX_LOG_LEVEL", ""}}, "level=3 syslog=0", true},
      {{{"HALVEX_LOG_SYSLOG", "y"}}, "level=3 syslog=1", true},
      {{{"HALVEX_LOG_SYSLOG", "Yes"}}, "level=3 syslog=1", true},
      {{{"HALVEX_LOG_SYSLOG", "n"}}, "level=3 syslog=0", true},
      {{{"HALVEX_LOG_SYSLOG", ""}}, "level=3 syslog=0", true},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> environment = {{"HALVEX_LOG_LEVEL", ""}, {"HALVEX_LOG_SYSLOG", "n"}};
    for (const auto& entry : c.environment) {
      environment[entry.first] = entry.second;
    }
    const ApiHost::Run run = ApiHost::run({"logger-state", "log=3,App,x"}, environment);
    const std::string label = c.environment.begin()->first + "=" + c.environment.begin()->second;
    EXPECT_EQ(run.result("logger-state"), c.state) << label;
    EXPECT_EQ(run.count("not initialized in halvexLogMsg") == 1, c.warningShown) << label;
  }
}

TEST(LibraryHost, OverrideKeepsStandardOutputEmptyUntilRemoved) {
  const ApiHost::Run run =
      ApiHost::run({"override", "log=3,App,x", "tagext=-A", "override-off", "log=3,App,y", "tagext-null",
                    "log=3,App,z"});
  EXPECT_EQ(run.result("override"), "0");
  // The first warning was kept for the application (no delivery queue yet),
  // not printed; after removal lines print again, with the tag extension.
  const auto warnings = run.linesWith("not initialized in halvexLogMsg");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find(std::string(kWarnPrefix) + "-A: "), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find(std::string(kWarnPrefix) + ": "), std::string::npos) << warnings[1];
  EXPECT_EQ(run.count("HOOK|"), 0u);
  // The header format of every printed line.
  const std::regex header(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d+/ *0x[0-9a-f]+- *[^\]]*\] W/====HalvexInterface====(-A)?: .*)");
  for (const std::string& line : warnings) {
    EXPECT_TRUE(std::regex_match(line, header)) << line;
  }
}

TEST(LibraryHost, NetworkInterfacesMatchTheSystemList) {
  const ApiHost::Run run = ApiHost::run({"nics"});
  const nlohmann::json list = nlohmann::json::parse(run.result("nics"), nullptr, false);
  ASSERT_TRUE(list.is_object()) << run.result("nics");
  const std::vector<Utils::NetworkInterfaceInfo> nics = Utils::getNics();
  ASSERT_EQ(list["list"].size(), nics.size());
  bool sawLoopback = false;
  for (size_t i = 0; i < nics.size(); ++i) {
    const nlohmann::json& entry = list["list"][i];
    EXPECT_EQ(entry["name"], nics[i].name);
    EXPECT_EQ(entry["address"], nics[i].address);
    EXPECT_EQ(entry["family"], ConfigurationObjects::NetworkInterfaceDevice::documentFamily(nics[i].family));
    EXPECT_EQ(entry["isLoopback"], nics[i].loopback);
    EXPECT_EQ(entry["hardwareAddress"], "");
    sawLoopback = sawLoopback || (entry["name"] == "lo" && entry["family"] == 2 && entry["address"] == "127.0.0.1");
  }
  EXPECT_TRUE(sawLoopback);
}

}  // namespace
