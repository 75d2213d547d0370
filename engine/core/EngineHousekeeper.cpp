// The periodic housekeeper: a recurring millisecond timer posts one task per
// period to the engine queue, which drives every periodic duty without a
// timer of its own, the slower ones rate-limited inside the task.
#include "engine/core/EngineHousekeeper.h"

#include "engine/core/IEngineQueue.h"
#include "shared/log/Logger.h"
#include "shared/runtime/Clock.h"
#include "shared/runtime/TimerManager.h"

namespace {

// The lines are the engine's.
constexpr const char* kLogTag = "Engine";
// These are minimum gaps, tested only when a run happens, so the real spacing rounds up to whole
// runs. With housekeeping every 3000 ms and the last time-line pass at 3000, the run at 6000 is
// too early and the one at 9000 does the work.
constexpr uint64_t kTimelineHousekeepingMs = 5000;
constexpr uint64_t kDiscoveryHousekeepingMs = 10000;

// Time since a stamp; a stamp ahead of now (a clock handed in by a test) counts as none.
uint64_t since(uint64_t nowMs, uint64_t stampMs) { return nowMs >= stampMs ? nowMs - stampMs : 0; }

double toMs(uint64_t nanos) { return static_cast<double>(nanos) / 1000000.0; }

}  // namespace

EngineHousekeeper::EngineHousekeeper(IEngineQueue& queue, const IClock& clock, TimerManager& timers,
                                     const ConfigurationObjects::EnginePolicy& policy, IHousekeepingDuties& duties)
    : m_queue(queue),
      m_clock(&clock),
      m_policy(policy),
      m_duties(duties),
      m_tick(timers, clock, &EngineHousekeeper::tickHook, this) {}

void EngineHousekeeper::reset() {
  m_running = false;
  m_lastRunMs = 0;
  m_lastQueueStatsMs = 0;
  m_lastTimelineMs = 0;
  m_lastDiscoveryMs = 0;
  m_lastRoundtripTestsMs = 0;
}

// The flag is set before the timer starts, so the first posted run is not dropped. The time-line,
// discovery and round-trip stamps are kept, so their rate limits carry over a stop and start;
// reset clears them.
void EngineHousekeeper::start() {
  m_running = true;
  m_lastQueueStatsMs = 0;
  m_lastRunMs = 0;
  m_tick.start(static_cast<uint64_t>(m_policy.internals.housekeeperIntervalMs));
}

// A task already in the queue still executes after this, but run returns at once on the cleared
// flag.
void EngineHousekeeper::stop() {
  m_running = false;
  m_tick.stop();
}

void EngineHousekeeper::tickHook(void* context) { static_cast<EngineHousekeeper*>(context)->post(); }

void EngineHousekeeper::post() {
  // The clock is read when the task executes, not when it is posted, so a run delayed in the queue
  // works with the actual time.
  m_queue.post("performHousekeeping", [this] { run(static_cast<uint64_t>(m_clock->nowMs())); });
}

uint64_t EngineHousekeeper::nextRunMs() const {
  // Loaded once, so that the test and the sum use the same value even if a run stores a new one
  // meanwhile.
  const uint64_t last = m_lastRunMs.load();
  const uint64_t from = last != 0 ? last : static_cast<uint64_t>(m_clock->nowMs());
  return from + static_cast<uint64_t>(m_policy.internals.housekeeperIntervalMs);
}

void EngineHousekeeper::run(uint64_t nowMs) {
  if (!m_running) {
    return;
  }
  m_lastRunMs = nowMs;
  logQueueStatistics(nowMs);
  m_duties.housekeepSpeakers();
  // The duty is called only when due, and the stamp moves only if it returns true; after false it
  // is asked again on the next run.
  if (since(nowMs, m_lastTimelineMs) >= kTimelineHousekeepingMs && m_duties.housekeepTimeline()) {
    m_lastTimelineMs = nowMs;
  }
  if (since(nowMs, m_lastDiscoveryMs) >= kDiscoveryHousekeepingMs && m_duties.housekeepDiscovery()) {
    m_lastDiscoveryMs = nowMs;
  }
  m_duties.housekeepGroups();
  const int32_t roundtripMs = m_policy.networking.nexpostRtTestIntervalMs;
  // An interval of zero or less makes the test due on every run. Checking the sign first keeps a
  // negative value from being cast to a huge unsigned one.
  const bool roundtripDue = roundtripMs <= 0 || since(nowMs, m_lastRoundtripTestsMs) >= static_cast<uint64_t>(roundtripMs);
  if (roundtripDue) {
    m_lastRoundtripTestsMs = nowMs;
  }
  m_duties.housekeepRelayLinks(nowMs, roundtripDue);
  m_duties.checkOnDelayedAudioInputs(nowMs);
  m_tick.settle();
}

void EngineHousekeeper::logQueueStatistics(uint64_t nowMs) {
  const int32_t intervalMs = m_policy.internals.logTaskQueueStatsIntervalMs;
  if (intervalMs <= 0 || since(nowMs, m_lastQueueStatsMs) <= static_cast<uint64_t>(intervalMs)) {
    return;
  }
  // Stamped before the level test, so with info logging off the level is still asked only once per
  // interval.
  m_lastQueueStatsMs = nowMs;
  if (!g_logger->proceedAtLevel(ILogger::info)) {
    return;
  }
  const TaskExecutor::Statistics_t stats = m_queue.statistics();
  g_logger->i(kLogTag,
              "task queue depth=%llu, maxDepth=%llu, opsExecuted=%llu, wakeups=%llu, spuriousWakeups=%llu, "
              "minExecMs=%.6f, maxExecMs=%.6f, avgExecMs=%.6f",
              static_cast<unsigned long long>(stats.normalQueueSize + stats.lowQueueSize),
              static_cast<unsigned long long>(stats.maxNormalQueueSize + stats.maxLowQueueSize),
              static_cast<unsigned long long>(stats.tasksRun), static_cast<unsigned long long>(stats.wakeups),
              static_cast<unsigned long long>(stats.spuriousWakeups), toMs(stats.minRunNs), toMs(stats.maxRunNs),
              toMs(stats.averageRunNs()));
}
