// The microphones whose closing the policy's delayedMicrophoneClosureSecs
// puts off: each held (one reference) until its due time, when the
// housekeeping's check stops it, unless a new subscriber takes it back first.
// A part of EngineAudioDevices.
//
// Threads: "engineMainQ" only.
#pragma once

#include <cstdint>
#include <vector>

#include "shared/config/EnginePolicy.h"
#include "shared/memory/ReferenceHandle.h"

class AudioInput;
class IClock;

class DelayedMicrophoneCloses final {
 public:
  // Both out of line: includers need not know AudioInput.
  DelayedMicrophoneCloses(const IClock& clock, const ConfigurationObjects::EnginePolicy& policy);
  ~DelayedMicrophoneCloses();
  DelayedMicrophoneCloses(const DelayedMicrophoneCloses&) = delete;
  DelayedMicrophoneCloses& operator=(const DelayedMicrophoneCloses&) = delete;

  void setClock(const IClock& clock) { m_clock = &clock; }
  // Due the policy's seconds from now; a microphone already waiting is due
  // again from now. caller names the step in the line. Null is ignored.
  void add(const char* caller, AudioInput* input);
  // False when the microphone was not waiting.
  bool remove(AudioInput* input);
  // Stops every microphone due at nowMs, in the order added.
  void stopDue(uint64_t nowMs);
  void stopAll();

 private:
  struct Delayed_t {
    ReferenceHandle<AudioInput> input;
    uint64_t dueMs = 0;
  };

  const IClock* m_clock;
  const ConfigurationObjects::EnginePolicy& m_policy;
  std::vector<Delayed_t> m_inputs;  // in the order added
};
