// Converts 16-bit PCM between sampling rates and between one and two
// channels. A resampler serves one stream: the converter keeps its state
// between calls, so consecutive blocks convert without seams.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/memory/SmartBuffer.h"

struct SRC_STATE_tag;

namespace AudioUtils {

// Called on one thread at a time: the thread of the stream it serves
// ("engineMainQ" for codecs and microphones; for a speaker, whichever thread
// mixes, under the speaker's mix lock).
class Resampler {
 public:
  static constexpr const char* kLogTag = "Resampler";

  // Channel counts other than 1 and 2, a rate not above 0, or a converter
  // that cannot be made leave a resampler that converts nothing (one error
  // line says why).
  Resampler(int inRate, int inChannels, int outRate, int outChannels);
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;
  ~Resampler();

  // Converts inCount interleaved samples and writes at most outCapacity
  // samples to out, which may be the input buffer itself. Returns the samples
  // written; 0 on any failure, for a block too short to yield a frame yet,
  // and when input and output formats are the same. Never allocates once its
  // scratch buffers have grown to the stream's block size.
  size_t process(const int16_t* in, size_t inCount, int16_t* out, size_t outCapacity);
  // Forgets the stream so far: the next block converts as the first block of
  // a new resampler would, and nothing of what came before comes out.
  void restart();

  bool isUsable() const { return m_usable; }
  int getInRate() const { return m_inRate; }
  int getInChannels() const { return m_inChannels; }
  int getOutRate() const { return m_outRate; }
  int getOutChannels() const { return m_outChannels; }

 private:
  bool _internal_createConverter();
  size_t _internal_convertRate(const int16_t* in, size_t inCount, int16_t* out, size_t outCapacity);
  size_t _internal_convertChannels(const int16_t* in, size_t inCount, int16_t* out, size_t outCapacity) const;

  const int m_inRate;
  const int m_inChannels;
  const int m_outRate;
  const int m_outChannels;
  const double m_ratio;
  SRC_STATE_tag* m_converter = nullptr;
  bool m_usable = false;
  SmartBuffer<float> m_floatIn;
  SmartBuffer<float> m_floatOut;
};

}  // namespace AudioUtils
