/*
 * Keeps a list of microphones with the time at which each is to be stopped. add enters one or
 * moves its due time, remove takes it back unstopped, and stopDue and stopAll stop what is left.
 * An entry leaves the list before its microphone is stopped, while a local handle keeps the object
 * alive through the call.
 */
#include "engine/core/DelayedMicrophoneCloses.h"

#include <algorithm>

#include "engine/audio/AudioInput.h"
#include "shared/log/Logger.h"
#include "shared/runtime/Clock.h"

namespace {
constexpr const char* kLogTag = "Engine";
}  // namespace

DelayedMicrophoneCloses::DelayedMicrophoneCloses(const IClock& clock, const ConfigurationObjects::EnginePolicy& policy)
    : m_clock(&clock), m_policy(policy) {}

DelayedMicrophoneCloses::~DelayedMicrophoneCloses() = default;

void DelayedMicrophoneCloses::add(const char* caller, AudioInput* input) {
  if (input == nullptr) {
    return;
  }
  const int seconds = m_policy.internals.delayedMicrophoneClosureSecs;
  // A negative setting counts as 0, which makes the microphone due at once. Widening to 64 bits
  // before multiplying avoids int overflow. With the clock at 10000 and 5 seconds, the due time is
  // 15000.
  const uint64_t dueMs = static_cast<uint64_t>(m_clock->nowMs()) + static_cast<uint64_t>(std::max(seconds, 0)) * 1000;
  for (Delayed_t& delayed : m_inputs) {
    if (delayed.input.get() == input) {
      g_logger->d(kLogTag, "%s delaying microphone closure of %p for %d seconds (already previously delayed)", caller,
                  static_cast<void*>(input), seconds);
      // Updated in place, so a microphone has at most one entry and keeps its position.
      delayed.dueMs = dueMs;
      return;
    }
  }
  g_logger->d(kLogTag, "%s delaying microphone closure of %p for %d seconds", caller, static_cast<void*>(input),
              seconds);
  m_inputs.push_back(Delayed_t{ReferenceHandle<AudioInput>(input), dueMs});
}

bool DelayedMicrophoneCloses::remove(AudioInput* input) {
  const auto found = std::find_if(m_inputs.begin(), m_inputs.end(),
                                  [input](const Delayed_t& delayed) { return delayed.input.get() == input; });
  if (found == m_inputs.end()) {
    return false;
  }
  // The reference goes after the entry is out of the list.
  const ReferenceHandle<AudioInput> released = std::move(found->input);
  m_inputs.erase(found);
  return true;
}

void DelayedMicrophoneCloses::stopDue(uint64_t nowMs) {
  // The search starts again after each stop, because stop() may lead back here and change the
  // vector, which would invalidate a kept iterator.
  for (;;) {
    const auto due = std::find_if(m_inputs.begin(), m_inputs.end(),
                                  [nowMs](const Delayed_t& delayed) { return delayed.dueMs <= nowMs; });
    if (due == m_inputs.end()) {
      return;
    }
    const ReferenceHandle<AudioInput> input = std::move(due->input);
    m_inputs.erase(due);
    g_logger->d(kLogTag, "checkOnDelayedAudioInputs stopping %p", static_cast<void*>(input.get()));
    input->stop();
  }
}

void DelayedMicrophoneCloses::stopAll() {
  // Swapping empties the member list first, so entries added during the stops are not part of this
  // walk.
  std::vector<Delayed_t> delayed;
  delayed.swap(m_inputs);
  for (const Delayed_t& entry : delayed) {
    g_logger->d(kLogTag, "stopAllDelayedAudioInputs stopping %p", static_cast<void*>(entry.input.get()));
    entry.input->stop();
  }
}
