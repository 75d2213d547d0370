// The group as a capture target of its transmission's input: the encoder
// settings it asks for, what it does with each captured block and each
// encoded frame, and the trailer that tells receivers a talk spurt ended.
// All on "engineMainQ", inside the capture pipeline's tasks.
#include "engine/audio/AudioGate.h"
#include "engine/groups/GroupNotifications.h"
#include "engine/groups/Group.h"
#include "engine/rtp/RtpPacket.h"
#include "engine/rtp/RtpUtils.h"
#include "shared/log/Logger.h"
#include "shared/timeline/TimelineEvent.h"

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

// Whether the group takes part in this block: muted, idle, out of time, a
// closed gate or nowhere to send declines it.
bool Group::onAudioCapturePreEncode(const int16_t* samples, size_t count, AudioUtils::Vad::VadResult_t) {
  if (m_txMuted || !m_transmitting || !m_captureAccepted) {
    return false;
  }
  if (m_gate && !passesInputGate(samples, count)) {
    return false;
  }
  if (isTxTimeUp()) {
    g_logger->w(kLogTag, "onAudioCapturePreEncode: maximum allowed transmit time reached");
    m_captureAccepted = false;
    if (IGroupNotifications* const target = notifications()) {
      target->onGroupMaxTxTimeExceeded(m_id.c_str(), nullptr);
    }
    m_engine->endGroupTx(m_id.c_str());
    return false;
  }
  if (!hasSendTarget()) {
    g_logger->w(kLogTag, "onAudioCapturePreEncode: no target to send to");
    return false;
  }
  if (m_txEvent) {
    m_txEvent->writeAudio(samples, count);
  }
  return true;
}

// A closing gate ends the talk spurt once: the trailer, the marker for the
// next packet and the header bursts from the start.
bool Group::passesInputGate(const int16_t* samples, size_t count) {
  const bool open = m_gate->process(samples, count);
  if (open != m_lastGateResult) {
    g_logger->d(kLogTag, "gateInResult=[%s] last=%8.3f, floor=%8.3f", open ? "open" : "closed",
                m_gate->getLastLevel(), m_gate->getFloor());
    m_lastGateResult = open;
  }
  if (open) {
    return true;
  }
  if (m_rtp.marker == 1) {
    return false;
  }
  const ConfigurationObjects::TxAudio& tx = m_config.txAudio;
  if (!tx.noHdrExt) {
    sendTrailer(tx.trailingHeaderBurst);
  }
  m_rtp.marker = 1;
  m_trailingBurst = tx.trailingHeaderBurst;
  if (!tx.noHdrExt) {
    buildTxHeaders();
  }
  resetHeaderSchedule();
  return false;
}

// The engine's limit rules when it has one, else the group's; 0 is none.
bool Group::isTxTimeUp() const {
  const int32_t engineLimit = m_engine != nullptr ? m_engine->getPolicy().internals.maxTxSecs : 0;
  const int32_t limitSecs = engineLimit >= 1 ? engineLimit : m_config.txAudio.maxTxSecs;
  return limitSecs >= 1 && nowMs() - m_txStartMs >= static_cast<uint64_t>(limitSecs) * 1000;
}

void Group::onEncodedAudioCaptured(const uint8_t* data, size_t size, size_t samples, AudioUtils::Vad::VadResult_t) {
  if (!m_transmitting || (m_gate && !m_lastGateResult)) {
    return;
  }
  RtpPacket* const packet = m_engine->allocateRtpPacket();
  if (packet == nullptr) {
    g_logger->f(kLogTag, "cannot allocate outbound rtp packet");
    return;
  }
  const bool withHeader = m_headerSchedule.nextPacketCarriesHeader();
  const uint8_t* const extension = withHeader ? m_txHeader : nullptr;
  const size_t extensionSize = withHeader ? m_txHeaderSize : 0;
  packet->buildSkeleton(extension, extensionSize, data, size);
  packet->buildHeader(m_rtp.payloadType, m_rtp.marker != 0, m_rtp.ssrc, m_rtp.sequence, m_rtp.timestamp, extension,
                      extensionSize, RtpUtils::kTalkerHeaderProfile);
  if (getEncryptor() && !packet->encrypt(getEncryptor(), &m_txScratch)) {
    g_logger->e(kLogTag, "encryption failure");
    packet->release();
    return;
  }
  // Frames that reach a muted or timed-out group (another target of the
  // input took the block) restart the numbering.
  if (m_txMuted || !m_captureAccepted) {
    packet->release();
    m_rtp.marker = 1;
    m_rtp.sequence = 1;
    m_rtp.timestamp = 1;
    return;
  }
  m_rtp.marker = 0;
  ++m_rtp.sequence;
  const ConfigurationObjects::EnginePolicyAudio& audio = m_engine->getPolicy().audio;
  m_rtp.timestamp += TalkerHeaderSchedule::timestampAdvance(m_rtp.tsMultiplier, static_cast<uint32_t>(samples),
                                                            static_cast<uint32_t>(audio.internalRate),
                                                            static_cast<uint32_t>(audio.internalChannels));
  sendToNetwork(packet, true, true, true);
}

// count copies of an RTP packet without payload whose talker header holds
// only the end flag, all with the current numbering unless numberEach.
void Group::sendTrailer(int count, bool numberEach) {
  uint8_t header[RtpUtils::kMaxTalkerHeaderBytes];
  const size_t headerSize =
      RtpUtils::buildHalvexHeader(RtpUtils::kFlagEndOfTransmission, 0, 0, header, nullptr, nullptr, 0, 0);
  for (int i = 0; i < count; ++i) {
    RtpPacket* const packet = m_engine->allocateRtpPacket();
    if (packet == nullptr) {
      g_logger->f(kLogTag, "{%p} %s cannot allocate outbound rtp packet for TX trailer", static_cast<void*>(this),
                  m_id.c_str());
      return;
    }
    packet->buildSkeleton(header, headerSize, nullptr, 0);
    packet->buildHeader(m_rtp.payloadType, m_rtp.marker != 0, m_rtp.ssrc, m_rtp.sequence, m_rtp.timestamp, header,
                        headerSize, RtpUtils::kTalkerHeaderProfile);
    if (getEncryptor() && !packet->encrypt(getEncryptor(), &m_txScratch)) {
      g_logger->e(kLogTag, "{%p} %s encryption failure", static_cast<void*>(this), m_id.c_str());
      packet->release();
      return;
    }
    sendToNetwork(packet, true, true, true);
    if (numberEach) {
      m_rtp.marker = 0;
      ++m_rtp.sequence;
    }
  }
}
