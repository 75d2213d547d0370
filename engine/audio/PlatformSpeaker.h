// A speaker on our platform audio layer (PlatformAudio.h): a queue of three
// buffers, each filled by one mix of the output and played in turn. The
// queue's callback makes the next mix itself; the mix's end (onAudioPolled)
// converts it to the device format when that differs and enqueues it.
//
// startDevice and stopDevice run on "engineMainQ" (the start mixes the first
// three buffers there, before the queue runs); the callback and its mix's
// onAudioPolled run on the queue's thread "paOut".
#pragma once

#include <array>
#include <atomic>
#include <cstddef>

#include "engine/audio/AudioOutput.h"
#include "platform/linux/PlatformAudio.h"

class PlatformSpeaker : public AudioOutput {
 public:
  static constexpr const char* kLogTag = "PlatformSpeaker";
  // The entity's buffer count is not consulted.
  static constexpr size_t kQueueBuffers = 3;

  PlatformSpeaker() = default;
  // Stops the device first.
  ~PlatformSpeaker() override;

  // True at once when running. A failure after the queue was made releases
  // the queue, its buffers and the mixes asked for them, and closes the save
  // file that AudioOutput::start opened.
  bool startDevice() override;
  // Nothing when not running. No mix touches a buffer once this returns.
  void stopDevice() override;
  bool restartDevice() override { return false; }
  // context1 is the queue, context2 the buffer the mix is for.
  void onAudioPolled(size_t count, void* context1, void* context2) override;

  bool isRunning() const { return m_running.load(); }

 private:
  static void callbackHelper(void* user, PaQueue* queue, PaBuffer_t* buffer);
  void callback(PaQueue* queue, PaBuffer_t* buffer);
  // False, with the fatal line, when a buffer cannot be had.
  bool primeBuffers();
  void selectHardware();
  void failStart();
  void releaseQueue();

  std::atomic<bool> m_running{false};  // read by the callback
  PaQueue* m_queue = nullptr;          // owned while running
  std::array<PaBuffer_t*, kQueueBuffers> m_buffers{};
  size_t m_mixSamples = 0;  // pipeline samples asked of each mix
};
