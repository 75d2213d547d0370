// A microphone on our platform audio layer (PlatformAudio.h): a queue of
// three buffers that the device fills in turn. The queue's callback converts
// each block to the pipeline format when the device's differs and hands a
// copy to the capture pipeline.
//
// start and stop run on "engineMainQ"; the callback on the queue's thread
// "paIn".
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/audio/AudioInput.h"
#include "platform/linux/PlatformAudio.h"

class PlatformMicrophone : public AudioInput {
 public:
  static constexpr const char* kLogTag = "PlatformMicrophone";
  static constexpr size_t kQueueBuffers = 3;

  PlatformMicrophone() = default;
  // Stops the device first.
  ~PlatformMicrophone() override;

  // True at once when running; a failure releases what it made.
  bool start() override;
  bool stop() override;

  bool isRunning() const { return m_running.load(); }

 private:
  static void callbackHelper(void* user, PaQueue* queue, PaBuffer_t* buffer, uint64_t timestampNs,
                             uint32_t frameCount);
  void callback(PaQueue* queue, PaBuffer_t* buffer);
  bool enqueueBuffers();
  void selectHardware();
  void releaseQueue();

  std::atomic<bool> m_running{false};  // read by the callback
  PaQueue* m_queue = nullptr;          // owned while running
  std::array<PaBuffer_t*, kQueueBuffers> m_buffers{};
};
