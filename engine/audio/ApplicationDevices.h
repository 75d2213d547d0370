// Audio devices the host application provides: it writes microphone samples
// into the engine and reads the speaker's mix out, and hears of each
// instance's creation, start, stop and end through its control callback.
// Host devices may run at 8000 or 16000 Hz with 1 or 2 channels; both devices
// convert between the host's format and the pipeline's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>

#include "engine/audio/AudioInput.h"
#include "engine/audio/CaptureStaging.h"
#include "engine/audio/AudioOutput.h"
#include "halvex/Halvex.h"
#include "shared/memory/SmartBuffer.h"
#include "shared/runtime/ThreadAnnotations.h"

// Configured, started, stopped and fed (readFrom, from the engine's task
// "audioDeviceWriteBuffer") on "engineMainQ"; stage on the host's writing
// thread.
class ApplicationMicrophone : public AudioInput {
 public:
  static constexpr const char* kLogTag = "ApplicationMicrophone";

  ApplicationMicrophone() = default;
  // Stops, then tells the host to stop and, for an instance it made, to
  // destroy it.
  ~ApplicationMicrophone() override;

  void setDeviceCtlFunc(HalvexAudioDeviceCtlFn function);
  // False without a callback; true exactly when the host answers 0.
  bool start() override;
  bool stop() override;
  // The host's samples, in the device's format, to the capture pipeline in
  // the pipeline's (processed at once when called on the engine queue, as
  // the write task does); returns count. Nothing goes on while the formats differ
  // and the device has not started (it has no converter yet).
  size_t readFrom(const int16_t* samples, size_t count);
  // Any thread: holds the host's block back until the blocks held make the
  // next frame of the input's encoders (CaptureStaging).
  CaptureStaging::StageResult_t stage(const int16_t* samples, size_t count) { return m_staging.stage(samples, count); }
  // On "engineMainQ": the held blocks through readFrom, oldest first, then
  // the point of the next frame for the blocks that follow.
  void takeStaged();
  // On "engineMainQ": a block that staging turned away (srUnfit), after the
  // blocks staged before it.
  void readBypassed(const int16_t* samples, size_t count);
  // A block turned away is dropped instead (the queue refused its task).
  void dropBypassed() { m_staging.endBypass(); }

 protected:
  void _internal_takeHeldBlocks() override { takeStaged(); }
  void _internal_onTargetsChanged() override;

 private:
  // Device samples that make the given pipeline samples.
  size_t deviceSamplesFor(size_t pipelineSamples) const;

  HalvexAudioDeviceCtlFn m_control = nullptr;
  CaptureStaging m_staging;
  std::unique_ptr<int16_t[][CaptureStaging::kSlotSamples]> m_taken{
      new int16_t[CaptureStaging::kSlots][CaptureStaging::kSlotSamples]};  // the engine queue's copy
  std::array<size_t, CaptureStaging::kSlots> m_takenLengths{};
  SmartBuffer<int16_t> m_converted;  // the pipeline-format block; grows to the largest
};

// Started and stopped on "engineMainQ"; readInto on the host's thread, one
// reader at a time, blocking until the engine queue has made the mix. The
// reader submits the mix outside the slot lock and the mix wakes the reader
// after leaving it, so neither thread is woken only to wait for the other's
// lock.
class ApplicationSpeaker : public AudioOutput {
 public:
  static constexpr const char* kLogTag = "ApplicationSpeaker";
  static constexpr int kDefaultReadTimeoutMs = 1000;

  ApplicationSpeaker() = default;
  ~ApplicationSpeaker() override;

  void setDeviceCtlFunc(HalvexAudioDeviceCtlFn function);
  // False without a callback; sets running even when the host refuses (a
  // reader is then still served) and is true exactly when the host answers 0.
  bool startDevice() override;
  // Wakes a waiting reader, who gets 0.
  void stopDevice() override;
  bool restartDevice() override { return false; }

  // Fills buffer with at most count samples of the mix in the device's
  // format and returns how many: 0 at once when not running, 0 when the
  // speaker stops meanwhile or no mix comes within the read timeout. The
  // mix is made in a buffer of the speaker's own, so a mix that comes too
  // late never writes into the host's.
  size_t readInto(int16_t* buffer, size_t count);
  void setReadTimeoutMs(int ms) { m_readTimeoutMs = ms; }
  bool isRunning() const { return m_running.load(); }

  // Mixes only for the reader that is waiting, and wakes it.
  size_t direct_pollIntoV2(int16_t* buffer, size_t count, void* context1, void* context2) override;
  // Always with m_slotMutex held (the base's virtual cannot say so).
  void onAudioPolled(size_t count, void* context1, void* context2) override HALVEX_NO_THREAD_SAFETY_ANALYSIS;

 private:
  bool convertsFormat() const {
    return getSamplingRate() != getPipelineSamplingRate() || getChannels() != getPipelineChannels();
  }
  // Pipeline samples that come to count samples of the device's format.
  size_t pipelineCountFor(size_t count) const;
  // A request the queue refused is answered at once, with silence.
  void answerRefusedRequest(uint64_t id, size_t mixCount) HALVEX_EXCLUDES(m_slotMutex);
  // Until the mix of request id came, the speaker stopped or the deadline;
  // then what the mix holds for the reader.
  size_t waitAndTakeMix(uint64_t id, int16_t* buffer, size_t count) HALVEX_EXCLUDES(m_slotMutex);

  HalvexAudioDeviceCtlFn m_control = nullptr;
  std::atomic<bool> m_running{false};
  std::atomic<int> m_readTimeoutMs{kDefaultReadTimeoutMs};

  // The one request in flight: the reader's, the mix task's and the
  // refused-request path's, in turn.
  Mutex m_slotMutex;
  std::condition_variable m_mixed;  // with m_slotMutex: a mix came, or the speaker stopped
  uint64_t m_lastRequest HALVEX_GUARDED_BY(m_slotMutex) = 0;
  uint64_t m_activeRequest HALVEX_GUARDED_BY(m_slotMutex) = 0;  // 0: no reader waits
  uint64_t m_completedRequest HALVEX_GUARDED_BY(m_slotMutex) = 0;
  size_t m_lastMixCount HALVEX_GUARDED_BY(m_slotMutex) = 0;
  size_t m_requestedCount HALVEX_GUARDED_BY(m_slotMutex) = 0;  // in the device's format
  bool m_refused HALVEX_GUARDED_BY(m_slotMutex) = false;      // the refused request is being answered
  SmartBuffer<int16_t> m_mix HALVEX_GUARDED_BY(m_slotMutex);        // the pipeline's format
  SmartBuffer<int16_t> m_converted HALVEX_GUARDED_BY(m_slotMutex);  // the device's, when they differ
};
