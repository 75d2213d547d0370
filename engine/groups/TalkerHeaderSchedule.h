// Which voice packets of a transmission carry the talker header, and how far
// each frame moves the RTP timestamp. Reset at each begin and gate closing.
// Called on "engineMainQ" only.
#pragma once

#include <cstdint>

class TalkerHeaderSchedule {
 public:
  static constexpr uint8_t kContentSubchannelTag = 0x04;

  // contentBits: what the transmission's header carries; headerSize 0 (no
  // header extensions) means no packet carries one.
  void reset(uint8_t contentBits, uint32_t headerSize, int initialBurst, int sendInterval);

  // Decides for the next packet; advances the counters.
  bool nextPacketCarriesHeader();

  int initialBurstRemaining() const { return m_initialBurst; }

  // RTP ticks for a frame of sampleCount samples as the encoder reported them:
  // whole milliseconds of 8 kHz mono times the multiplier (ticks per ms).
  // 8 kHz codecs report 8 kHz samples; others report samples at the
  // pipeline's rate and channel count.
  static uint32_t timestampAdvance(uint16_t multiplier, uint32_t sampleCount, uint32_t pipelineRate,
                                   uint32_t pipelineChannels);

 private:
  bool m_enabled = false;
  bool m_everyPacket = false;
  int m_initialBurst = 0;
  int m_sendInterval = 0;
  int m_repetition = 0;  // packets until the header is due again
};
