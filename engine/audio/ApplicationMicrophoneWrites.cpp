/*
 * Takes blocks from the host's writing threads to the right microphone and wakes the engine queue
 * when needed. write looks the microphone up under the lock, then stages the block without it. A
 * held block needs no task, a wake posts takeStaged, and a block that staging turns away travels
 * in its own buffer to readBypassed. Each task holds a reference, so a microphone removed
 * meanwhile lives until the task is done.
 */
#include "engine/audio/ApplicationMicrophoneWrites.h"

#include "engine/audio/ApplicationDevices.h"
#include "shared/memory/ReferencedBuffer.h"

ApplicationMicrophoneWrites::ApplicationMicrophoneWrites(IAudioEngine& engine) : m_engine(engine) {}

ApplicationMicrophoneWrites::~ApplicationMicrophoneWrites() = default;

void ApplicationMicrophoneWrites::add(uint64_t key, ApplicationMicrophone* microphone) {
  MutexLock lock(m_lock);
  m_byKey[key] = ReferenceHandle<ApplicationMicrophone>(microphone);
}

void ApplicationMicrophoneWrites::remove(uint64_t key) {
  // Locals are destroyed in reverse order, so this must be declared before the lock. The
  // microphone's destructor calls the host's callback, and a host that writes from there would
  // need m_lock again.
  ReferenceHandle<ApplicationMicrophone> released;  // a last reference goes after the lock
  MutexLock lock(m_lock);
  const auto found = m_byKey.find(key);
  if (found != m_byKey.end()) {
    released = std::move(found->second);
    m_byKey.erase(found);
  }
}

ReferenceHandle<ApplicationMicrophone> ApplicationMicrophoneWrites::find(int16_t deviceId, int16_t instanceId) const {
  MutexLock lock(m_lock);
  // Application devices have base id 0; device 3, instance 2 has the key 3 * 65536 + 2 = 196610.
  const auto found = m_byKey.find(AudioEntity::makeDeviceKey(0, deviceId, instanceId));
  if (found != m_byKey.end()) {
    return found->second;
  }
  // Device id 0 gets no fallback and needs an exact match. For others the map's order decides: the
  // lowest key with that device id wins.
  if (deviceId != 0) {
    for (const auto& entry : m_byKey) {
      if (entry.second->getDeviceId() == deviceId) {
        return entry.second;
      }
    }
  }
  return ReferenceHandle<ApplicationMicrophone>();
}

int ApplicationMicrophoneWrites::write(int16_t deviceId, int16_t instanceId, const int16_t* samples, size_t count) {
  if (samples == nullptr) {
    return -1;
  }
  const ReferenceHandle<ApplicationMicrophone> microphone = find(deviceId, instanceId);
  if (count == 0 || !microphone) {
    return 0;
  }
  // The tasks hold the microphone in a plain (not const) handle: a closure
  // that moves without throwing stays inside the task, unallocated.
  TaskExecutor* const queue = m_engine.getTaskExecutor();
  switch (microphone->stage(samples, count)) {
    case CaptureStaging::srHeld:
      return 0;
    case CaptureStaging::srWake: {
      auto take = [held = microphone] { held->takeStaged(); };
      static_assert(TaskFunction::isStoredInline<decltype(take)>(), "the wake of each frame allocates nothing");
      // A refused wake returns -1 but does not take the block out of staging.
      return queue != nullptr && queue->submit("audioDeviceWriteBuffer", std::move(take)) ? 0 : -1;
    }
    case CaptureStaging::srUnfit:
      break;
  }
  return writeBypassing(microphone, samples, count);
}

int ApplicationMicrophoneWrites::writeBypassing(const ReferenceHandle<ApplicationMicrophone>& microphone,
                                                const int16_t* samples, size_t count) {
  TaskExecutor* const queue = m_engine.getTaskExecutor();
  // The host's samples are only borrowed for the duration of write, so the task needs a copy. The
  // handle adopts the buffer's reference and gives it back when the task is destroyed.
  auto buffer = ReferenceHandle<ReferencedBuffer>::adopt(m_engine.allocateInputAudioReferencedBuffer(samples, count));
  const bool posted = buffer && queue != nullptr &&
                      queue->submit("audioDeviceWriteBuffer", [held = microphone, buffer = std::move(buffer)] {
                        // The buffer counts bytes: 640 bytes are 320 samples.
                        held->readBypassed(reinterpret_cast<const int16_t*>(buffer->data.data),
                                                 buffer->data.count / sizeof(int16_t));
                      });
  if (!posted) {
    microphone->dropBypassed();  // nothing waits for it
    return -1;
  }
  return 0;
}
