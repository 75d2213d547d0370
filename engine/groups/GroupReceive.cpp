// Group's side of the receive path: the arrival callbacks and the
// processors' questions handed to its parts (GroupReceiver, TalkerSet), and
// what those parts ask of the group.
#include <algorithm>
#include <cstring>

#include "engine/audio/AudioEntity.h"
#include "engine/groups/GroupNotifications.h"
#include "engine/groups/Group.h"
#include "engine/groups/GroupReceiver.h"
#include "engine/groups/IGroupEngine.h"
#include "engine/groups/TalkerSet.h"
#include "engine/rtp/InboundRtpProcessor.h"
#include "engine/rtp/RtpPayloadManager.h"
#include "shared/log/Logger.h"

// --- arrival (reader threads) ---------------------------------------------------

ReferencedBuffer* Group::onPacketReceiverAllocateReferencedBuffer(uint64_t, const uint8_t* data, size_t length) {
  return m_engine != nullptr ? m_engine->allocateInboundReferencedBuffer(data, length) : nullptr;
}

bool Group::onPacketReceived(uint64_t ctx, ReferencedBuffer* buffer) {
  m_receiver->arrival().onPacketReceived(ctx, buffer);
  return true;
}

// A read's datagrams go to the engine queue as one task.
bool Group::onPacketsReceived(uint64_t ctx, ReferencedBuffer* const* buffers, size_t count) {
  m_receiver->arrival().onPacketsReceived(ctx, buffers, count);
  return true;
}

// --- what the receiver and the talkers ask of the group ----------------------------

bool Group::isReceiving() const { return isJoined() && !isLeaving() && isConnected(); }

void Group::onRtcpNameChanged(uint32_t ssrc, const char* alias) {
  // A new name makes its talker the one looked at first; an expired one
  // does not.
  if (InboundRtpProcessor* const processor = m_talkers->getInboundProcessor(ssrc, alias != nullptr)) {
    processor->setCachedAlias(alias);
  }
}

const RtpPayloadManager* Group::rtpPayloadManager() const {
  return m_engine != nullptr ? m_engine->getRtpPayloadManager() : nullptr;
}

const IClock& Group::clock() const { return m_engine != nullptr ? m_engine->getClock() : SystemClock::instance(); }

// --- the steps of the life cycle that reach the receive side ----------------------------

void Group::cancelInboundCheckTimer() { m_talkers->cancelInboundCheckTimer(); }
void Group::unregisterInboundSources(AudioOutput* output) { m_talkers->unregisterInboundSources(output); }
void Group::registerInboundSources(AudioOutput* output) { m_talkers->registerInboundSources(output); }
void Group::resetReceiveStateForJoin() { m_talkers->resetForJoin(); }
void Group::deleteInboundProcessors() { m_talkers->deleteInboundProcessors(); }
void Group::clearCachedDecodersAndOutputs() { m_talkers->codecs().clear(); }

void Group::deleteReceiveContainers() {
  deleteInboundProcessors();
  clearCachedDecodersAndOutputs();
  m_receiver->rtcpNames().clear();
}

void Group::dropStaleCaches(uint64_t now) {
  m_talkers->codecs().removeStaleCachedDecoders(now);
  m_talkers->codecs().removeStaleCachedOutputs(now);
  removeZombieInbounds(now);
}

// --- receive volume -------------------------------------------------------------------

bool Group::setRxVolume(int left, int right) {
  if (m_config.type != ConfigurationObjects::Group::gtAudio) {
    g_logger->w(kLogTag, "failed to set rx volume - not an audio group");
    return false;
  }
  m_config.audio.outputLevelLeft = left;
  m_config.audio.outputLevelRight = right;
  refreshPlaybackSettings();
  if (IGroupNotifications* const target = notifications()) {
    target->onGroupRxVolumeChanged(m_id.c_str(), left, right, nullptr);
  }
  return true;
}

// --- what the processors ask of the group and the engine ------------------------------

bool Group::shouldIgnoreBasedOnHeaderExtension(const RtpUtils::_ExtendedParsedHalvexRtpHeaderExtension_t* header) {
  if (header == nullptr) {
    return false;
  }
  for (const ConfigurationObjects::Source& source : m_config.ignoreSources) {
    if (!Utils::isNullNodeId(&source.nodeIdBytes)) {
      if (Utils::compareNodeId(&source.nodeIdBytes, &header->nodeId) == 0) {
        return true;
      }
    } else if (source.aliasBytes.text[0] != 0 &&
               std::memcmp(source.aliasBytes.text, header->alias.text, sizeof(header->alias.text)) == 0) {
      return true;
    }
  }
  return false;
}

std::unique_ptr<IDecoder> Group::createDecoderForPayloadType(uint16_t payloadType) {
  const RtpPayloadManager* const payloads = rtpPayloadManager();
  return payloads != nullptr ? payloads->getDecoderByPayloadType(payloadType) : nullptr;
}

RtpPacket* Group::allocateRtpPacket() { return m_engine != nullptr ? m_engine->allocateRtpPacket() : nullptr; }

bool Group::logRtpJitterBufferStats() const {
  return m_engine != nullptr && m_engine->getPolicy().networking.logRtpJitterBufferStats;
}

int Group::pipelineRate() const {
  return m_engine != nullptr ? m_engine->getPolicy().audio.internalRate : AudioEntity::kDefaultSamplingRate;
}

int Group::pipelineChannels() const {
  return m_engine != nullptr ? m_engine->getPolicy().audio.internalChannels : AudioEntity::kDefaultChannels;
}

// Called from the output's mix: the engine re-posts it, so the talker is not
// taken off the output while the output walks its sources.
void Group::onInboundRtpProcessorDrained(uint32_t ssrc) {
  if (m_engine != nullptr) {
    m_engine->onNotifyGroupInboundRtpProcessorDrained(m_id.c_str(), ssrc);
  }
}
