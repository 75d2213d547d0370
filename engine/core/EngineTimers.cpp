// The shared core timers: one HighResolutionTimer per interval in use,
// whose thread only hands each tick to the engine queue (or runs it, for
// receivers that allow it, when the queue is idle), and the three-pass
// delivery there. The tracker map and the tick counts belong to the queue.
#include "engine/core/EngineTimers.h"

#include <algorithm>
#include <utility>

#include "engine/core/IEngineQueue.h"
#include "shared/log/Logger.h"

namespace {

// The lines are the engine's.
constexpr const char* kLogTag = "Engine";

// One reference on a receiver for as long as a posted task lives: whether
// the queue runs the task, refuses it or drops it, the reference goes with
// the task. Copies take references of their own (std::function copies).
class ReceiverReference {
 public:
  explicit ReceiverReference(IHighResTimerNotification* receiver) : m_receiver(receiver) {
    m_receiver->onAddHighResTimerReference();
  }
  ReceiverReference(const ReceiverReference& other) : ReceiverReference(other.m_receiver) {}
  ReceiverReference(ReceiverReference&& other) noexcept : m_receiver(other.m_receiver) { other.m_receiver = nullptr; }
  ReceiverReference& operator=(const ReceiverReference&) = delete;
  ReceiverReference& operator=(ReceiverReference&&) = delete;
  ~ReceiverReference() {
    if (m_receiver != nullptr) {
      m_receiver->onReleaseHighResTimerReference();
    }
  }
  IHighResTimerNotification* get() const { return m_receiver; }

 private:
  IHighResTimerNotification* m_receiver;
};

unsigned long long nanos(uint64_t intervalNs) { return static_cast<unsigned long long>(intervalNs); }

}  // namespace

EngineTimers::EngineTimers(IEngineQueue& queue, const IClock& clock, const std::atomic<bool>& started)
    : m_queue(queue), m_clock(&clock), m_started(started) {}

EngineTimers::~EngineTimers() { stopThreads(); }

void EngineTimers::stopThreads() {
  for (auto& tracker : m_trackers) {
    tracker.second->timer.stop();
  }
}

void EngineTimers::registerReceiver(IHighResTimerNotification* receiver, uint64_t intervalNs) {
  if (receiver == nullptr || !m_started) {
    return;
  }
  m_queue.post("registerForCoreTimer", [this, held = ReceiverReference(receiver), intervalNs] {
    addRegistrant(held.get(), intervalNs);
  });
}

void EngineTimers::unregisterReceiver(IHighResTimerNotification* receiver, uint64_t intervalNs) {
  if (receiver == nullptr) {
    return;
  }
  m_queue.post("unregisterFromHigResTimer", [this, held = ReceiverReference(receiver), intervalNs] {
    removeRegistrant(held.get(), intervalNs);
  });
}

void EngineTimers::addRegistrant(IHighResTimerNotification* receiver, uint64_t intervalNs) {
  std::unique_ptr<_TimerTracker_t>& tracker = m_trackers[intervalNs];
  if (!tracker) {
    tracker = std::make_unique<_TimerTracker_t>(*this, *m_clock);
  }
  std::vector<_TimerTracker_t::Registrant_t>& registrants = tracker->registrants;
  const bool known = std::any_of(registrants.begin(), registrants.end(),
                                 [receiver](const _TimerTracker_t::Registrant_t& r) { return r.receiver == receiver; });
  if (known) {
    return;
  }
  receiver->onAddHighResTimerReference();
  registrants.push_back(_TimerTracker_t::Registrant_t{receiver, 0});
  noteWhereTicksRun(*tracker);
  if (registrants.size() == 1) {
    startTimer(intervalNs);
  }
}

void EngineTimers::removeRegistrant(IHighResTimerNotification* receiver, uint64_t intervalNs) {
  const auto found = m_trackers.find(intervalNs);
  if (found == m_trackers.end()) {
    return;
  }
  std::vector<_TimerTracker_t::Registrant_t>& registrants = found->second->registrants;
  const auto registrant =
      std::find_if(registrants.begin(), registrants.end(),
                   [receiver](const _TimerTracker_t::Registrant_t& r) { return r.receiver == receiver; });
  if (registrant == registrants.end()) {
    return;
  }
  registrants.erase(registrant);
  noteWhereTicksRun(*found->second);
  receiver->onReleaseHighResTimerReference();  // the posting task still holds one
  if (!registrants.empty()) {
    return;
  }
  stopTimer(intervalNs);
  found->second->timer.stop();
  m_trackers.erase(found);
}

void EngineTimers::startTimer(uint64_t intervalNs) {
  if (!m_started) {
    g_logger->d(kLogTag, "not starting core timer for %llu nanos - engine is not started", nanos(intervalNs));
    return;
  }
  const auto found = m_trackers.find(intervalNs);
  if (found == m_trackers.end() || found->second->running) {
    return;
  }
  _TimerTracker_t& tracker = *found->second;
  for (_TimerTracker_t::Registrant_t& registrant : tracker.registrants) {
    registrant.tickCount = 0;
  }
  tracker.running = true;
  g_logger->d(kLogTag, "starting core timer for %llu nanos", nanos(intervalNs));
  tracker.timer.start(&EngineTimers::highResTimerCallbackHook, intervalNs, &tracker);
}

void EngineTimers::stopTimer(uint64_t intervalNs) {
  const auto found = m_trackers.find(intervalNs);
  if (found == m_trackers.end() || !found->second->running) {
    return;
  }
  found->second->running = false;
  g_logger->d(kLogTag, "stopping core timer for %llu nanos", nanos(intervalNs));
  found->second->timer.stop();
}

void EngineTimers::clearAll() {
  std::map<uint64_t, std::unique_ptr<_TimerTracker_t>> trackers;
  trackers.swap(m_trackers);
  for (auto& entry : trackers) {
    _TimerTracker_t& tracker = *entry.second;
    tracker.running = false;
    tracker.timer.stop();
    for (const _TimerTracker_t::Registrant_t& registrant : tracker.registrants) {
      registrant.receiver->onReleaseHighResTimerReference();
    }
  }
}

void EngineTimers::noteWhereTicksRun(_TimerTracker_t& tracker) {
  const std::vector<_TimerTracker_t::Registrant_t>& registrants = tracker.registrants;
  tracker.ticksOnTimerThread = !registrants.empty() &&
      std::all_of(registrants.begin(), registrants.end(),
                  [](const _TimerTracker_t::Registrant_t& r) { return r.receiver->ticksOnTimerThread(); });
}

// The tracker outlives its timer's thread (removeRegistrant stops the timer
// before it erases the tracker).
bool EngineTimers::highResTimerCallbackHook(const void* context, uint64_t intervalNs) {
  auto* const tracker = static_cast<_TimerTracker_t*>(const_cast<void*>(context));
  EngineTimers& timers = tracker->owner;
  if (timers.m_started) {
    timers.notifyRegistrants(intervalNs, tracker->ticksOnTimerThread.load(std::memory_order_relaxed));
  }
  return true;
}

void EngineTimers::notifyRegistrants(uint64_t intervalNs, bool onTimerThread) {
  auto deliver = [this, intervalNs] { deliverTick(intervalNs); };
  if (onTimerThread) {
    // The timer's thread does nothing else: an idle queue's tick runs on it.
    m_queue.postOrRunHere("notifyHighResTimerRegistrants", deliver);
  } else {
    m_queue.post("notifyHighResTimerRegistrants", deliver);
  }
}

void EngineTimers::deliverTick(uint64_t intervalNs) {
  const auto found = m_trackers.find(intervalNs);
  if (found == m_trackers.end()) {
    return;
  }
  // Receivers change the lists only through posted tasks, so the three
  // passes see one list.
  std::vector<_TimerTracker_t::Registrant_t>& registrants = found->second->registrants;
  for (_TimerTracker_t::Registrant_t& registrant : registrants) {
    registrant.receiver->onHighResTimerPreTick(intervalNs, ++registrant.tickCount);
  }
  for (const _TimerTracker_t::Registrant_t& registrant : registrants) {
    registrant.receiver->onHighResTimerTick(intervalNs, registrant.tickCount);
  }
  for (const _TimerTracker_t::Registrant_t& registrant : registrants) {
    registrant.receiver->onHighResTimerPostTick(intervalNs, registrant.tickCount);
  }
}
