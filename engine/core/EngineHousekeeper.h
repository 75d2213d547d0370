// The engine's periodic housekeeper: a recurring millisecond timer posts one
// task per period to "engineMainQ", which drives every periodic duty of the
// engine without a timer of its own, the slower ones rate-limited here.
//
// "engineMainQ" only, except post (the timer's "timerManager" thread) and
// nextRunMs (any thread).
#pragma once

#include <atomic>
#include <cstdint>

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

  // Before start: the clock that a posted run reads.
  void setClock(const IClock& clock) { m_clock = &clock; }
  // The engine's initialisation: not running, no run recorded.
  void reset();

  // The recurring timer of the policy's interval, on the timer manager.
  void start();
  void stop();
  bool isRunning() const { return m_running; }

  // Posts the housekeeping task "performHousekeeping", as the timer does.
  void post();
  // The task at the tick nowMs; nothing while stopped.
  void run(uint64_t nowMs);
  // The tick of the next run (from now before the first one).
  uint64_t nextRunMs() const;

 private:
  // Runs on "timerManager".
  static bool timerHook(uint64_t timerId, const void* context);
  void logQueueStatistics(uint64_t nowMs);

  IEngineQueue& m_queue;
  const IClock* m_clock;
  TimerManager& m_timers;
  const ConfigurationObjects::EnginePolicy& m_policy;
  IHousekeepingDuties& m_duties;

  bool m_running = false;
  uint64_t m_timerId = 0;
  // Written by the runs, read by groups from their own tasks.
  std::atomic<uint64_t> m_lastRunMs{0};
  uint64_t m_lastQueueStatsMs = 0;
  uint64_t m_lastTimelineMs = 0;
  uint64_t m_lastDiscoveryMs = 0;
  uint64_t m_lastRoundtripTestsMs = 0;
};
