// The base of every playback device. It plays the mix of its sources: the
// device's thread asks for a mix and makes it itself, under the mix lock,
// so a speaker's read costs no hand-off to the engine queue.
//
// Configured, started and stopped on "engineMainQ"; the sources change there
// too. Device threads mix (pollIntoV2) and keep the queued counts; the mix
// lock keeps a mix and a change of the sources, the converter or the save
// file from interleaving, so a source taken off is never polled again once
// unregisterSource returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "engine/audio/AudioEntity.h"
#include "engine/audio/IAudioEngine.h"
#include "shared/memory/ReferenceCountedObject.h"
#include "shared/memory/ReferenceHandle.h"
#include "shared/memory/SmartBuffer.h"
#include "shared/runtime/Clock.h"
#include "shared/runtime/TaskExecutor.h"
#include "shared/runtime/ThreadAnnotations.h"

namespace AudioUtils {
class IAcousticEchoCanceller;
}  // namespace AudioUtils

class IAudioSource;

class AudioOutput : public AudioEntity, public ReferenceCountedObject {
 public:
  static constexpr const char* kLogTag = "AudioOutput";

  // Two channels, direction output.
  AudioOutput();
  ~AudioOutput() override;
  // Deletes through the whole object: the count lives in the second base.
  void deleteThis() override { delete this; }

  virtual void setEngine(IAudioEngine* engine) { m_engine = engine; }
  virtual IAudioEngine* getEngine() const { return m_engine; }
  // Holds a reference on the canceller and tells it this output; null
  // detaches. Nothing attaches one in this build.
  virtual void setAec(AudioUtils::IAcousticEchoCanceller* aec);
  virtual AudioUtils::IAcousticEchoCanceller* getAec() const { return m_aec.get(); }
  // The save settings the next start uses.
  virtual void setSavePath(const char* directory) { m_savePath = directory != nullptr ? directory : ""; }
  virtual void setSave(bool save) { m_save = save; }
  virtual bool getSave() const { return m_save; }
  // Stored only; the mix does not read it.
  virtual void setPairedInputDeviceTransmitting(bool transmitting) { m_pairedInputTransmitting = transmitting; }

  virtual bool startDevice() = 0;
  virtual void stopDevice() = 0;
  virtual bool restartDevice() = 0;

  // The common part of every device's startDevice: the start time, the save
  // file when saving is on, queued counts back to 0. Always true.
  bool start() override HALVEX_EXCLUDES(m_mixLock);
  // What the engine calls when it destroys the output: cancels the
  // output's pending tasks, closes the save file and stops the device.
  bool stop() override HALVEX_EXCLUDES(m_mixLock);
  // Outputs have no mute or volume of their own: each only logs.
  void mute() override;
  void unmute() override;
  virtual void setVolumePercentage(int leftPercent, int rightPercent);

  // Sources, on "engineMainQ" only (asserted in debug builds). The device
  // starts with the first source (and again with later ones while it is not
  // running, so a failed start is retried); a duplicate is ignored. A mix in
  // progress on a device thread ends before a source goes.
  virtual void registerSource(IAudioSource* source) HALVEX_EXCLUDES(m_mixLock);
  virtual void unregisterSource(IAudioSource* source) HALVEX_EXCLUDES(m_mixLock);
  virtual void unregisterAllSources() HALVEX_EXCLUDES(m_mixLock);
  size_t getSourceCount() const HALVEX_EXCLUDES(m_mixLock);
  // On the engine queue: stops a device left without sources for more than
  // kInactivityStopMs.
  virtual void performHousekeeping() HALVEX_EXCLUDES(m_mixLock);

  // Device threads (and the engine queue while a device primes its
  // buffers): the mix of count samples into buffer, made on the calling
  // thread, which ends with onAudioPolled before it returns; what it handed
  // to onAudioPolled.
  virtual size_t pollIntoV2(int16_t* buffer, size_t count, void* context1, void* context2) HALVEX_EXCLUDES(m_mixLock);
  // Every device overrides it; the base only logs. Called under the mix lock.
  virtual void onAudioPolled(size_t count, void* context1, void* context2);
  // Queued-sample accounting, kept by the device threads themselves.
  void onBufferSubmitted(int32_t count) HALVEX_EXCLUDES(m_queuedLock);
  void onBufferReturned(int32_t count) HALVEX_EXCLUDES(m_queuedLock);
  void setQueuedSampleCount(int32_t count) HALVEX_EXCLUDES(m_queuedLock);

  // The clock of the start and removal times; the system clock unless a
  // test gives another (before use, on the engine queue).
  void setClock(const IClock& clock) { m_clock = &clock; }
  static constexpr uint64_t kInactivityStopMs = 5000;

  virtual int32_t getQueuedSampleCount() const { return m_queuedSampleCount.load(); }
  virtual int32_t getQueuedMs() const { return m_queuedMs.load(); }
  // The engine policy's "audio" section; null before setEngine.
  virtual const ConfigurationObjects::EnginePolicyAudio* getEngineAudioPolicy() const;

 protected:
  // The owner tag of this output's tasks.
  uint64_t ownerTag() const { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)); }

  // Submits a task tagged with this output that holds a reference on it for
  // as long as the task exists: run, refused, cancelled or dropped, the
  // reference goes with the task. False when refused or when there is no
  // engine.
  template <typename Task>
  bool submitTask(const char* name, Task task) {
    TaskExecutor* const queue = m_engine != nullptr ? m_engine->getTaskExecutor() : nullptr;
    if (queue == nullptr) {
      return false;
    }
    return queue->submit(
        name, [self = ReferenceHandle<AudioOutput>(this), task = std::move(task)]() mutable { task(); }, 0, ownerTag());
  }

  // Removes every task of this output still waiting in the queue; their
  // references are released with them.
  void cancelPendingTasks();
  // stop after its warning, and the inactivity stop.
  void _internal_stopDevice() HALVEX_EXCLUDES(m_mixLock);
  // A device whose start failed after AudioOutput::start closes the file.
  void closeSaveFile() HALVEX_EXCLUDES(m_mixLock);

  IAudioEngine* m_engine = nullptr;  // not owned
  bool m_save = false;
  std::string m_savePath;
  bool m_pairedInputTransmitting = false;
  uint64_t m_startMs = 0;
  uint64_t m_lastSourceRemovedMs = 0;  // 0 when no removal is pending
  // Written under m_queuedLock by whichever thread accounts, read anywhere.
  std::atomic<int32_t> m_queuedSampleCount{0};
  std::atomic<int32_t> m_queuedMs{0};

 private:
  void assertOnEngineQueue() const;
  void openSaveFile() HALVEX_REQUIRES(m_mixLock);
  void closeSaveFileLocked() HALVEX_REQUIRES(m_mixLock);
  // The mix of pollIntoV2: every source with its gain, volume and mute, mixed with
  // saturation, saved, levelled; returns what it handed to onAudioPolled.
  // Allocates nothing once the scratch has its working size.
  size_t direct_pollIntoV2(int16_t* buffer, size_t count, void* context1, void* context2) HALVEX_REQUIRES(m_mixLock);
  // Polls every source into buffer; the largest count any returned.
  size_t _internal_mixSources(int16_t* buffer, size_t count) HALVEX_REQUIRES(m_mixLock);
  size_t _internal_pollThroughScratch(IAudioSource& source, size_t count, bool muted, int leftPercent,
                                      int rightPercent, int gainPercent) HALVEX_REQUIRES(m_mixLock);
  // The accounting's common end: the count and its milliseconds.
  void _internal_setQueued(int64_t count) HALVEX_REQUIRES(m_queuedLock);
  void _internal_addQueued(int64_t delta) HALVEX_EXCLUDES(m_queuedLock);

  // The mix's state: what a device thread's mix reads and the engine queue
  // changes.
  mutable Mutex m_mixLock;
  std::vector<IAudioSource*> m_sources HALVEX_GUARDED_BY(m_mixLock);  // registration order; not owned
  std::FILE* m_saveFile HALVEX_GUARDED_BY(m_mixLock) = nullptr;       // owned; open while saving
  SmartBuffer<int16_t> m_mixScratch HALVEX_GUARDED_BY(m_mixLock);
  Mutex m_queuedLock;  // one accounting step at a time

  const IClock* m_clock = &SystemClock::instance();
  bool m_deviceStarted = false;  // startDevice succeeded and no stop since
  ReferenceHandle<AudioUtils::IAcousticEchoCanceller> m_aec;
};
