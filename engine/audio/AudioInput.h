// The base of every capture device. The device hands its captured blocks to
// the engine queue, where the capture pipeline detects voice, evens out the
// level and encodes once per codec setting for its capture targets.
//
// Configured, started and stopped on "engineMainQ"; capture threads only
// submit tasks through submitTask.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/audio/AudioEntity.h"
#include "engine/audio/IAudioEngine.h"
#include "engine/audio/Vad.h"
#include "shared/memory/ReferenceCountedObject.h"
#include "shared/memory/ReferenceHandle.h"
#include "shared/runtime/TaskExecutor.h"

namespace AudioUtils {
class IAcousticEchoCanceller;
}  // namespace AudioUtils

class IAudioCapturedNotification;
class IEncoder;
class ReferencedBuffer;

class AudioInput : public AudioEntity, public ReferenceCountedObject {
 public:
  static constexpr const char* kLogTag = "AudioInput";
  // Every encoder writes one frame at a time into this.
  static constexpr size_t kEncodeBufferSize = 4096;

  // One channel, direction input.
  AudioInput();
  ~AudioInput() override;
  // Deletes through the whole object: the count lives in the second base.
  void deleteThis() override { delete this; }

  virtual void setEngine(IAudioEngine* engine) { m_engine = engine; }
  IAudioEngine* getEngine() const { return m_engine; }
  // The input holds its own reference on the detector; null removes it.
  // Holds a reference on the canceller and tells it this input; null
  // detaches. Nothing attaches one in this build.
  virtual void setAec(AudioUtils::IAcousticEchoCanceller* aec);
  virtual AudioUtils::IAcousticEchoCanceller* getAec() const { return m_aec.get(); }
  virtual void setVad(AudioUtils::Vad* vad) { m_vad = ReferenceHandle<AudioUtils::Vad>(vad); }
  virtual AudioUtils::Vad* getVad() const { return m_vad.get(); }
  // The engine policy's "audio" section; null before setEngine.
  virtual const ConfigurationObjects::EnginePolicyAudio* getEngineAudioPolicy() const;

  // The steps every input's own start runs first: a resampler from the
  // device format to the pipeline format when they differ, and an attached
  // canceller told the input is active. Always true.
  bool start() override;
  // Tells an attached canceller the input is inactive.
  bool stop() override;

  // Capture targets, on "engineMainQ" only (asserted in debug builds).
  // Registering puts the target in the encoder group of its codec setting,
  // making that group's encoder when it is the first; added is false for a
  // target already registered, failed true when no encoder could be made
  // for its key (nothing is registered then). Each returns the count of
  // registered targets. The last target of a group takes its encoder with it.
  virtual size_t registerNotificationTarget(IAudioCapturedNotification* target, bool* added, bool* failed);
  virtual size_t unregisterNotificationTarget(IAudioCapturedNotification* target, bool* removed);
  virtual void unregisterAllNotificationTargets();
  size_t getTargetCount() const { return m_targetCount; }
  size_t getEncoderCount() const { return m_encoderGroups.size(); }

  // Any thread: hands one captured block, in the pipeline format, to the
  // task "notifyTargets", which works on a pooled copy. The block is dropped
  // when no buffer can be had or the queue refuses the task.
  void notifyTargets(const int16_t* samples, size_t count);

 protected:
  // A target and its answer to the last block offered.
  struct CaptureTarget_t {
    IAudioCapturedNotification* target = nullptr;  // not owned
    bool lastAnswer = true;
  };

  // The targets that share one codec setting, and its encoder.
  struct EncoderGroup_t {
    uint32_t codecKey = 0;
    uint32_t framingMs = 0;  // 0 when the block count is 1 or more
    int32_t blockCount = 0;
    std::unique_ptr<IEncoder> encoder;
    std::vector<CaptureTarget_t> targets;
  };

  // Submits a task to the engine queue that holds a reference on this input
  // for as long as the task exists, so the reference goes with the task on
  // every path: run, refused or dropped. False when refused or when there is
  // no engine. The capture task carries no owner tag and is never cancelled.
  template <typename Task>
  bool submitTask(const char* name, Task task) {
    TaskExecutor* const queue = m_engine != nullptr ? m_engine->getTaskExecutor() : nullptr;
    if (queue == nullptr) {
      return false;
    }
    return queue->submit(name,
                         [self = ReferenceHandle<AudioInput>(this), task = std::move(task)]() mutable { task(); });
  }

  // The task "notifyTargets" on one pooled block: detection, gain control,
  // the offer and encoding, in place.
  void _internal_processBlock(ReferencedBuffer& block);
  // The same steps on a block of the caller's that may be changed in place,
  // for a device that is fed on "engineMainQ" already: no copy and no task,
  // so the block is processed where the task would have run it next.
  void _internal_processSamples(int16_t* samples, size_t count);
  bool isOnEngineQueue() const;
  // Around a change of the targets (not from inside a target's callback): a
  // device that holds blocks back hands them over first, so that blocks
  // written before a change reach the targets of before it, and afterwards
  // learns where the next frame of the new encoders lies.
  virtual void _internal_takeHeldBlocks() {}
  virtual void _internal_onTargetsChanged() {}
  // Pipeline samples until the next frame of any encoder; 0 when a frame is
  // due now, an encoder cannot tell, or there is none.
  size_t pipelineSamplesUntilNextFrame() const;

  IAudioEngine* m_engine = nullptr;                              // not owned
  std::vector<std::unique_ptr<EncoderGroup_t>> m_encoderGroups;  // in creation order
  size_t m_targetCount = 0;
  std::array<uint8_t, kEncodeBufferSize> m_encodeBuffer{};

 private:
  void assertOnEngineQueue() const;
  EncoderGroup_t* findGroupOf(const IAudioCapturedNotification* target, size_t* index);
  EncoderGroup_t* findGroup(uint32_t codecKey, uint32_t framingMs, int32_t blockCount);
  // Null, with the error line, when the engine makes no encoder for the key.
  EncoderGroup_t* addGroup(uint32_t codecKey, uint32_t framingMs, int32_t blockCount, bool allowDtx);
  // Stops and deletes the encoder of a group without targets.
  void deleteGroup(size_t index);
  void removeAllTargets();

  // Offers the block to every target; true when any asked for it.
  bool _internal_offer(const int16_t* samples, size_t count, AudioUtils::Vad::VadResult_t voice);
  // Feeds every encoder once and hands each frame to all of its group.
  void _internal_encode(const int16_t* samples, size_t count, AudioUtils::Vad::VadResult_t voice);
  // Removals made from inside a target's callback leave a cleared entry
  // while the task walks the lists; this drops them once it is done.
  void _internal_dropRemovedTargets();

  // The two calls around a change of the targets, skipped from inside a
  // target's callback.
  struct TargetsChange_t;

  bool m_dispatching = false;  // the task is calling targets
  bool m_removedWhileDispatching = false;
  ReferenceHandle<AudioUtils::Vad> m_vad;
  ReferenceHandle<AudioUtils::IAcousticEchoCanceller> m_aec;
};
