// The group as a capture target of its transmission's input: the encoder
// settings it asks for, what it does with each captured block and each
// encoded frame. All on "engineMainQ", inside the capture pipeline's tasks.
#include "engine/groups/Group.h"
#include "shared/log/Logger.h"

// At subscription: what the encoder makes of the group's settings.
void Group::onAudioCaptureProvidedInfo(uint16_t rtpPayloadType, uint16_t rtpTsMultiplier, uint16_t framingMs,
                                       uint16_t blockCount, double smoothingTxMs) {
  const int32_t custom = m_config.txAudio.customRtpPayloadType;
  m_rtp.payloadType = custom != -1 ? static_cast<uint16_t>(custom) : rtpPayloadType;
  m_rtp.tsMultiplier = rtpTsMultiplier;
  m_rtp.framingMs = framingMs;
  m_rtp.blockCount = blockCount;
  m_txSmoothingMs = smoothingTxMs;
}
