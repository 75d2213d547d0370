// Automatic gain control: levels speech toward a target below full scale,
// one instance of the library's legacy gain control per channel on 10 ms
// frames. Output lags input by less than one frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/memory/SmartBuffer.h"

namespace AudioUtils {

// Called on "engineMainQ" only (capture and mix tasks).
class Agc {
 public:
  static constexpr const char* kLogTag = "Agc";

  // The library's modes; the engine uses adaptive digital, in which the
  // library replaces the level range with 0..255.
  enum AgcMode_t : int16_t { amUnchanged = 0, amAdaptiveAnalog = 1, amAdaptiveDigital = 2, amFixedDigital = 3 };

  Agc() = default;
  Agc(const Agc&) = delete;
  Agc& operator=(const Agc&) = delete;
  virtual ~Agc();

  // False, with one error line saying why, for a rate other than 8000,
  // 16000, 32000 and 48000 Hz, a channel count other than 1 and 2, or
  // settings the library refuses (a target outside 0..31 dB among them).
  bool initialize(int rate, int channels, AgcMode_t mode, int minLevel, int maxLevel, int compressionGainDb,
                  bool limiter, int targetLevelDb);
  // Interleaved samples of all channels; a trailing half pair is dropped.
  void feed(const int16_t* samples, size_t count);
  // Copies at most max processed samples to out and returns how many.
  size_t extract(int16_t* out, size_t max);

  size_t getFrameSamples() const { return m_frameSamples; }
  // Samples waiting for a whole frame, per channel (for tests and reports).
  size_t getCachedSamples() const { return m_cache[0].count; }

 private:
  bool _internal_createInstance(int index, int rate, AgcMode_t mode, int minLevel, int maxLevel,
                                int compressionGainDb, bool limiter, int targetLevelDb);
  void _internal_release();
  void _internal_cache(const int16_t* samples, size_t count);
  bool _internal_processFrame(size_t offset);
  void _internal_dropFrames(size_t frames);

  void* m_instance[2] = {nullptr, nullptr};
  SmartBuffer<short> m_cache[2];
  int m_channels = 0;
  size_t m_frameSamples = 160;
  SmartBuffer<short> m_output;
  // Splitting channels and joining the processed frames.
  SmartBuffer<short> m_scratch;
};

}  // namespace AudioUtils
