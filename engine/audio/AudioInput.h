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
#include "shared/memory/ReferenceCountedObject.h"
#include "shared/memory/ReferenceHandle.h"
#include "shared/runtime/TaskExecutor.h"

namespace AudioUtils {
class IAcousticEchoCanceller;
class Vad;
}  // namespace AudioUtils

class IAudioCapturedNotification;
class IEncoder;

class AudioInput : public AudioEntity, public ReferenceCountedObject {
 public:
  static constexpr const char* kLogTag = "AudioInput";
  // Every encoder writes one frame at a time into this.
  static constexpr size_t kEncodeBufferSize = 4096;

  // One channel, direction input.
  AudioInput();
  ~AudioInput() override;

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

  IAudioEngine* m_engine = nullptr;                              // not owned
  std::vector<std::unique_ptr<EncoderGroup_t>> m_encoderGroups;  // in creation order
  size_t m_targetCount = 0;
  std::array<uint8_t, kEncodeBufferSize> m_encodeBuffer{};

 private:
  ReferenceHandle<AudioUtils::Vad> m_vad;
  ReferenceHandle<AudioUtils::IAcousticEchoCanceller> m_aec;
};
