// The file-audio services without an engine: a core timer the test ticks by
// hand on the fake engine's queue, registrations posted to that queue like
// the engine's, and the engine's subscription rules (the first target starts
// the input, the last stops it).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/audio/AudioInput.h"
#include "engine/audio/IAudioCapturedNotification.h"
#include "engine/audio/IFileAudioServices.h"
#include "shared/runtime/HighResTimer.h"
#include "shared/runtime/TaskExecutor.h"
#include "support/FakeAudioEngine.h"

class FakeFileAudioServices : public IFileAudioServices {
 public:
  explicit FakeFileAudioServices(FakeAudioEngine& engine) : m_engine(engine) {}
  ~FakeFileAudioServices() override { clear(); }

  void registerForCoreTimer(IHighResTimerNotification* receiver, uint64_t intervalNs) override {
    receiver->onAddHighResTimerReference();
    post("registerForCoreTimer", receiver, [this, receiver, intervalNs] { add(receiver, intervalNs); });
  }
  void unregisterFromHigResTimer(IHighResTimerNotification* receiver, uint64_t intervalNs) override {
    receiver->onAddHighResTimerReference();
    post("unregisterFromHigResTimer", receiver, [this, receiver] { remove(receiver); });
  }
  bool subscribeToAudioInput(AudioInput* input, IAudioCapturedNotification* target) override {
    if (input == nullptr || target == nullptr || target->onAudioCaptureQueryEncoderKey() == 0) {
      return false;
    }
    bool added = false;
    bool failed = false;
    const size_t count = input->registerNotificationTarget(target, &added, &failed);
    if (failed) {
      return false;
    }
    if (added && count == 1 && !input->start()) {
      bool removed = false;
      input->unregisterNotificationTarget(target, &removed);
      return false;
    }
    return true;
  }
  void unsubscribeFromAudioInput(AudioInput* input, IAudioCapturedNotification* target) override {
    bool removed = false;
    if (input != nullptr && input->unregisterNotificationTarget(target, &removed) == 0) {
      input->stop();
    }
  }
  uint32_t pcmEncoderKey() const override { return pcmKey; }

  // Runs n ticks of the 10 ms interval on the queue, one task each, and waits.
  void tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      queue()->submitAndWait("notifyHighResTimerRegistrants", [this] {
        std::vector<Registrant> registrants;
        {
          std::lock_guard<std::mutex> lock(m_mutex);
          registrants = m_registrants;
        }
        for (const Registrant& registrant : registrants) {
          registrant.receiver->onHighResTimerTick(registrant.intervalNs, ++ticks);
        }
      });
    }
  }
  // Registrations that have run and not been undone; read on the test thread
  // once the queue is drained.
  size_t registrations() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_registrants.size();
  }
  bool waitForRegistration() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return !m_registrants.empty(); });
  }
  // Drops every registration (and its reference).
  void clear() {
    std::vector<Registrant> registrants;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      registrants.swap(m_registrants);
    }
    for (const Registrant& registrant : registrants) {
      registrant.receiver->onReleaseHighResTimerReference();
    }
  }

  uint32_t pcmKey = 5;
  uint64_t ticks = 0;
  std::vector<uint64_t> intervalsRegistered;

 private:
  struct Registrant {
    IHighResTimerNotification* receiver;
    uint64_t intervalNs;
  };

  TaskExecutor* queue() const { return m_engine.getTaskExecutor(); }
  // The reference taken for the task goes with the task, whether it runs,
  // is refused or is dropped.
  template <typename Work>
  void post(const char* name, IHighResTimerNotification* receiver, Work work) {
    std::shared_ptr<void> held(nullptr, [receiver](void*) { receiver->onReleaseHighResTimerReference(); });
    queue()->submit(name, [held = std::move(held), work] { work(); });
  }
  void add(IHighResTimerNotification* receiver, uint64_t intervalNs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    intervalsRegistered.push_back(intervalNs);
    const bool known = std::any_of(m_registrants.begin(), m_registrants.end(),
                                   [receiver](const Registrant& r) { return r.receiver == receiver; });
    if (!known) {
      receiver->onAddHighResTimerReference();
      m_registrants.push_back(Registrant{receiver, intervalNs});
    }
    m_changed.notify_all();
  }
  void remove(IHighResTimerNotification* receiver) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = std::find_if(m_registrants.begin(), m_registrants.end(),
                                    [receiver](const Registrant& r) { return r.receiver == receiver; });
    if (found != m_registrants.end()) {
      m_registrants.erase(found);
      receiver->onReleaseHighResTimerReference();
    }
  }

  FakeAudioEngine& m_engine;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Registrant> m_registrants;
};
