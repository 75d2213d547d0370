// Records what one input captures into a 16-bit PCM WAVE file: a capture
// target that keeps the newest audio, at most a minute, in a fixed window of
// the pipeline format and writes it out when it stops.
//
// Threads: "engineMainQ" only (start, stop, the capture task, destruction).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/audio/AudioInput.h"
#include "engine/audio/IAudioCapturedNotification.h"
#include "engine/audio/IFileAudioServices.h"
#include "shared/memory/ReferenceHandle.h"
#include "shared/timeline/AudioRecordingBuffer.h"

class Recording : public IAudioCapturedNotification {
 public:
  static constexpr const char* kLogTag = "Recording";
  static constexpr size_t kMaxMs = 60000;
  // The shared encoder setting a recording asks for, and never uses.
  static constexpr uint32_t kFramingMs = 20;

  // Holds a reference on the input.
  Recording(IFileAudioServices& services, AudioInput* input, std::string fileName, size_t maxMs);
  // Stops.
  ~Recording() override;
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // Sizes the window, then subscribes to the input. False, with its error
  // line, for an empty file name, more than kMaxMs, or a refused
  // subscription.
  bool start();
  // Leaves the input and writes the file; only a started recording writes,
  // and only once.
  void stop();

  AudioInput* getInput() const { return m_input.get(); }
  const std::string& getFileName() const { return m_fileName; }

  bool onAudioCapturePreEncode(const int16_t* samples, size_t count, AudioUtils::Vad::VadResult_t voice) override;
  void onEncodedAudioCaptured(const uint8_t*, size_t, size_t, AudioUtils::Vad::VadResult_t) override {}
  uint32_t onAudioCaptureQueryEncoderKey() override { return m_services.pcmEncoderKey(); }
  uint32_t onAudioCaptureQueryEncoderFramingSize() override { return kFramingMs; }
  int onAudioCaptureQueryEncoderBlockCount() override { return 0; }
  bool onAudioCaptureQueryEncoderAllowDtx() override { return false; }
  void onAudioCaptureProvidedInfo(uint16_t, uint16_t, uint16_t, uint16_t, double) override {}

 private:
  void writeFile();

  IFileAudioServices& m_services;
  ReferenceHandle<AudioInput> m_input;
  const std::string m_fileName;
  const size_t m_maxMs;
  ReferenceHandle<AudioRecordingBuffer> m_buffer;
  bool m_subscribed = false;
};
