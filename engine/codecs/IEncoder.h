// The base of every voice encoder. It takes interleaved 16-bit PCM in the
// pipeline format, caches it, and yields one RTP payload per framing period,
// converting to the codec's own format with the entity's resampler on the
// way. Wrappers supply their library state and the encoding of one packet;
// the skeleton here does the rest.
//
// Used on "engineMainQ" only, by one user at a time: feed once per block, then
// extract until it yields 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/codecs/CodecEntity.h"
#include "engine/audio/Vad.h"
#include "shared/memory/SmartBuffer.h"

class IEncoder : public CodecEntity {
 public:
  // The cache's first allocation, in samples.
  static constexpr size_t kInitialCacheSamples = 4001;
  // Samples left from earlier feeds that a feed keeps, in packets: more than
  // this is audio nobody extracted, and the oldest of it goes.
  static constexpr size_t kRetainedPackets = 4;

  IEncoder();
  ~IEncoder() override;

  // start and stop as CodecEntity tells; the resampler converts from the
  // pipeline format, and the cache stays at stop.
  // Empties the cache.
  void reset() override;

  // Appends count samples (the voice result is not used by the built-in
  // codecs). An encoder that can never yield a packet caches nothing.
  virtual void feed(const int16_t* samples, size_t count, AudioUtils::Vad::VadResult_t voice);

  // Writes at most one packet of at most capacity bytes to out and returns
  // its length; sampleCount receives the samples it covers (as the codec
  // counts them). 0 with a count of 0 when no packet is due.
  virtual size_t extract(uint8_t* out, size_t capacity, size_t* sampleCount);

  // Setting the framing makes ms-per-buffer follow it (0 gives the default).
  virtual void setFramingMs(uint16_t ms);
  virtual uint16_t getFramingMs() const { return m_framingMs; }
  virtual void setBlockCount(uint16_t count) { m_blockCount = count; }
  virtual uint16_t getBlockCount() const { return m_blockCount; }
  virtual void setRtpTsMultiplier(uint16_t multiplier) { m_rtpTsMultiplier = multiplier; }
  virtual uint16_t getRtpTsMultiplier() const { return m_rtpTsMultiplier; }

  // Drops the oldest min(count, cached) samples.
  void shiftCache(size_t count);
  size_t getCachedSampleCount() const { return m_cache.count; }
  // Pipeline samples still to be fed before the next packet can be made; 0
  // when one can be made now or never.
  size_t samplesUntilNextPacket() const;

  // The transmit smoothing interval: the framing.
  virtual double getSmoothingTxMs() const { return m_framingMs; }

  // After start: why this encoder can make nothing at its pipeline format,
  // or "" when it can.
  virtual std::string pipelineRefusal() const { return std::string(); }

 protected:
  // From the pipeline format to the codec's.
  void createFormatResampler() override;

  // Pipeline samples of one packet: channels x (rate / 100) x (framing / 10),
  // integer divisions. 0 means no packet can ever be made.
  virtual size_t samplesNeededPerPacket() const;
  // What the resampler should yield for one packet:
  // (implementation rate / 100) x (framing / 10) x implementation channels.
  size_t expectedConvertedSamples() const;

  // Encodes one packet from the first `needed` cached samples (at least that
  // many are cached) into out, at most capacity bytes; sets sampleCount and
  // shifts the cache as the codec's rules say.
  virtual size_t encodePacket(size_t needed, uint8_t* out, size_t capacity, size_t* sampleCount) = 0;

  // The packet's source samples in the codec's format: the cached samples
  // converted into the resample buffer, or the cache itself without a
  // resampler. count receives how many.
  const int16_t* sourceSamples(size_t needed, size_t* count);

  // The line for a packet larger than the caller's buffer, logged once per
  // encoder so that a misconfigured framing cannot flood the log.
  void reportPacketTooLarge(size_t bytes, size_t capacity);

  SmartBuffer<int16_t> m_cache;

 private:
  uint16_t m_framingMs = 0;
  uint16_t m_blockCount = 0;
  uint16_t m_rtpTsMultiplier = 0;
  bool m_reportedTooLarge = false;
};
