// The engine's periodic housekeeper: a recurring millisecond timer posts one
// task per period to "engineMainQ", which drives every periodic duty of the
// engine without a timer of its own, the slower ones rate-limited here. The
// recurring checks of the engine's parts ride the same timer
// (HousekeepingTick), so that they and the housekeeping share one wake-up.
//
// "engineMainQ" only, except post (the timer's "timerManager" thread) and
// nextRunMs (any thread).
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/core/EngineHousekeeperTick.h"
#include "shared/config/EnginePolicy.h"

class IClock;
class IEngineQueue;
class TimerManager;

// The duties of one run, asked in this order, on "engineMainQ".
class IHousekeepingDuties {
 public:
  virtual ~IHousekeepingDuties() = default;
  virtual void housekeepSpeakers() = 0;
  // Each returns false while there is nothing to keep, so that its rate
  // limit is not spent.
  virtual bool housekeepTimeline() = 0;
  virtual bool housekeepDiscovery() = 0;
  virtual void housekeepGroups() = 0;
  virtual void housekeepRelayLinks(uint64_t nowMs, bool roundtripDue) = 0;
  virtual void checkOnDelayedAudioInputs(uint64_t nowMs) = 0;
};

class EngineHousekeeper final {
 public:
  // The policy is the engine's, read at each start and run.
  EngineHousekeeper(IEngineQueue& queue, const IClock& clock, TimerManager& timers,
                    const ConfigurationObjects::EnginePolicy& policy, IHousekeepingDuties& duties);
  EngineHousekeeper(const EngineHousekeeper&) = delete;
  EngineHousekeeper& operator=(const EngineHousekeeper&) = delete;

  // Before start: the clock that a posted run and the tick read.
  void setClock(const IClock& clock) {
    m_clock = &clock;
    m_tick.setClock(clock);
  }
  // The engine's initialisation: not running, no run recorded.
  void reset();

  // The recurring timer of the policy's interval, on the timer manager.
  void start();
  void stop();
  bool isRunning() const { return m_running; }

  // A recurring check on the housekeeping's wake-up (HousekeepingTick::setCheck):
  // 0 while stopped or when its interval does not divide the housekeeping's.
  uint64_t setRecurringCheck(TimerManager::Callback callback, const void* context, uint64_t intervalMs) {
    return m_tick.setCheck(callback, context, intervalMs);
  }
  // False when the id is not one of its checks.
  bool cancelRecurringCheck(uint64_t id) { return m_tick.cancelCheck(id); }
  const HousekeepingTick& tick() const { return m_tick; }

  // Posts the housekeeping task "performHousekeeping", as the timer does.
  void post();
  // The task at the tick nowMs; nothing while stopped.
  void run(uint64_t nowMs);
  // The tick of the next run (from now before the first one).
  uint64_t nextRunMs() const;

 private:
  // Runs on "timerManager".
  static void tickHook(void* context);
  void logQueueStatistics(uint64_t nowMs);

  IEngineQueue& m_queue;
  const IClock* m_clock;
  const ConfigurationObjects::EnginePolicy& m_policy;
  IHousekeepingDuties& m_duties;

  HousekeepingTick m_tick;
  bool m_running = false;
  // Written by the runs, read by groups from their own tasks.
  std::atomic<uint64_t> m_lastRunMs{0};
  uint64_t m_lastQueueStatsMs = 0;
  uint64_t m_lastTimelineMs = 0;
  uint64_t m_lastDiscoveryMs = 0;
  uint64_t m_lastRoundtripTestsMs = 0;
};
