// The host's writes to its application microphones: the microphones by
// device key for the writing threads, each block staged in its microphone
// (CaptureStaging), and the engine queue told only when the staged blocks
// should be taken, instead of being woken for every block.
//
// Threads: add and remove on "engineMainQ"; write on any thread; the map
// under m_lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "shared/memory/ReferenceHandle.h"
#include "shared/runtime/ThreadAnnotations.h"

class ApplicationMicrophone;
class IAudioEngine;

class ApplicationMicrophoneWrites {
 public:
  explicit ApplicationMicrophoneWrites(IAudioEngine& engine);
  ~ApplicationMicrophoneWrites();
  ApplicationMicrophoneWrites(const ApplicationMicrophoneWrites&) = delete;
  ApplicationMicrophoneWrites& operator=(const ApplicationMicrophoneWrites&) = delete;

  void add(uint64_t key, ApplicationMicrophone* microphone) HALVEX_EXCLUDES(m_lock);
  void remove(uint64_t key) HALVEX_EXCLUDES(m_lock);
  // 0 when the block is taken (or there is no such microphone, so nobody
  // would read it); -1 without samples, or when no buffer can be had or the
  // queue refuses the task.
  int write(int16_t deviceId, int16_t instanceId, const int16_t* samples, size_t count) HALVEX_EXCLUDES(m_lock);

 private:
  // The microphone of that device and instance, else the first of that
  // device id, as the engine finds a microphone to write to; null for none.
  ReferenceHandle<ApplicationMicrophone> find(int16_t deviceId, int16_t instanceId) const HALVEX_EXCLUDES(m_lock);
  // A block that staging turned away, in a pooled copy of its own.
  int writeBypassing(const ReferenceHandle<ApplicationMicrophone>& microphone, const int16_t* samples, size_t count);

  IAudioEngine& m_engine;
  mutable Mutex m_lock;
  std::map<uint64_t, ReferenceHandle<ApplicationMicrophone>> m_byKey HALVEX_GUARDED_BY(m_lock);
};
