// The base of every playback device. It plays the mix of its sources: the
// device's thread asks for a mix, the mix runs as a task on the engine queue,
// and the result goes back to the device.
//
// Configured, started and stopped on "engineMainQ"; device threads only
// submit tasks through submitTask and read the queued counts.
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
  bool start() override;
  // What the engine calls when it destroys the output: cancels the
  // output's pending tasks, closes the save file and stops the device.
  bool stop() override;
  // Outputs have no mute or volume of their own: each only logs.
  void mute() override;
  void unmute() override;
  virtual void setVolumePercentage(int leftPercent, int rightPercent);

  // Sources, on "engineMainQ" only (asserted in debug builds). The device
  // starts with the first source (and again with later ones while it is not
  // running, so a failed start is retried); a duplicate is ignored.
  virtual void registerSource(IAudioSource* source);
  virtual void unregisterSource(IAudioSource* source);
  virtual void unregisterAllSources();
  size_t getSourceCount() const { return m_sources.size(); }
  // On the engine queue: stops a device left without sources for more than
  // kInactivityStopMs.
  virtual void performHousekeeping();

  // Device threads. Asks for a mix of count samples into buffer, done by the
  // task "pollIntoV2", which ends with onAudioPolled; buffer and contexts
  // belong to the device and must stay valid until then. A refused request
  // is answered with count zeros on the calling thread.
  virtual void pollIntoV2(int16_t* buffer, size_t count, void* context1, void* context2);
  // The mix, on the engine queue: every source with its gain, volume and
  // mute, mixed with saturation, saved, levelled; returns what it handed to
  // onAudioPolled. Allocates nothing once the scratch has its working size.
  virtual size_t direct_pollIntoV2(int16_t* buffer, size_t count, void* context1, void* context2);
  // Every device overrides it; the base only logs.
  virtual void onAudioPolled(size_t count, void* context1, void* context2);
  // Queued-sample accounting, posted from device threads.
  void onBufferSubmitted(int32_t count);
  void onBufferReturned(int32_t count);
  void setQueuedSampleCount(int32_t count);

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

  // The task "pollIntoV2" of pollIntoV2; false, after its error line, when
  // the queue refused it.
  bool submitPollIntoV2(int16_t* buffer, size_t count, void* context1, void* context2);

  // Removes every task of this output still waiting in the queue; their
  // references are released with them.
  void cancelPendingTasks();
  // stop after its warning, and the inactivity stop.
  void _internal_stopDevice();
  // A device whose start failed after AudioOutput::start closes the file.
  void closeSaveFile();

  IAudioEngine* m_engine = nullptr;      // not owned
  std::vector<IAudioSource*> m_sources;  // registration order; not owned
  bool m_save = false;
  std::string m_savePath;
  std::FILE* m_saveFile = nullptr;  // owned; open while saving
  bool m_pairedInputTransmitting = false;
  uint64_t m_startMs = 0;
  uint64_t m_lastSourceRemovedMs = 0;  // 0 when no removal is pending
  SmartBuffer<int16_t> m_mixScratch;
  // Written by the accounting tasks, read from device threads.
  std::atomic<int32_t> m_queuedSampleCount{0};
  std::atomic<int32_t> m_queuedMs{0};

 private:
  void assertOnEngineQueue() const;
  void openSaveFile();
  // Polls every source into buffer; the largest count any returned.
  size_t _internal_mixSources(int16_t* buffer, size_t count);
  size_t _internal_pollThroughScratch(IAudioSource& source, size_t count, bool muted, int leftPercent,
                                      int rightPercent, int gainPercent);
  // The accounting tasks' common end: the count and its milliseconds.
  void _internal_setQueued(int64_t count);

  const IClock* m_clock = &SystemClock::instance();
  bool m_deviceStarted = false;  // startDevice succeeded and no stop since
  ReferenceHandle<AudioUtils::IAcousticEchoCanceller> m_aec;
};
