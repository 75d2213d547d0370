// Steps of the life cycle whose state belongs to later parts of the group:
// the receive side (inbound processors, cached decoders and outputs,
// zombies, the inbound-check timer, RTCP presence), presence (node trackers,
// announcements) and the transmit path. Each part replaces its steps here
// with its own file.
#include "engine/groups/Group.h"
#include "shared/memory/ReferencedBuffer.h"

void Group::cancelInboundCheckTimer() {
  if (m_inboundCheckTimerId != 0 && m_engine != nullptr) {
    m_engine->cancelTimer(m_inboundCheckTimerId);
  }
  m_inboundCheckTimerId = 0;
}

void Group::unregisterInboundSources(AudioOutput*) {}
void Group::registerInboundSources(AudioOutput*) {}
void Group::housekeepPresence(uint64_t) {}
void Group::expireRtcpPresence(uint64_t) {}
void Group::dropStaleCaches(uint64_t) {}
void Group::deleteReceiveContainers() {}
void Group::endTx(int) {}
void Group::resetReceiveStateForJoin() {}
void Group::resetPresenceAnnouncementState() {}
void Group::sendPresenceAnnouncement() {}
void Group::undiscoverAllNodes() {}
void Group::deleteInboundProcessors() {}
void Group::clearCachedDecodersAndOutputs() {}
void Group::deleteBridgingEncoder() {}

bool Group::onPacketReceived(uint64_t, ReferencedBuffer* buffer) {
  if (buffer != nullptr) {
    buffer->__release_a_reference();
  }
  return true;
}

ReferencedBuffer* Group::onPacketReceiverAllocateReferencedBuffer(uint64_t, const uint8_t* data, size_t length) {
  return m_engine != nullptr ? m_engine->allocateInboundReferencedBuffer(data, length) : nullptr;
}

bool Group::onAudioCapturePreEncode(const int16_t*, size_t, AudioUtils::Vad::VadResult_t) { return false; }
void Group::onEncodedAudioCaptured(const uint8_t*, size_t, size_t, AudioUtils::Vad::VadResult_t) {}
