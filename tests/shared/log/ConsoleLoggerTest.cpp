#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shared/log/ConsoleLogger.h"
#include "shared/log/LoggerSetup.h"
#include "shared/runtime/Platform.h"
#include "support/ScopedEnv.h"
#include "support/TaskGate.h"

namespace {

// What the output hook received, in order.
struct HookLine {
  ILogger::Level level;
  std::string tag;
  std::string line;
};
std::mutex g_hookMutex;
std::vector<HookLine> g_hookLines;

void collectLine(ILogger::Level level, const char* tag, const char* line) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_hookLines.push_back(HookLine{level, tag, line});
}

std::vector<HookLine> takeHookLines() {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  std::vector<HookLine> lines;
  lines.swap(g_hookLines);
  return lines;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

// The environment every logger of these tests starts from: a terminal, no
// overrides.
class ConsoleLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { takeHookLines(); }

  ScopedEnv term{"TERM", "xterm"};
  ScopedEnv colours{"HALVEX_LOG_USE_COLORS", nullptr};
  ScopedEnv emoji{"HALVEX_LOG_USE_EMOJI", nullptr};
  ScopedEnv level{"HALVEX_LOG_LEVEL", nullptr};
  ScopedEnv syslogSwitch{"HALVEX_LOG_SYSLOG", nullptr};
};

// Exposes the "logger" queue so that a test can hold it.
class HoldableLogger : public ConsoleLogger {
 public:
  HoldableLogger() : ConsoleLogger("test") {}
  using ConsoleLogger::outputQueue;

  // Writes a first line (which starts the queue), then holds the queue in
  // the gate so that later lines wait in it.
  bool writeThenHold(const char* firstLine, TaskGate& gate) {
    i("T", "%s", firstLine);
    outputQueue().submit("gate", gate.task());
    return gate.waitUntilEntered();
  }
};

const std::regex kHeader(
    R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[\d+/ *0x[0-9a-f]+- *[^\]]{1,31}\] [DIWEF]/[A-Za-z]+: )");

TEST_F(ConsoleLoggerTest, EnvironmentSetsLevelColoursAndSymbols) {
  struct Case {
    const char* term;
    const char* colours;
    const char* emoji;
    const char* level;
    bool expectColours;
    bool expectSymbols;
    int expectLevel;
  };
  const Case cases[] = {
      {"xterm", nullptr, nullptr, nullptr, true, false, 3},
      {nullptr, nullptr, nullptr, nullptr, false, true, 3},  // no terminal: symbols
      {"xterm", "n", "Yes", nullptr, false, true, 3},
      {nullptr, "y", "", nullptr, true, true, 3},  // empty leaves the default
      {"xterm", nullptr, nullptr, "4", true, false, 4},
      {"xterm", nullptr, nullptr, "7", true, false, 3},
      {"xterm", nullptr, nullptr, "-1", true, false, -1},
      {"xterm", nullptr, nullptr, "", true, false, 3},
      {"xterm", nullptr, nullptr, "0", true, false, 0},
  };
  for (const Case& c : cases) {
    ScopedEnv t("TERM", c.term);
    ScopedEnv col("HALVEX_LOG_USE_COLORS", c.colours);
    ScopedEnv emo("HALVEX_LOG_USE_EMOJI", c.emoji);
    ScopedEnv lev("HALVEX_LOG_LEVEL", c.level);
    ConsoleLogger logger("test");
    const std::string label = std::string("TERM=") + (c.term ? c.term : "(unset)") + " level=" +
                              (c.level ? c.level : "(unset)");
    EXPECT_EQ(logger.isUsingColors(), c.expectColours) << label;
    EXPECT_EQ(logger.isUsingEmoji(), c.expectSymbols) << label;
    EXPECT_EQ(static_cast<int>(logger.getMaxLevel()), c.expectLevel) << label;
  }
}

TEST_F(ConsoleLoggerTest, LevelsBelowTheMaximumWriteNothingAndStartNothing) {
  ConsoleLogger logger("test");
  logger.setOutputOverrideHook(collectLine);
  logger.d("T", "hidden");
  EXPECT_TRUE(takeHookLines().empty());
  logger.setOutputOverrideHook(nullptr);
  logger.d("T", "hidden");
  EXPECT_FALSE(logger.isQueueRunning());

  ScopedEnv silent("HALVEX_LOG_LEVEL", "-1");
  ConsoleLogger silenced("test");
  silenced.setOutputOverrideHook(collectLine);
  silenced.f("T", "even fatal");
  EXPECT_TRUE(takeHookLines().empty());
}

TEST_F(ConsoleLoggerTest, EveryLineFromEveryThreadCarriesTheHeaderInOrder) {
  ConsoleLogger logger("test");
  logger.setMaxLevel(ILogger::debug);
  logger.setOutputOverrideHook(collectLine);
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 100;
  const char* const names[kThreads] = {"apiNotificationQ", "engineMainQ", "w", "aThreadNameOf24Chars1234"};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      PlatformSetThreadName(names[t]);
      for (int n = 0; n < kLinesEach; ++n) {
        logger.i("Test", "thread %d line %d", t, n);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const std::vector<HookLine> lines = takeHookLines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesEach));
  std::vector<int> next(kThreads, 0);
  for (const HookLine& hooked : lines) {
    ASSERT_TRUE(std::regex_search(hooked.line, kHeader)) << hooked.line;
    int t = -1, n = -1;
    const size_t body = hooked.line.find("I/Test: thread ");
    ASSERT_NE(body, std::string::npos) << hooked.line;
    ASSERT_EQ(sscanf(hooked.line.c_str() + body, "I/Test: thread %d line %d", &t, &n), 2);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(n, next[t]++) << "lines of one thread arrive in order";
    EXPECT_NE(hooked.line.find(std::string(names[t]) + "] I/Test"), std::string::npos)
        << "the whole thread name: " << hooked.line;
  }
}

TEST_F(ConsoleLoggerTest, HookGetsLevelBareTagAndWholeLineAndStdoutStaysEmpty) {
  testing::internal::CaptureStdout();
  {
    ConsoleLogger logger("test");
    logger.setTagExtension("X");
    logger.setOutputOverrideHook(collectLine);
    logger.w("TE", "first %d", 1);
    logger.e("Net", "second");
    logger.f("TE", "third");
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const std::vector<HookLine> lines = takeHookLines();
  ASSERT_EQ(lines.size(), 3u);
  const struct {
    ILogger::Level level;
    const char* tag;
    const char* headerEnd;
  } expected[] = {{ILogger::warning, "TE", "] W/TEX: first 1"},
                  {ILogger::error, "Net", "] E/NetX: second"},
                  {ILogger::fatal, "TE", "] F/TEX: third"}};
  for (size_t n = 0; n < lines.size(); ++n) {
    EXPECT_EQ(lines[n].level, expected[n].level);
    EXPECT_EQ(lines[n].tag, expected[n].tag);
    EXPECT_TRUE(std::regex_search(lines[n].line, kHeader)) << lines[n].line;
    const std::string end = expected[n].headerEnd;
    ASSERT_GE(lines[n].line.size(), end.size());
    EXPECT_EQ(lines[n].line.substr(lines[n].line.size() - end.size()), end);
  }
}

TEST_F(ConsoleLoggerTest, StandardOutputGetsEachLineInItsStyle) {
  struct Case {
    bool colours;
    bool symbols;
    const char* prefix;
    const char* suffix;
  };
  const Case cases[] = {
      {false, false, "", ""},
      {true, false, "\033[33;1m", "\033[0m"},
      {false, true, " \xF0\x9F\x92\x9B ", ""},
      {true, true, "\033[33;1m", "\033[0m"},  // colours win
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    {
      ConsoleLogger logger("test");
      logger.setUseColors(c.colours);
      logger.setUseEmoji(c.symbols);
      logger.w("Style", "one");
      logger.w("Style", "two");
    }
    const std::vector<std::string> lines = splitLines(testing::internal::GetCapturedStdout());
    ASSERT_EQ(lines.size(), 2u);
    const char* const bodies[] = {"W/Style: one", "W/Style: two"};
    for (size_t n = 0; n < 2; ++n) {
      const std::string& line = lines[n];
      const std::string prefix = c.prefix;
      const std::string suffix = std::string(bodies[n]) + c.suffix;
      ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
      EXPECT_TRUE(std::regex_search(line.substr(prefix.size()), kHeader)) << line;
      ASSERT_GE(line.size(), suffix.size());
      EXPECT_EQ(line.substr(line.size() - suffix.size()), suffix);
    }
  }
}

TEST_F(ConsoleLoggerTest, FullQueueReplacesTheLineWithTheFailureLine) {
  ScopedEnv plain("HALVEX_LOG_USE_COLORS", "n");
  testing::internal::CaptureStdout();
  {
    TaskGate gate;  // outlives the logger, whose queue runs its task
    HoldableLogger logger;
    ASSERT_TRUE(logger.writeThenHold("starts the queue", gate));
    for (uint64_t n = 0; n < ConsoleLogger::kQueueLimit; ++n) {
      logger.i("T", "queued %llu", static_cast<unsigned long long>(n));
    }
    logger.i("T", "one too many");
    gate.open();
  }
  const std::vector<std::string> lines = splitLines(testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 1 + 1 + ConsoleLogger::kQueueLimit);
  EXPECT_NE(lines[0].find("starts the queue"), std::string::npos);
  // Written at once while the queue was held, so ahead of the queued lines.
  EXPECT_EQ(lines[1], "Logger failed to submit the i/o task");
  EXPECT_NE(lines[2].find("queued 0"), std::string::npos);
  EXPECT_NE(lines.back().find("queued 8191"), std::string::npos);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("one too many"), std::string::npos);
  }
}

TEST_F(ConsoleLoggerTest, DisableDropsUnwrittenLinesAndEnableStartsAgain) {
  ScopedEnv plain("HALVEX_LOG_USE_COLORS", "n");
  testing::internal::CaptureStdout();
  {
    TaskGate gate;  // outlives the logger, whose queue runs its task
    HoldableLogger logger;
    ASSERT_TRUE(logger.writeThenHold("written", gate));
    logger.i("T", "never written");
    std::thread opener([&] {
      // Open once the stop has begun, so the queued line is discarded.
      waitUntil([&] { return !logger.outputQueue().submit("probe", [] {}); });
      gate.open();
    });
    logger.disable();
    opener.join();
    EXPECT_FALSE(logger.isQueueRunning());
    logger.i("T", "while disabled");
    logger.enable();
    logger.i("T", "after enable");
    EXPECT_TRUE(logger.isQueueRunning());
  }
  const std::vector<std::string> lines = splitLines(testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("I/T: written"), std::string::npos);
  EXPECT_NE(lines[1].find("I/T: after enable"), std::string::npos);
}

TEST_F(ConsoleLoggerTest, FlushWritesEveryQueuedLineSoADisableAfterItLosesNone) {
  ScopedEnv plain("HALVEX_LOG_USE_COLORS", "n");
  testing::internal::CaptureStdout();
  {
    TaskGate gate;
    HoldableLogger logger;
    ASSERT_TRUE(logger.writeThenHold("written", gate));
    logger.i("T", "queued behind the gate");
    std::thread flusher([&] { logger.flush(); });
    // The flush waits behind the held line; only then does the gate open.
    EXPECT_TRUE(waitUntil([&] { return logger.outputQueue().getStatistics().normalQueueSize >= 2; }));
    gate.open();
    flusher.join();
    logger.disable();
  }
  const std::vector<std::string> lines = splitLines(testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("I/T: queued behind the gate"), std::string::npos);
}

// The bounded flush writes what is queued when the queue moves, and gives up
// in its time when the queue is stuck, so that its caller (an abort) goes on.
TEST_F(ConsoleLoggerTest, BoundedFlushWritesOrGivesUpInItsTime) {
  ScopedEnv plain("HALVEX_LOG_USE_COLORS", "n");
  testing::internal::CaptureStdout();
  {
    TaskGate gate;
    HoldableLogger logger;
    ASSERT_TRUE(logger.writeThenHold("written", gate));
    logger.i("T", "queued behind the gate");
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(logger.flushFor(200)) << "the queue is held";
    const auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_GE(waited, std::chrono::milliseconds(150));
    EXPECT_LT(waited, std::chrono::seconds(30));
    gate.open();
    EXPECT_TRUE(logger.flushFor(30000));
    logger.disable();
  }
  const std::vector<std::string> lines = splitLines(testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("I/T: queued behind the gate"), std::string::npos);
}

TEST(ConsoleLoggerHeader, MillisecondsRoundToTheNearestAndCarryIntoTheSecond) {
  ScopedEnv utc("TZ", "UTC");
  tzset();
  PlatformSetThreadName("headerTest");
  struct Case {
    int64_t micros;
    const char* time;
  };
  const int64_t base = 1700000000LL * 1000000;  // 2023-11-14 22:13:20 UTC
  const Case cases[] = {
      {base + 999600, "2023-11-14 22:13:21.000"},  // rounds up into the next second
      {base + 999499, "2023-11-14 22:13:20.999"},
      {base + 500, "2023-11-14 22:13:20.001"},
      {base + 499, "2023-11-14 22:13:20.000"},
  };
  for (const Case& c : cases) {
    char header[256];
    const size_t length = ConsoleLogger::formatHeader(header, sizeof(header), c.micros, "I", "Tag", "Ext");
    const std::string text(header, length);
    EXPECT_EQ(text.substr(0, 23), c.time) << text;
    EXPECT_NE(text.find("-      headerTest] I/TagExt: "), std::string::npos) << text;
    EXPECT_EQ(text.back(), ' ');
  }
  tzset();
}

TEST(ConsoleLoggerHeader, LongMessagesAreCutAtTheLineLimit) {
  ConsoleLogger logger("test");
  logger.setOutputOverrideHook(collectLine);
  takeHookLines();
  const std::string huge(100000, 'x');
  logger.i("T", "%s", huge.c_str());
  const std::vector<HookLine> lines = takeHookLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].line.size(), ConsoleLogger::kLineLimit - 1);
}

TEST_F(ConsoleLoggerTest, InstallAppliesTheLoadTimeEnvironment) {
  struct Case {
    const char* level;
    const char* syslog;
    int expectLevel;
    bool expectSyslog;
  };
  const Case cases[] = {
      {nullptr, nullptr, 3, true}, {"4", "y", 4, true},  {"7", "Yes", 3, true},
      {"-1", "no", -1, false},     {"", "", 3, false},   {"0", nullptr, 0, true},
  };
  for (const Case& c : cases) {
    ScopedEnv lev("HALVEX_LOG_LEVEL", c.level);
    ScopedEnv sys("HALVEX_LOG_SYSLOG", c.syslog);
    ConsoleLogger* logger = installConsoleLogger("test");
    ASSERT_EQ(g_logger, logger);
    EXPECT_EQ(installConsoleLogger("again"), logger);
    EXPECT_TRUE(logger->isEnabled());
    EXPECT_EQ(static_cast<int>(logger->getMaxLevel()), c.expectLevel) << (c.level ? c.level : "(unset)");
    EXPECT_EQ(logger->isSyslogEnabled(), c.expectSyslog) << (c.syslog ? c.syslog : "(unset)");
    uninstallConsoleLogger();
    EXPECT_EQ(g_logger, silentLogger());
    EXPECT_EQ(installedConsoleLogger(), nullptr);
  }
}

TEST(LogBacklog, KeepsTheNewestLinesInOrderAndCountsTheDropped) {
  LogBacklog backlog(3);
  for (int n = 0; n < 5; ++n) {
    backlog.add(n % 5, "tag", ("line " + std::to_string(n)).c_str());
  }
  EXPECT_EQ(backlog.droppedCount(), 2u);
  const std::vector<LogBacklog::Entry> entries = backlog.takeAll();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].line, "line 2");
  EXPECT_EQ(entries[0].level, 2);
  EXPECT_EQ(entries[2].line, "line 4");
  EXPECT_EQ(entries[2].tag, "tag");
  EXPECT_EQ(backlog.size(), 0u);
  EXPECT_TRUE(backlog.takeAll().empty());
}

}  // namespace
