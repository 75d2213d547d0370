// The periodic housekeeper: a recurring millisecond timer posts one task per
// period to the engine queue, which drives every periodic duty without a
// timer of its own, the slower ones rate-limited inside the task.
#include "engine/audio/AudioOutput.h"
#include "engine/core/Engine.h"
#include "engine/groups/Group.h"
#include "shared/log/Logger.h"

namespace {

// A duty runs on the first housekeeping pass at least this long after its last completed run, so
// the real spacing is rounded up to whole passes: with a pass every 2000 ms, 5000 becomes 6000.
constexpr uint64_t kTimelineHousekeepingMs = 5000;
constexpr uint64_t kDiscoveryHousekeepingMs = 10000;

// Time since a stamp; a stamp ahead of now (a clock handed in by a test) counts as none.
uint64_t since(uint64_t nowMs, uint64_t stampMs) { return nowMs >= stampMs ? nowMs - stampMs : 0; }

double toMs(uint64_t nanos) { return static_cast<double>(nanos) / 1000000.0; }

}  // namespace

void Engine::startHouseKeeper() {
  m_houseKeeperRunning = true;
  // Zero stamps mean "no run yet": since() then returns the whole clock value, and
  // getNextHouseKeeperTs counts from the present instead.
  m_lastQueueStatsMs = 0;
  m_lastHouseKeepingMs = 0;
  const auto intervalMs = static_cast<unsigned long long>(m_policy.internals.housekeeperIntervalMs);
  m_houseKeeperTimerId = m_timerManager.setTimer(&Engine::houseKeeperTimerCallbackHook, this, intervalMs, true);
}

void Engine::stopHouseKeeper() {
  // Cancelling the timer only ends new posts. A task already waiting in the queue finds this flag
  // false and returns without touching anything.
  m_houseKeeperRunning = false;
  if (m_houseKeeperTimerId != 0) {
    m_timerManager.cancelTimer(m_houseKeeperTimerId);
    m_houseKeeperTimerId = 0;
  }
}

bool Engine::houseKeeperTimerCallbackHook(uint64_t, const void* context) {
  // The context is the non-const engine that startHouseKeeper passed as this, so casting the const
  // away is valid.
  static_cast<Engine*>(const_cast<void*>(context))->performHousekeeping();
  return true;
}

void Engine::performHousekeeping() {
  // The clock is read when the task runs, not when the timer fires, so a task held up in the queue
  // still works with the current time.
  post("performHousekeeping", [this] { _internal_performHousekeeping(static_cast<uint64_t>(m_clock->nowMs())); });
}

// An estimate: a last run at 10000 with an interval of 1000 gives 11000. Before the first run it
// counts from now, so the result moves on with each call.
uint64_t Engine::getNextHouseKeeperTs() const {
  const uint64_t last = m_lastHouseKeepingMs.load();
  const uint64_t from = last != 0 ? last : static_cast<uint64_t>(m_clock->nowMs());
  return from + static_cast<uint64_t>(m_policy.internals.housekeeperIntervalMs);
}

void Engine::_internal_performHousekeeping(uint64_t nowMs) {
  if (!m_houseKeeperRunning) {
    return;
  }
  m_lastHouseKeepingMs = nowMs;
  logQueueStatistics(nowMs);
  for (const ReferenceHandle<AudioOutput>& speaker : speakersInKeyOrder()) {
    speaker->performHousekeeping();
  }
  // The stamp moves only when the duty returns true; after a false it is tried again on the next
  // pass instead of a full interval later.
  if (since(nowMs, m_lastTimelineHouseKeepingMs) >= kTimelineHousekeepingMs && housekeepTimeline()) {
    m_lastTimelineHouseKeepingMs = nowMs;
  }
  if (since(nowMs, m_lastDiscoveryHouseKeepingMs) >= kDiscoveryHousekeepingMs && housekeepDiscovery()) {
    m_lastDiscoveryHouseKeepingMs = nowMs;
  }
  for (const auto& entry : m_groupsById) {
    entry.second->performHousekeeping();
  }
  const int32_t roundtripMs = m_policy.networking.nexpostRtTestIntervalMs;
  // Zero or less makes each pass due. Testing the sign first also keeps a negative interval from
  // turning into a huge unsigned one in the cast.
  const bool roundtripDue = roundtripMs <= 0 || since(nowMs, m_lastRoundtripTestsMs) >= static_cast<uint64_t>(roundtripMs);
  if (roundtripDue) {
    m_lastRoundtripTestsMs = nowMs;
  }
  housekeepRelayLinks(nowMs, roundtripDue);
  checkOnDelayedAudioInputs(nowMs);
}

void Engine::logQueueStatistics(uint64_t nowMs) {
  const int32_t intervalMs = m_policy.internals.logTaskQueueStatsIntervalMs;
  if (intervalMs <= 0 || since(nowMs, m_lastQueueStatsMs) <= static_cast<uint64_t>(intervalMs)) {
    return;
  }
  // Stamped before the level check, so with info logging off the logger is asked only once per
  // interval too.
  m_lastQueueStatsMs = nowMs;
  if (!g_logger->proceedAtLevel(ILogger::info)) {
    return;
  }
  const TaskExecutor::Statistics_t stats = m_queue->getStatistics();
  g_logger->i(kLogTag,
              "task queue depth=%llu, maxDepth=%llu, opsExecuted=%llu, wakeups=%llu, spuriousWakeups=%llu, "
              "minExecMs=%.6f, maxExecMs=%.6f, avgExecMs=%.6f",
              static_cast<unsigned long long>(stats.normalQueueSize + stats.lowQueueSize),
              static_cast<unsigned long long>(stats.maxNormalQueueSize + stats.maxLowQueueSize),
              static_cast<unsigned long long>(stats.tasksRun), static_cast<unsigned long long>(stats.wakeups),
              static_cast<unsigned long long>(stats.spuriousWakeups), toMs(stats.minRunNs), toMs(stats.maxRunNs),
              toMs(stats.averageRunNs()));
}
