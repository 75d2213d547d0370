// The transmitter as a capture target of its transmission's input: the
// encoder settings it is told, what it does with each captured block and
// each encoded frame, and the trailer that tells receivers a talk spurt
// ended.
#include <cstring>

#include "engine/audio/AudioGate.h"
#include "engine/groups/GroupNotifications.h"
#include "engine/groups/GroupTransmitter.h"
#include "engine/groups/IGroupEngine.h"
#include "engine/groups/OutboundRtpPacket.h"
#include "engine/rtp/RtpPacket.h"
#include "engine/rtp/RtpUtils.h"
#include "shared/log/Logger.h"

namespace {

// The engine's limit rules when it has one, else the group's; 0 is none.
bool isTxTimeUp(const IGroupEngine* engine, const ConfigurationObjects::TxAudio& tx, uint64_t startMs, uint64_t now) {
  const int32_t engineLimit = engine != nullptr ? engine->getPolicy().internals.maxTxSecs : 0;
  const int32_t limitSecs = engineLimit >= 1 ? engineLimit : tx.maxTxSecs;
  return limitSecs >= 1 && now - startMs >= static_cast<uint64_t>(limitSecs) * 1000;
}

}  // namespace

// At subscription: what the encoder makes of the group's settings.
void GroupTransmitter::onCaptureProvidedInfo(uint16_t rtpPayloadType, uint16_t rtpTsMultiplier, uint16_t framingMs,
                                             uint16_t blockCount, double smoothingTxMs) {
  const int32_t custom = m_owner.getConfiguration().txAudio.customRtpPayloadType;
  m_rtp.setEncoding(custom != -1 ? static_cast<uint16_t>(custom) : rtpPayloadType, rtpTsMultiplier, framingMs,
                    blockCount);
  m_send->smoothing().setIntervalMs(smoothingTxMs);
}

// Whether the group takes part in this block: muted, idle, out of time, a
// closed gate or nowhere to send declines it.
bool GroupTransmitter::onCapturePreEncode(const int16_t* samples, size_t count) {
  if (m_session.muted || !m_session.transmitting || !m_session.captureAccepted) {
    return false;
  }
  if (m_owner.getInputGate() != nullptr && !passesInputGate(samples, count)) {
    return false;
  }
  IGroupEngine* const engine = m_owner.getEngine();
  if (isTxTimeUp(engine, m_owner.getConfiguration().txAudio, m_session.startMs, m_owner.nowMs())) {
    g_logger->w(kLogTag, "onAudioCapturePreEncode: maximum allowed transmit time reached");
    m_session.captureAccepted = false;
    if (IGroupNotifications* const target = m_owner.notifications()) {
      target->onGroupMaxTxTimeExceeded(m_owner.getId().c_str(), nullptr);
    }
    engine->endGroupTx(m_owner.getId().c_str());
    return false;
  }
  if (!m_owner.hasSendTarget()) {
    g_logger->w(kLogTag, "onAudioCapturePreEncode: no target to send to");
    return false;
  }
  m_event.writeAudio(samples, count);
  return true;
}

// A closing gate ends the talk spurt once: the trailer, the marker for the
// next packet and the header bursts from the start.
bool GroupTransmitter::passesInputGate(const int16_t* samples, size_t count) {
  AudioUtils::AudioGate& gate = *m_owner.getInputGate();
  const bool open = gate.process(samples, count);
  if (open != m_session.lastGateResult) {
    g_logger->d(kLogTag, "gateInResult=[%s] last=%8.3f, floor=%8.3f", open ? "open" : "closed", gate.getLastLevel(),
                gate.getFloor());
    m_session.lastGateResult = open;
  }
  if (open) {
    return true;
  }
  if (m_rtp.state().marker == 1) {
    return false;
  }
  const ConfigurationObjects::TxAudio& tx = m_owner.getConfiguration().txAudio;
  if (!tx.noHdrExt) {
    sendTrailer(tx.trailingHeaderBurst);
  }
  m_rtp.mark();
  m_session.trailingBurst = tx.trailingHeaderBurst;
  if (!tx.noHdrExt) {
    buildHeaders();
  }
  m_headers.resetSchedule(tx);
  return false;
}

void GroupTransmitter::onEncodedCapture(const uint8_t* data, size_t size, size_t samples) {
  if (!m_session.transmitting || (m_owner.getInputGate() != nullptr && !m_session.lastGateResult)) {
    return;
  }
  IGroupEngine* const engine = m_owner.getEngine();
  RtpPacket* const packet = allocateOutboundRtpPacket(*engine);
  if (packet == nullptr) {
    return;
  }
  const bool withHeader = m_headers.nextPacketCarriesHeader();
  const uint8_t* const extension = withHeader ? m_headers.header() : nullptr;
  const size_t extensionSize = withHeader ? m_headers.size() : 0;
  packet->buildSkeleton(extension, extensionSize, data, size);
  m_rtp.writeHeader(*packet, extension, extensionSize);
  Crypto::Transformer* const encryptor = m_owner.getEncryptor();
  if (encryptor != nullptr && !packet->encrypt(encryptor, &m_scratch)) {
    g_logger->e(kLogTag, "encryption failure");
    packet->release();
    return;
  }
  // Frames that reach a muted or timed-out group (another target of the
  // input took the block) restart the numbering.
  if (m_session.muted || !m_session.captureAccepted) {
    packet->release();
    m_rtp.restartNumbering();
    return;
  }
  m_rtp.advance(samples, engine->getPolicy().audio);
  m_send->send(packet, true, true, true);
}

void GroupTransmitter::sendTrailer(int count, bool numberEach) {
  uint8_t header[RtpUtils::kMaxTalkerHeaderBytes];
  const size_t headerSize =
      RtpUtils::buildHalvexHeader(RtpUtils::kFlagEndOfTransmission, 0, 0, header, nullptr, nullptr, 0, 0);
  IGroupEngine* const engine = m_owner.getEngine();
  Crypto::Transformer* const encryptor = m_owner.getEncryptor();
  for (int i = 0; i < count; ++i) {
    RtpPacket* const packet = engine->allocateRtpPacket();
    if (packet == nullptr) {
      g_logger->f(kLogTag, "{%p} %s cannot allocate outbound rtp packet for TX trailer", m_owner.logIdentity(),
                  m_owner.getId().c_str());
      return;
    }
    packet->buildSkeleton(header, headerSize, nullptr, 0);
    m_rtp.writeHeader(*packet, header, headerSize);
    if (encryptor != nullptr && !packet->encrypt(encryptor, &m_scratch)) {
      g_logger->e(kLogTag, "{%p} %s encryption failure", m_owner.logIdentity(), m_owner.getId().c_str());
      packet->release();
      return;
    }
    m_send->send(packet, true, true, true);
    if (numberEach) {
      m_rtp.stepSequence();
    }
  }
}
