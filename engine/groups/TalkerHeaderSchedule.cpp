/*
 * Counts voice packets down to the next one that must carry a talker header, and turns a frame's
 * sample count into RTP ticks; until reset() has loaded the counters, no packet gets a header.
 */
#include "engine/groups/TalkerHeaderSchedule.h"

void TalkerHeaderSchedule::reset(uint8_t contentBits, uint32_t headerSize, int initialBurst, int sendInterval) {
  m_enabled = contentBits != 0 && headerSize != 0;
  m_everyPacket = (contentBits & kContentSubchannelTag) != 0;
  m_initialBurst = initialBurst;
  m_sendInterval = sendInterval;
  m_repetition = 0;
}

bool TalkerHeaderSchedule::nextPacketCarriesHeader() {
  if (!m_enabled) {
    return false;
  }
  bool header = false;
  if (m_everyPacket || m_repetition == 0) {
    header = true;
    if (m_initialBurst > 0) {
      --m_initialBurst;
    }
  } else {
    --m_repetition;
    if (m_initialBurst > 0) {
      --m_initialBurst;
      header = true;
    } else if (m_repetition == 0) {
      header = true;
    }
  }
  if (header) {
    // With an interval of 3 and no burst, packets 1, 4 and 7 carry the header. A burst of 2 covers
    // packets 1 and 2, then 5.
    m_repetition = m_sendInterval;
  }
  return header;
}

uint32_t TalkerHeaderSchedule::timestampAdvance(uint16_t multiplier, uint32_t sampleCount, uint32_t pipelineRate,
                                                uint32_t pipelineChannels) {
  uint32_t k = 0;
  if (multiplier == 8) {
    k = sampleCount;
  } else {
    const uint32_t rateRatio = pipelineRate / 8000;
    if (pipelineChannels != 0 && rateRatio != 0) {
      k = sampleCount / pipelineChannels / rateRatio;
    }
  }
  // 960 mono samples at 48000 give k = 160, so 20 ms.
  const uint32_t wholeMs = (k / 8) % (1u << 29);
  return wholeMs * multiplier;  // wraps modulo 2^32
}
