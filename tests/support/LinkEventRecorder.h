// Records the relay-link events an engine hands its relay-link subscriber,
// from any thread, with waits: names "connecting", "pausing", "connected",
// "disconnected", "roundtrip".
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/EngineNotifications.h"

// Every callback goes through keep(), which appends one Event under the mutex and wakes the
// waiters. The readers take the same mutex, so engine threads can record while a test counts or
// waits. Nothing removes an entry, so a count never falls and a wait that succeeded once would
// succeed again.
class LinkEventRecorder : public INexpostNotifications {
 public:
  struct Event {
    std::string name;
    std::string host;
    std::string detail;
    uint32_t roundtripMs = 0;
    uint32_t rating = 0;
  };

  void onNpLeafConnecting(const char* host, const char* detail) override { keep("connecting", host, detail); }
  void onNpLeafPausingConnectionAttempt(const char* host, const char* detail) override {
    keep("pausing", host, detail);
  }
  void onNpLeafConnected(const char* host, const char* detail) override { keep("connected", host, detail); }
  void onNpLeafDisconnected(const char* host, const char* detail) override { keep("disconnected", host, detail); }
  void onNpLeafRoundtripReport(const char* host, uint32_t roundtripMs, uint32_t rating, const char* detail) override {
    keep("roundtrip", host, detail, roundtripMs, rating);
  }

  // Returns a copy made under the lock, so the caller can walk it while callbacks go on appending.
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }
  size_t count(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return countLocked(name);
  }
  bool waitFor(const std::string& name, size_t count = 1,
               std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is tested before the first sleep, so events recorded earlier count too:
    // waitFor("connected", 2) needs two since construction, not two new ones. Sleeping releases
    // the mutex, which lets keep() in.
    return m_changed.wait_for(lock, deadline, [&] { return countLocked(name) >= count; });
  }

 private:
  void keep(const char* name, const char* host, const char* detail, uint32_t ms = 0, uint32_t rating = 0) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(Event{name, host, detail, ms, rating});
    m_changed.notify_all();
  }
  // The caller must hold m_mutex. The wait predicate uses this rather than count(), which would
  // lock the non-recursive mutex a second time.
  size_t countLocked(const std::string& name) const {
    return static_cast<size_t>(
        std::count_if(m_events.begin(), m_events.end(), [&](const Event& event) { return event.name == name; }));
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Event> m_events;
};
