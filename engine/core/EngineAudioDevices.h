// The engine's shared microphones and speakers: built once from the device
// registry with the policy's processing, shared by use count, started by
// their first user, closed (at once or after a delay) by their last, fed and
// drained by the application for its own devices, and stopped at shutdown;
// with the file microphones. Its parts: the delayed closes
// (DelayedMicrophoneCloses) and the cache of audio files (CachedAudioFiles).
//
// "engineMainQ" unless a comment says otherwise: the speakers are also looked
// up by hosts reading their speakers (under their own lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/audio/ApplicationMicrophoneWrites.h"
#include "engine/core/CachedAudioFiles.h"
#include "engine/core/DelayedMicrophoneCloses.h"
#include "shared/config/EnginePolicy.h"
#include "shared/memory/ReferenceHandle.h"
#include "shared/runtime/ThreadAnnotations.h"

class AudioEntity;
class AudioInput;
class AudioOutput;
class EngineDeviceRegistry;
class IAudioCapturedNotification;
class IAudioEngine;
class IClock;
class IEngineQueue;
class IFileAudioServices;
struct ChosenAudioDevice_t;

class EngineAudioDevices final {
 public:
  // What readBuffer answers when no application speaker has that device and
  // instance id, and when it is called on the engine queue.
  static constexpr int kNoSuchSpeaker = -5;
  static constexpr int kReadOnEngineQueue = -1;

  // The devices are built for audioEngine (the engine), file microphones
  // reach it through fileServices; logId is the pointer the lines name.
  EngineAudioDevices(IEngineQueue& queue, const IClock& clock, const ConfigurationObjects::EnginePolicy& policy,
                     EngineDeviceRegistry& registry, IAudioEngine& audioEngine, IFileAudioServices& fileServices,
                     const void* logId);
  ~EngineAudioDevices();
  EngineAudioDevices(const EngineAudioDevices&) = delete;
  EngineAudioDevices& operator=(const EngineAudioDevices&) = delete;

  void setClock(const IClock& clock) {
    m_clock = &clock;
    m_delayedCloses.setClock(clock);
  }

  // The shared device for a registry id (0: the default one), with one more
  // use; null when audio is off or no device can be had.
  AudioInput* createInput(int deviceId);
  AudioOutput* createOutput(int deviceId) HALVEX_EXCLUDES(m_speakersLock);
  // A new file microphone playing a file, with one use; never null.
  AudioInput* createFileInput(const char* uri, int loopCount);
  // Drop one use; the last stops the device and removes it. Null is ignored.
  void destroyInput(AudioInput* input);
  void destroyOutput(AudioOutput* output) HALVEX_EXCLUDES(m_speakersLock);
  bool subscribe(AudioInput* input, IAudioCapturedNotification* target);
  void unsubscribe(AudioInput* input, IAudioCapturedNotification* target);
  // The microphones whose closing the policy delays.
  DelayedMicrophoneCloses& delayedCloses() { return m_delayedCloses; }

  AudioInput* microphone(int16_t deviceId, int16_t instanceId) const;
  // Any thread.
  AudioOutput* speaker(int16_t deviceId, int16_t instanceId) HALVEX_EXCLUDES(m_speakersLock);
  // Replaces the list's content with a reference on every speaker; the
  // caller keeps the list, so a periodic walk reuses its room.
  void speakersInKeyOrder(std::vector<ReferenceHandle<AudioOutput>>& speakers) HALVEX_EXCLUDES(m_speakersLock);

  CachedAudioFiles& cachedAudio() { return m_cachedAudio; }
  static std::string fileNameOfAudioUri(const char* uri);

  // Application threads: the samples copied and posted to the application
  // microphone; the next mix of the application speaker, made on the caller's.
  int writeBuffer(int16_t deviceId, int16_t instanceId, const int16_t* samples, size_t count);
  int readBuffer(int16_t deviceId, int16_t instanceId, int16_t* buffer, size_t count) HALVEX_EXCLUDES(m_speakersLock);

  // The stop's: every speaker, then every microphone, stopped.
  void shutdown();
  void warnIfActive() HALVEX_EXCLUDES(m_speakersLock);

 private:
  // The application's instance of a chosen device: its id, or 0 when the
  // callback refused.
  static int32_t createApplicationInstance(const ChosenAudioDevice_t& chosen, int requestedId);
  void configureDevice(AudioEntity& device, const ChosenAudioDevice_t& chosen, int requestedId, bool denoise);
  void setUpInputProcessing(AudioInput& input);
  void setUpOutputProcessing(AudioOutput& output);
  // A reference on the application speaker of that key, or nothing.
  ReferenceHandle<AudioOutput> findApplicationSpeaker(int16_t deviceId, int16_t instanceId)
      HALVEX_EXCLUDES(m_speakersLock);

  [[maybe_unused]] IEngineQueue& m_queue;  // the devices post nothing of their own today
  const IClock* m_clock;
  const ConfigurationObjects::EnginePolicy& m_policy;
  EngineDeviceRegistry& m_registry;
  IAudioEngine& m_audioEngine;
  IFileAudioServices& m_fileServices;
  void* const m_logId;
  DelayedMicrophoneCloses m_delayedCloses;

  // Keyed by AudioEntity::getDeviceKey; each holds the reference and counts
  // its users.
  std::map<uint64_t, ReferenceHandle<AudioInput>> m_microphones;
  ApplicationMicrophoneWrites m_microphoneWrites{m_audioEngine};  // the host's writes to the application ones
  Mutex m_speakersLock;
  std::map<uint64_t, ReferenceHandle<AudioOutput>> m_speakers HALVEX_GUARDED_BY(m_speakersLock);
  uint64_t m_fileMicrophoneCount = 0;
  CachedAudioFiles m_cachedAudio;
};
