// Audio devices the host application provides: it writes microphone samples
// into the engine and reads the speaker's mix out, and hears of each
// instance's creation, start, stop and end through its control callback.
// Host devices may run at 8000 or 16000 Hz with 1 or 2 channels; both devices
// convert between the host's format and the pipeline's.
#pragma once

#include <atomic>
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
// reader at a time, which makes the mix itself (no hand-off to the engine
// queue) in buffers of the speaker's own.
class ApplicationSpeaker : public AudioOutput {
 public:
  static constexpr const char* kLogTag = "ApplicationSpeaker";

  ApplicationSpeaker() = default;
  ~ApplicationSpeaker() override;

  void setDeviceCtlFunc(HalvexAudioDeviceCtlFn function);
  // False without a callback; sets running even when the host refuses (a
  // reader is then still served) and is true exactly when the host answers 0.
  bool startDevice() override;
  // A read in progress finishes its mix and answers 0.
  void stopDevice() override;
  bool restartDevice() override { return false; }

  // Fills buffer with at most count samples of the mix in the device's
  // format and returns how many: 0 at once when not running, 0 when the
  // speaker stops meanwhile.
  size_t readInto(int16_t* buffer, size_t count) HALVEX_EXCLUDES(m_readMutex);
  bool isRunning() const { return m_running.load(); }

  // Always with m_readMutex held, inside the mix (the base's virtual cannot
  // say so): converts the mix for the reader.
  void onAudioPolled(size_t count, void* context1, void* context2) override HALVEX_NO_THREAD_SAFETY_ANALYSIS;

 private:
  bool convertsFormat() const {
    return getSamplingRate() != getPipelineSamplingRate() || getChannels() != getPipelineChannels();
  }
  // Pipeline samples that come to count samples of the device's format.
  size_t pipelineCountFor(size_t count) const;

  HalvexAudioDeviceCtlFn m_control = nullptr;
  std::atomic<bool> m_running{false};

  // One reader at a time: the mix and its conversion are made in these.
  Mutex m_readMutex;
  size_t m_delivered HALVEX_GUARDED_BY(m_readMutex) = 0;       // in the device's format
  size_t m_requestedCount HALVEX_GUARDED_BY(m_readMutex) = 0;  // in the device's format
  SmartBuffer<int16_t> m_mix HALVEX_GUARDED_BY(m_readMutex);        // the pipeline's format
  SmartBuffer<int16_t> m_converted HALVEX_GUARDED_BY(m_readMutex);  // the device's, when they differ
};
