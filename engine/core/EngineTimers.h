// The engine's shared core timers: every receiver of one interval shares one
// timer thread "HRT", which only hands each tick to "engineMainQ"; there the
// tick goes to every receiver as a pre-tick, then a tick, then a post-tick,
// with a count per receiver. While every receiver of the interval takes its
// ticks on the timer's thread, and the queue is idle, the timer's thread runs
// the tick itself, as one of the queue's tasks.
//
// registerReceiver and unregisterReceiver are for any thread and only post;
// everything else, and the trackers, belong to "engineMainQ".
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "shared/runtime/HighResTimer.h"

class IClock;
class IEngineQueue;

class EngineTimers final {
 public:
  // started is the engine's: while it is false nothing is registered and no
  // timer starts or posts.
  EngineTimers(IEngineQueue& queue, const IClock& clock, const std::atomic<bool>& started);
  ~EngineTimers();
  EngineTimers(const EngineTimers&) = delete;
  EngineTimers& operator=(const EngineTimers&) = delete;

  // Before start: the clock of the timers made from then on.
  void setClock(const IClock& clock) { m_clock = &clock; }

  // Takes a reference for the posted task; while the engine is not started
  // nothing happens, and the receiver is not told.
  void registerReceiver(IHighResTimerNotification* receiver, uint64_t intervalNs);
  // Started or not.
  void unregisterReceiver(IHighResTimerNotification* receiver, uint64_t intervalNs);
  // Posts one tick of the interval (onTimerThread: may run it here).
  void notifyRegistrants(uint64_t intervalNs, bool onTimerThread = false);
  // Stops every timer and drops the trackers' references.
  void clearAll();
  // Stops every timer thread, for an engine going away: their threads post
  // to the queue.
  void stopThreads();

 private:
  // One per interval in use.
  struct _TimerTracker_t {
    struct Registrant_t {
      IHighResTimerNotification* receiver;  // the tracker holds a reference
      uint64_t tickCount;
    };
    _TimerTracker_t(EngineTimers& owner, const IClock& clock) : owner(owner), timer(clock) {}
    EngineTimers& owner;
    bool running = false;
    // Every registrant takes its ticks on the timer's thread; read there.
    std::atomic<bool> ticksOnTimerThread{false};
    HighResolutionTimer timer;
    std::vector<Registrant_t> registrants;  // in the order they registered
  };

  // Runs on each tracker's "HRT" thread; the context is the tracker.
  static bool highResTimerCallbackHook(const void* context, uint64_t intervalNs);
  static void noteWhereTicksRun(_TimerTracker_t& tracker);
  void addRegistrant(IHighResTimerNotification* receiver, uint64_t intervalNs);
  void removeRegistrant(IHighResTimerNotification* receiver, uint64_t intervalNs);
  void startTimer(uint64_t intervalNs);
  void stopTimer(uint64_t intervalNs);
  void deliverTick(uint64_t intervalNs);

  IEngineQueue& m_queue;
  const IClock* m_clock;
  const std::atomic<bool>& m_started;
  std::map<uint64_t, std::unique_ptr<_TimerTracker_t>> m_trackers;
};
