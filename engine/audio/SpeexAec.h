// An echo canceller over SpeexDSP: an echo state of 160-sample frames with a
// 1600-sample filter and a preprocessor bound to it. Far-end (speaker)
// samples wait until a near-end (microphone) block arrives; whole frames of
// the near end are cancelled in order against the far end that waited, and
// a near-end remainder waits for the next block. Mono only.
//
// Threads: the input and output it would be attached to call it on
// "engineMainQ"; lock and unlock are for a caller that shares it across
// threads. Nothing in the engine constructs one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/audio/IAcousticEchoCanceller.h"

struct SpeexEchoState_;
struct SpeexPreprocessState_;

namespace AudioUtils {

class SpeexAec : public IAcousticEchoCanceller {
 public:
  static constexpr size_t kFrameSamples = 160;
  static constexpr int kFilterSamples = 1600;

  SpeexAec() = default;
  ~SpeexAec() override;
  SpeexAec(const SpeexAec&) = delete;
  SpeexAec& operator=(const SpeexAec&) = delete;

  // False (and nothing made) for another channel count than 1 or a rate
  // below 1.
  bool initialize(int rate, int channels, bool comfortNoise, AggressiveMode_t mode) override;
  // At most a second of far end waits; the oldest goes first.
  void bufferFarEnd(const int16_t* samples, size_t count) override;
  // The near end's whole frames, cancelled, become getSamples; a far end
  // given here is buffered first. False before initialize.
  bool process(const int16_t* nearEnd, const int16_t* farEnd, size_t count) override;
  const int16_t* getSamples() override { return m_output.data(); }
  size_t getSampleCount() override { return m_output.size(); }
  void lock() override { m_lock.lock(); }
  void unlock() override { m_lock.unlock(); }
  void setInputActive(bool active) override;
  bool getInputActive() override { return m_inputActive; }
  void setInputDevice(AudioInput* input) override { m_input = input; }
  AudioInput* getInputDevice() override { return m_input; }
  void setOutputDevice(AudioOutput* output) override { m_outputDevice = output; }
  AudioOutput* getOutputDevice() override { return m_outputDevice; }
  // Releases the SpeexDSP states; initialize makes them again.
  void cleanup() override;
  // Forgets the echo learnt and every waiting sample.
  void reinit() override;

 private:
  void cancelFrame(const int16_t* nearFrame);

  std::mutex m_lock;
  SpeexEchoState_* m_echo = nullptr;
  SpeexPreprocessState_* m_preprocess = nullptr;
  size_t m_maxFarSamples = 0;
  std::vector<int16_t> m_far;      // waiting far end, oldest first
  std::vector<int16_t> m_near;     // a near-end remainder under one frame
  std::vector<int16_t> m_output;   // the last block's cancelled frames
  std::vector<int16_t> m_farFrame;
  bool m_inputActive = false;
  AudioInput* m_input = nullptr;           // not owned
  AudioOutput* m_outputDevice = nullptr;  // not owned
};

}  // namespace AudioUtils
