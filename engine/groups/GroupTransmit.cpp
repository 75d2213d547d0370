// Beginning and ending a transmission, the transmit and receive mutes and
// their events. All on "engineMainQ".
#include <algorithm>
#include <cstring>

#include "engine/audio/AudioGate.h"
#include "engine/audio/AudioInput.h"
#include "engine/groups/GroupNotifications.h"
#include "engine/groups/Group.h"
#include "engine/groups/GroupConnections.h"
#include "engine/rtp/RtpUtils.h"
#include "shared/log/ArgumentLogging.h"
#include "shared/log/Logger.h"
#include "shared/timeline/Timeline.h"
#include "shared/timeline/TimelineEvent.h"

using ConfigurationObjects::GroupTxDetail;

namespace {

// The header flags the group sets itself; a caller's are cleared.
constexpr uint16_t kCallerFlagsMask = 0xFF8D;
constexpr int32_t kTxDirection = 2;

}  // namespace

bool Group::beginTx(int priority, uint32_t flags) {
  ConfigurationObjects::AdvancedTxParams params;
  params.flags = static_cast<uint16_t>(flags);
  params.priority = static_cast<uint8_t>(priority);
  params.alias = m_config.alias;
  params.muted = m_engine != nullptr && m_engine->getPolicy().audio.muteTxOnTx;
  return beginTxAdvanced(params.serialize().c_str());
}

void Group::reportTx(void (IGroupNotifications::*event)(const char*, const char*), const GroupTxDetail& detail) {
  if (IGroupNotifications* const target = notifications()) {
    (target->*event)(m_id.c_str(), detail.serializeWrapped().c_str());
  }
}

bool Group::refuseTx(GroupTxDetail& detail, GroupTxDetail::TxStatus_t status, bool asError, const char* message) {
  if (asError) {
    g_logger->e(kLogTag, "%s", message);
  } else {
    g_logger->w(kLogTag, "%s", message);
  }
  detail.status = status;
  reportTx(&IGroupNotifications::onGroupTxFailed, detail);
  return false;
}

bool Group::beginTxAdvanced(const char* json) {
  logArguments("bool Group::beginTxAdvanced(const char *)", "AdvancedTxParams", json);
  GroupTxDetail detail;
  detail.id = m_id;

  if (m_config.type != ConfigurationObjects::Group::gtAudio) {
    return refuseTx(detail, GroupTxDetail::tsNotAnAudioGroup, false,
                    "failed to begin tx - not an audio group");
  }
  if (m_transmitting) {
    g_logger->w(kLogTag, "already transmitting");
    detail.status = GroupTxDetail::tsAlreadyTransmitting;
    detail.localPriority = m_txParams.priority;
    detail.txId = m_txParams.txId;
    reportTx(&IGroupNotifications::onGroupTxStarted, detail);
    return true;
  }
  if (json == nullptr || !m_txParams.deserialize(json)) {
    return refuseTx(detail, GroupTxDetail::tsInvalidParameters, false,
                    "failed to begin tx - invalid json data");
  }

  if (m_gate) {
    m_gate->restart();
  }
  m_lastGateResult = false;
  m_txContentBits = 0;
  m_txHeaderSize = 0;
  m_txNotifyHeaderSize = 0;
  m_txParams.flags &= kCallerFlagsMask;
  m_txAlias = RtpUtils::EMPTY_ALIAS_SPACES;
  std::memset(&m_txNodeId, 0, sizeof(m_txNodeId));

  if (!m_txParams.alias.empty() || m_txParams.receiverRxMuteForAliasSpecializer) {
    uint8_t alias[TxAdmission::kAliasBytes];
    const TxAdmissionResult_t built =
        TxAdmission::buildAlias(m_txParams.alias, m_txParams.receiverRxMuteForAliasSpecializer,
                                m_txParams.aliasSpecializer, alias, m_txParams.flags, m_txContentBits);
    if (!built.admitted()) {
      return refuseTx(detail, built.status, false, built.message);
    }
    std::memcpy(m_txAlias.text, alias, sizeof(m_txAlias.text));
  }
  // The transmission id last heard is forgotten once it is old.
  const uint64_t stickyMs = static_cast<uint64_t>(std::max(m_config.stickyTidHangSecs, 0)) * 1000;
  m_talkers->results().expireRememberedTxId(nowMs(), stickyMs);

  detail.localPriority = m_txParams.priority;
  detail.txId = m_txParams.txId;
  const bool fdx = m_config.txAudio.fdx;
  const TxAdmissionResult_t inbounds = txAdmission().checkInbounds(m_txParams.priority, fdx);
  if (!inbounds.admitted()) {
    return refuseTx(detail, inbounds.status, false, inbounds.message);
  }

  AudioInput* const source = takeTxSource(detail);
  if (source == nullptr) {
    return false;
  }

  // From here every refusal gives back an input taken for a URI.
  const TxAdmissionResult_t connection =
      TxAdmission::checkConnection(isJoined(), getActivePath(), isConnected());
  if (!connection.admitted()) {
    releaseUriInput();
    return refuseTx(detail, connection.status, true, connection.message);
  }
  const TxAdmissionResult_t hang = txAdmission().checkReceiveHang(m_txParams.priority, fdx);
  if (!hang.admitted()) {
    releaseUriInput();
    detail.remotePriority = hang.remotePriority;
    detail.nonFdxMsHangRemaining = hang.nonFdxMsHangRemaining;
    return refuseTx(detail, hang.status, false, hang.message);
  }

  openTxTimelineEvent();
  m_trailingBurst = m_config.txAudio.trailingHeaderBurst;
  m_txSmoothingMs = 0;
  buildTxHeaders();
  continueOrResetRtp();

  const uint64_t now = nowMs();
  m_txStartMs = now;
  m_lastTxEndMs = 0;
  m_txMuted = m_txParams.muted;
  if (IGroupNotifications* const target = notifications()) {
    if (m_txMuted) {
      target->onGroupTxMuted(m_id.c_str(), nullptr);
    } else {
      target->onGroupTxUnmuted(m_id.c_str(), nullptr);
    }
  }

  if (m_engine == nullptr || !m_engine->subscribeToAudioInput(source, this)) {
    g_logger->e(kLogTag, "failed to begin tx - cannot subscribe to microphone");
    detail.status = GroupTxDetail::tsSourceSubscriptionFailed;
    reportTx(&IGroupNotifications::onGroupTxFailed, detail);
    abandonTxTimelineEvent();
    releaseUriInput();
    m_txMuted = false;
    return false;
  }
  m_txSubscribedInput = source;
  m_transmitting = true;
  m_captureAccepted = true;

  g_logger->d(kLogTag, "beginning transmission with a header size of %zu bytes, seq=%u, ts=%u", m_txHeaderSize,
              static_cast<unsigned>(m_rtp.sequence), static_cast<unsigned>(m_rtp.timestamp));
  if (m_txEvent && m_timeline) {
    m_timeline->fireEventNotification(1, m_txEvent->toJsonString(false).c_str());
  }

  detail.status = GroupTxDetail::tsStarted;
  reportTx(&IGroupNotifications::onGroupTxStarted, detail);

  chooseSender();
  if (!m_config.txAudio.noHdrExt && m_config.txAudio.startTxNotifications >= 1) {
    sendTxBeginNotifications();
  }
  return true;
}

// The input of a URI, held with its entity notifications, or the group's
// microphone; null (refused with -8) when neither can be had.
AudioInput* Group::takeTxSource(GroupTxDetail& detail) {
  const ConfigurationObjects::TxAudioUri& uri = m_txParams.audioUri;
  if (!uri.uri.empty()) {
    releaseUriInput();  // one held since an earlier refusal must not leak
    AudioInput* const input = m_engine != nullptr ? m_engine->createAudioInput(uri.uri.c_str(), uri.repeatCount)
                                                  : nullptr;
    if (input == nullptr) {
      refuseTx(detail, GroupTxDetail::tsSourceSubscriptionFailed, true,
               "failed to begin tx - cannot subscribe to audio uri");
      return nullptr;
    }
    m_uriInput = ReferenceHandle<AudioInput>(input);
    input->setEntitySubscriber(this);
    return input;
  }
  if (!m_micInput) {
    refuseTx(detail, GroupTxDetail::tsSourceSubscriptionFailed, true,
             "failed to begin tx - cannot subscribe to microphone");
    return nullptr;
  }
  return m_micInput.get();
}

void Group::releaseUriInput() {
  if (!m_uriInput) {
    return;
  }
  m_uriInput->setEntitySubscriber(nullptr);
  if (m_engine != nullptr) {
    m_engine->destroyAudioInput(m_uriInput.get());
  }
  m_uriInput.reset();
}

void Group::openTxTimelineEvent() {
  if (!m_timeline) {
    return;
  }
  if (m_txEvent) {
    g_logger->f(kLogTag, "attempt to start a new tx timeline event while one is already in progress");
    abandonTxTimelineEvent();
  }
  m_txEvent = allocateAudioEvent(kTxDirection);
  if (m_txEvent) {
    m_txEvent->setGroupInfo(m_id, m_config.name);
  }
}

void Group::abandonTxTimelineEvent() {
  if (m_txEvent) {
    if (m_timeline) {
      m_timeline->abandonEvent(m_txEvent.get());
    }
    m_txEvent.reset();
  }
}

// The talker header of the transmission (also rebuilt at each gate closing)
// and its copy marked as a begin for the notifications. The event learns
// who talks.
void Group::buildTxHeaders() {
  m_txHeaderSize = 0;
  m_txNotifyHeaderSize = 0;
  if (m_config.txAudio.noHdrExt) {
    return;
  }
  if (m_txEvent && (m_txContentBits & RtpUtils::kContentAlias) != 0) {
    m_txEvent->alias.set(m_txParams.alias);
  }
  if (m_txParams.includeNodeId && m_engine != nullptr) {
    m_txContentBits |= RtpUtils::kContentNodeId;
    Utils::nodeIdFromString(m_engine->getIdentity().nodeId.c_str(), &m_txNodeId);
    if (m_txEvent) {
      m_txEvent->nodeId.set(m_engine->getIdentity().nodeId);
    }
  }
  if (m_txParams.subchannelTag != 0) {
    m_txContentBits |= RtpUtils::kContentSubchannelTag;
  }
  if (m_txParams.txId != 0) {
    m_txContentBits |= RtpUtils::kContentTxId;
  }
  if (m_txEvent) {
    if (m_txParams.flags != 0) {
      m_txEvent->rxTxFlags.set(m_txParams.flags);
    }
    if (m_txParams.priority != 0) {
      m_txEvent->rxTxPriority.set(m_txParams.priority);
    }
    if (m_txParams.subchannelTag != 0) {
      m_txEvent->rxTxSubchannelTag.set(m_txParams.subchannelTag);
    }
    if (m_txParams.txId != 0) {
      m_txEvent->txId.set(m_txParams.txId);
    }
  }
  m_txHeaderSize = RtpUtils::buildHalvexHeader(m_txParams.flags, m_txParams.priority, m_txContentBits, m_txHeader,
                                               &m_txAlias, &m_txNodeId, m_txParams.subchannelTag, m_txParams.txId);
  m_txNotifyHeaderSize = RtpUtils::buildHalvexHeader(
      static_cast<uint16_t>(m_txParams.flags | RtpUtils::kFlagBeginningOfTransmission), m_txParams.priority,
      m_txContentBits, m_txNotifyHeader, &m_txAlias, &m_txNodeId, m_txParams.subchannelTag, m_txParams.txId);
  resetHeaderSchedule();
}

void Group::resetHeaderSchedule() {
  m_headerSchedule.reset(m_txContentBits, static_cast<uint32_t>(m_txHeaderSize),
                         m_config.txAudio.initialHeaderBurst, m_config.txAudio.extensionSendInterval);
}

void Group::continueOrResetRtp() {
  TxRtpContinuityInput_t in;
  in.resetRtpOnTx = m_config.txAudio.resetRtpOnTx;
  in.resetRequired = m_rtp.resetRequired != 0;
  in.nowMs = static_cast<int64_t>(nowMs());
  in.lastTxEndMs = static_cast<int64_t>(m_lastTxEndMs);
  in.sequence = m_rtp.sequence;
  in.timestamp = m_rtp.timestamp;
  in.multiplier = m_rtp.tsMultiplier;
  in.latePacketSequenceRange = static_cast<uint32_t>(m_config.rtpProfile.latePacketSequenceRange);
  in.latePacketTimestampRangeMs = static_cast<uint32_t>(m_config.rtpProfile.latePacketTimestampRangeMs);
  const TxRtpContinuity_t plan = TxRtpContinuity_t::plan(in);
  if (plan.reset) {
    g_logger->d(kLogTag, "resetting rtp because of required reset on tx or after tx idle timeout");
    rtpReset();
    return;
  }
  if (m_lastTxEndMs != 0) {
    g_logger->d(kLogTag, "%llums since last audio sample, rtpTs goes from %u to %u",
                static_cast<unsigned long long>(in.nowMs - in.lastTxEndMs), static_cast<unsigned>(m_rtp.timestamp),
                static_cast<unsigned>(plan.timestamp));
  }
  m_rtp.marker = 1;
  m_rtp.sequence = plan.sequence;
  m_rtp.timestamp = plan.timestamp;
}

// A non-zero priority goes out through the priority-translation connection
// when there is one; a change of sender starts a new stream.
void Group::chooseSender() {
  if (m_connections->direct().selectSender(m_txParams.priority != 0)) {
    rtpReset();
  }
}

uint8_t Group::txPriorityForArbitration() const { return m_transmitting ? m_txParams.priority : 0; }
uint32_t Group::txIdForArbitration() const { return m_transmitting ? m_txParams.txId : 0; }

bool Group::endTx(int status) {
  if (m_config.type != ConfigurationObjects::Group::gtAudio) {
    return false;
  }
  const bool wasTransmitting = m_transmitting;
  m_transmitting = false;
  m_txMuted = false;

  if (m_txSubscribedInput != nullptr && m_engine != nullptr) {
    m_engine->unsubscribeFromAudioInput(m_txSubscribedInput, this);
  }
  m_txSubscribedInput = nullptr;
  releaseUriInput();
  commitTxTimelineEvent();

  // The end of a transmission is the gate's trailer too: the smallest
  // packet that receivers read as an end.
  if (m_trailingBurst > 0 && !m_config.txAudio.noHdrExt) {
    sendTrailer(m_trailingBurst);
  }
  m_trailingBurst = 0;
  stopTxSmoothing();
  flushTxSmoothingQueue();

  if (wasTransmitting) {
    GroupTxDetail detail;
    detail.id = m_id;
    detail.status = static_cast<GroupTxDetail::TxStatus_t>(status);
    detail.localPriority = m_txParams.priority;
    detail.txId = m_txParams.txId;
    reportTx(&IGroupNotifications::onGroupTxEnded, detail);
    g_logger->signpostEvent(this, kLogTag, "endTx");
  }
  m_txParams.clear();
  m_txStartMs = 0;
  m_lastTxEndMs = nowMs();
  return true;
}

// --- mutes -------------------------------------------------------------------------

// Each raises its event and refreshes the group's presence.
bool Group::setTxOrRxMute(bool rx, bool muted, const char* refusal) {
  if (m_config.type != ConfigurationObjects::Group::gtAudio) {
    g_logger->w(kLogTag, "%s", refusal);
    return false;
  }
  if (rx) {
    m_config.audio.outputMuted = muted;
  } else {
    m_txMuted = muted;
  }
  if (IGroupNotifications* const target = notifications()) {
    void (IGroupNotifications::*event)(const char*, const char*) =
        rx ? (muted ? &IGroupNotifications::onGroupRxMuted : &IGroupNotifications::onGroupRxUnmuted)
           : (muted ? &IGroupNotifications::onGroupTxMuted : &IGroupNotifications::onGroupTxUnmuted);
    (target->*event)(m_id.c_str(), nullptr);
  }
  if (m_engine != nullptr) {
    m_engine->updatePresenceForGroup(m_id);
  }
  return true;
}

bool Group::muteTx() { return setTxOrRxMute(false, true, "failed to mute tx - not an audio group"); }
bool Group::unmuteTx() { return setTxOrRxMute(false, false, "failed to unmute tx - not an audio group"); }
bool Group::muteRx() { return setTxOrRxMute(true, true, "failed to mute rx - not an audio group"); }
bool Group::unmuteRx() { return setTxOrRxMute(true, false, "failed to unmute rx - not an audio group"); }

void Group::sendTxBeginNotifications() {
  m_dataOut->sendTxBeginNotifications(m_txNotifyHeader, m_txNotifyHeaderSize, m_rtp.ssrc, m_rtp.payloadType);
}
