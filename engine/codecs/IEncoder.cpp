/*
 * Buffers pipeline PCM and hands the codec one packet's worth at a time. feed trims stale audio
 * and appends, extract checks that a packet is due and calls encodePacket, and that override
 * fetches its input through sourceSamples and shifts the cache itself. Framing and the pipeline
 * format together set the packet size on which these steps depend.
 */
#include "engine/codecs/IEncoder.h"

#include <cstring>

#include "shared/log/Logger.h"

IEncoder::IEncoder() : CodecEntity("encoder") { m_cache.reserve(kInitialCacheSamples); }

IEncoder::~IEncoder() = default;

void IEncoder::createFormatResampler() {
  createResampler(getPipelineSamplingRate(), getPipelineChannels(), getImplementationSamplingRate(),
                  getImplementationChannels());
}

void IEncoder::reset() { m_cache.count = 0; }

void IEncoder::feed(const int16_t* samples, size_t count, AudioUtils::Vad::VadResult_t) {
  if (samples == nullptr || count == 0) {
    return;
  }
  const size_t needed = samplesNeededPerPacket();
  if (needed == 0) {
    return;  // no packet can ever take these samples
  }
  const size_t retained = kRetainedPackets * needed;
  // Trimmed before the append, so the new block is kept whole. With 1920 samples per packet, at
  // most 7680 older ones stay.
  if (m_cache.count > retained) {
    shiftCache(m_cache.count - retained);
  }
  m_cache.append(samples, count);
}

size_t IEncoder::samplesUntilNextPacket() const {
  const size_t needed = samplesNeededPerPacket();
  return needed > m_cache.count ? needed - m_cache.count : 0;
}

size_t IEncoder::extract(uint8_t* out, size_t capacity, size_t* sampleCount) {
  size_t unused = 0;
  // encodePacket can write the count without a null check, and a dropped packet leaves it at 0.
  size_t* const samples = sampleCount != nullptr ? sampleCount : &unused;
  *samples = 0;
  if (!hasLibraryState() || out == nullptr) {
    return 0;
  }
  const size_t needed = samplesNeededPerPacket();
  if (needed == 0 || m_cache.count < needed) {
    return 0;
  }
  return encodePacket(needed, out, capacity, samples);
}

void IEncoder::setFramingMs(uint16_t ms) {
  m_framingMs = ms;
  setMsPerBuffer(ms);
  if (getResampler() != nullptr) {
    // The output buffer is sized for one framing period.
    createResampler(getPipelineSamplingRate(), getPipelineChannels(), getImplementationSamplingRate(),
                    getImplementationChannels());
  }
}

void IEncoder::shiftCache(size_t count) {
  if (count >= m_cache.count) {
    m_cache.count = 0;
    return;
  }
  // The ranges can overlap, which memmove allows and memcpy does not.
  std::memmove(m_cache.data, m_cache.data + count, (m_cache.count - count) * sizeof(int16_t));
  m_cache.count -= count;
}

size_t IEncoder::samplesNeededPerPacket() const {
  const int channels = getPipelineChannels();
  const int rate = getPipelineSamplingRate();
  if (channels <= 0 || rate <= 0) {
    return 0;
  }
  // 48000 Hz stereo at 20 ms needs 2 x 480 x 2 = 1920 samples. Framing counts in whole 10 ms
  // steps, so 25 ms needs the same and under 10 ms gives 0.
  return static_cast<size_t>(channels) * static_cast<size_t>(rate / 100) * (m_framingMs / 10);
}

size_t IEncoder::expectedConvertedSamples() const {
  const int channels = getImplementationChannels();
  const int rate = getImplementationSamplingRate();
  if (channels <= 0 || rate <= 0) {
    return 0;
  }
  return static_cast<size_t>(rate / 100) * (m_framingMs / 10) * static_cast<size_t>(channels);
}

// The pointer leads into the cache or the resample buffer, so use it before shifting the cache or
// converting again.
const int16_t* IEncoder::sourceSamples(size_t needed, size_t* count) {
  if (getResampler() == nullptr) {
    *count = needed;
    return m_cache.data;
  }
  *count = resample(m_cache.data, needed, resampleBuffer(), getResampleBufferSize());
  return resampleBuffer();
}

void IEncoder::reportPacketTooLarge(size_t bytes, size_t capacity) {
  if (m_reportedTooLarge) {
    return;
  }
  // Not cleared by reset, so the line appears once in the encoder's lifetime.
  m_reportedTooLarge = true;
  g_logger->e(logTag(), "{%p} a packet of %zu bytes does not fit the %zu-byte buffer - packets dropped",
              static_cast<void*>(this), bytes, capacity);
}
