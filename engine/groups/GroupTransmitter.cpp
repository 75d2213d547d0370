/*
 * Takes a group's audio transmission from a begin request to its end. A begin runs through a fixed
 * series of checks, and the first that fails reports its status and stops it. Once admitted, the
 * time-line event, headers and numbering are prepared, the input is subscribed and the start is
 * announced. m_session holds the parameters and flags between calls, and the capture callbacks
 * read it to decide whether a block goes out. The end time kept there is what the next begin hands
 * to the RTP numbering to continue or reset it.
 */
#include "engine/groups/GroupTransmitter.h"

#include <algorithm>

#include "engine/audio/AudioGate.h"
#include "engine/audio/AudioInput.h"
#include "engine/groups/GroupNotifications.h"
#include "engine/groups/IGroupEngine.h"
#include "shared/log/ArgumentLogging.h"
#include "shared/log/Logger.h"

using ConfigurationObjects::GroupTxDetail;

GroupTransmitter::GroupTransmitter(IGroupTransmitterOwner& owner)
    : m_owner(owner), m_send(std::make_unique<GroupSendPath>(owner)) {}

GroupTransmitter::~GroupTransmitter() = default;

// Goes through the JSON form so that both kinds of begin share one set of checks. Only the low 8
// bits of priority and the low 16 of flags survive the casts, so a priority of 256 arrives as 0.
bool GroupTransmitter::beginTx(int priority, uint32_t flags) {
  IGroupEngine* const engine = m_owner.getEngine();
  ConfigurationObjects::AdvancedTxParams params;
  params.flags = static_cast<uint16_t>(flags);
  params.priority = static_cast<uint8_t>(priority);
  params.alias = m_owner.getConfiguration().alias;
  params.muted = engine != nullptr && engine->getPolicy().audio.muteTxOnTx;
  return beginTxAdvanced(params.serialize().c_str());
}

void GroupTransmitter::reportTx(void (IGroupNotifications::*event)(const char*, const char*), const TxDetail& detail) {
  // Both strings are temporaries that last until the callback returns; a listener that needs the
  // text later has to copy it.
  if (IGroupNotifications* const target = m_owner.notifications()) {
    (target->*event)(m_owner.getId().c_str(), detail.serializeWrapped().c_str());
  }
}

bool GroupTransmitter::refuseTx(TxDetail& detail, TxDetail::TxStatus_t status, bool asError, const char* message) {
  if (asError) {
    g_logger->e(kLogTag, "%s", message);
  } else {
    g_logger->w(kLogTag, "%s", message);
  }
  detail.status = status;
  reportTx(&IGroupNotifications::onGroupTxFailed, detail);
  return false;
}

bool GroupTransmitter::beginTxAdvanced(const char* json) {
  logArguments("bool Group::beginTxAdvanced(const char *)", "AdvancedTxParams", json);
  TxDetail detail;
  detail.id = m_owner.getId();
  if (m_owner.getConfiguration().type != ConfigurationObjects::Group::gtAudio) {
    return refuseTx(detail, GroupTxDetail::tsNotAnAudioGroup, false, "failed to begin tx - not an audio group");
  }
  // Must come before the JSON is parsed: deserialize writes into m_session.params, which still
  // describes the running transmission and is read again when it ends.
  if (m_session.transmitting) {
    return answerRunningTransmission(detail);
  }
  if (json == nullptr || !m_session.params.deserialize(json)) {
    return refuseTx(detail, GroupTxDetail::tsInvalidParameters, false, "failed to begin tx - invalid json data");
  }
  if (!prepareTalker(detail)) {
    return false;
  }
  AudioInput* const source = admit(detail);
  if (source == nullptr) {
    return false;
  }
  // Has to precede the subscription, during which the input may report its encoder settings and
  // smoothing interval; resetting the interval to 0 afterwards would wipe them out.
  startTransmission();
  if (!subscribe(source, detail)) {
    return false;
  }
  announceStart(detail);
  return true;
}

bool GroupTransmitter::answerRunningTransmission(TxDetail& detail) {
  g_logger->w(kLogTag, "already transmitting");
  detail.status = GroupTxDetail::tsAlreadyTransmitting;
  // These are the running transmission's values, not those of the new request, whose JSON has not
  // been read.
  detail.localPriority = m_session.params.priority;
  detail.txId = m_session.params.txId;
  reportTx(&IGroupNotifications::onGroupTxStarted, detail);
  return true;
}

// A fresh gate and talker header, the alias of the request, and the
// transmission id last heard forgotten once it is old.
bool GroupTransmitter::prepareTalker(TxDetail& detail) {
  if (AudioUtils::AudioGate* const gate = m_owner.getInputGate()) {
    gate->restart();
  }
  // Encoded frames are dropped while this is false and the group has a gate, so nothing is sent
  // until the gate opens for this transmission.
  m_session.lastGateResult = false;
  const TxAdmissionResult_t alias = m_headers.start(m_session.params);
  if (!alias.admitted()) {
    return refuseTx(detail, alias.status, false, alias.message);
  }
  // A negative setting counts as 0; cast unclamped, it would become an enormous age and nothing
  // would be forgotten. Widening before the multiplication keeps large values from overflowing: 3
  // seconds give 3000 ms.
  const uint64_t stickyMs = static_cast<uint64_t>(std::max(m_owner.getConfiguration().stickyTidHangSecs, 0)) * 1000;
  m_owner.forgetRememberedTxIdOlderThan(stickyMs, m_owner.nowMs());
  return true;
}

AudioInput* GroupTransmitter::admit(TxDetail& detail) {
  detail.localPriority = m_session.params.priority;
  detail.txId = m_session.params.txId;
  const bool fdx = m_owner.getConfiguration().txAudio.fdx;
  // Runs before an input is taken, so a refusal here has nothing to give back.
  const TxAdmissionResult_t inbounds = m_owner.txAdmission().checkInbounds(m_session.params.priority, fdx);
  if (!inbounds.admitted()) {
    refuseTx(detail, inbounds.status, false, inbounds.message);
    return nullptr;
  }
  AudioInput* const source = takeTxSource(detail);
  if (source == nullptr || !admitPathAndHang(detail)) {
    return nullptr;
  }
  return source;
}

// Each refusal gives back an input taken for a URI.
bool GroupTransmitter::admitPathAndHang(TxDetail& detail) {
  const TxAdmissionResult_t connection =
      TxAdmission::checkConnection(m_owner.isJoined(), m_owner.getActivePath(), m_owner.isConnected());
  if (!connection.admitted()) {
    m_source.releaseUriInput();
    return refuseTx(detail, connection.status, true, connection.message);
  }
  const bool fdx = m_owner.getConfiguration().txAudio.fdx;
  const TxAdmissionResult_t hang = m_owner.txAdmission().checkReceiveHang(m_session.params.priority, fdx);
  if (!hang.admitted()) {
    m_source.releaseUriInput();
    // Filled in for this refusal alone, so the listener can tell who holds the channel and how
    // many milliseconds are left to wait.
    detail.remotePriority = hang.remotePriority;
    detail.nonFdxMsHangRemaining = hang.nonFdxMsHangRemaining;
    return refuseTx(detail, hang.status, false, hang.message);
  }
  return true;
}

void GroupTransmitter::startTransmission() {
  // Opened before the headers are built, because buildHeaders passes them the event.
  m_event.open();
  m_session.trailingBurst = m_owner.getConfiguration().txAudio.trailingHeaderBurst;
  m_send->smoothing().setIntervalMs(0);
  buildHeaders();
  // Reads the previous end time, so it must run before lastEndMs is zeroed below.
  m_rtp.continueOrReset(m_owner.getConfiguration(), m_owner.nowMs(), m_session.lastEndMs);
  // The maximum transmit time is measured from here.
  m_session.startMs = m_owner.nowMs();
  m_session.lastEndMs = 0;
  m_session.muted = m_session.params.muted;
  // The listener hears the mute state at each begin, before the start itself is reported and even
  // if the subscription then fails.
  if (IGroupNotifications* const target = m_owner.notifications()) {
    if (m_session.muted) {
      target->onGroupTxMuted(m_owner.getId().c_str(), nullptr);
    } else {
      target->onGroupTxUnmuted(m_owner.getId().c_str(), nullptr);
    }
  }
}

bool GroupTransmitter::subscribe(AudioInput* source, TxDetail& detail) {
  if (!m_source.subscribe(source)) {
    g_logger->e(kLogTag, "failed to begin tx - cannot subscribe to microphone");
    detail.status = GroupTxDetail::tsSourceSubscriptionFailed;
    reportTx(&IGroupNotifications::onGroupTxFailed, detail);
    // Undoes the preparation: the event is dropped rather than committed, and an input taken for a
    // URI is released.
    m_event.abandon();
    m_source.releaseUriInput();
    m_session.muted = false;
    return false;
  }
  // Set only after the subscription succeeds; until then the capture callbacks decline blocks and
  // frames.
  m_session.transmitting = true;
  m_session.captureAccepted = true;
  return true;
}

void GroupTransmitter::announceStart(TxDetail& detail) {
  const TxRtpState_t& rtp = m_rtp.state();
  g_logger->d(kLogTag, "beginning transmission with a header size of %zu bytes, seq=%u, ts=%u", m_headers.size(),
              static_cast<unsigned>(rtp.sequence), static_cast<unsigned>(rtp.timestamp));
  m_event.fireStarted();
  detail.status = GroupTxDetail::tsStarted;
  reportTx(&IGroupNotifications::onGroupTxStarted, detail);
  // A change of sender starts a new stream.
  if (m_owner.chooseSender(m_session.params.priority != 0)) {
    m_rtp.reset(m_owner.getConfiguration().rtpProfile);
  }
  const ConfigurationObjects::TxAudio& tx = m_owner.getConfiguration().txAudio;
  // Follows the possible reset above, so the notifications carry the SSRC and payload type the
  // stream will really use. They consist of talker headers, hence none are sent when header
  // extensions are turned off.
  if (!tx.noHdrExt && tx.startTxNotifications >= 1) {
    m_owner.sendTxBeginNotifications(m_headers.beginHeader(), m_headers.beginSize(), m_rtp.state().ssrc,
                                     m_rtp.state().payloadType);
  }
}

// The input of a URI or the group's microphone; null (refused with -8) when
// neither can be had.
AudioInput* GroupTransmitter::takeTxSource(TxDetail& detail) {
  const ConfigurationObjects::TxAudioUri& uri = m_session.params.audioUri;
  ResultOf<AudioInput*> source = m_source.take(uri.uri, uri.repeatCount);
  if (!source) {
    // The result code is used directly as the reported status, so the codes m_source returns must
    // be GroupTxDetail status values.
    refuseTx(detail, static_cast<TxDetail::TxStatus_t>(source.result().code()), true,
             source.result().message().c_str());
    return nullptr;
  }
  return source.value();
}

ReferenceHandle<AudioInput> GroupTransmitter::takeUriInput() { return m_source.takeUriInput(); }

// Also called when the input gate closes, so that the next talk spurt starts with fresh headers.
// Without an engine there is no node id to include and null is passed.
void GroupTransmitter::buildHeaders() {
  IGroupEngine* const engine = m_owner.getEngine();
  m_headers.build(m_session.params, m_owner.getConfiguration().txAudio,
                  engine != nullptr ? &engine->getIdentity().nodeId : nullptr, m_event.get());
}

bool GroupTransmitter::endTx(int status) {
  if (m_owner.getConfiguration().type != ConfigurationObjects::Group::gtAudio) {
    return false;
  }
  const bool wasTransmitting = m_session.transmitting;
  // Cleared before unsubscribing, so a block or frame that still arrives is declined.
  m_session.transmitting = false;
  m_session.muted = false;
  m_source.unsubscribe();
  m_event.commit();

  // The end of a transmission is the gate's trailer too: the smallest
  // packet that receivers read as an end.
  if (m_session.trailingBurst > 0 && !m_owner.getConfiguration().txAudio.noHdrExt) {
    sendTrailer(m_session.trailingBurst);
  }
  m_session.trailingBurst = 0;
  // Comes after the trailer, whose packets take the same send path and may still be waiting in the
  // smoothing queue.
  m_send->smoothing().stopTimer();
  m_send->smoothing().flush();

  // Ending an idle audio group still returns true but reports nothing. The report needs the
  // priority and transmission id, so the parameters are cleared only after it.
  if (wasTransmitting) {
    TxDetail detail;
    detail.id = m_owner.getId();
    detail.status = static_cast<TxDetail::TxStatus_t>(status);
    detail.localPriority = m_session.params.priority;
    detail.txId = m_session.params.txId;
    reportTx(&IGroupNotifications::onGroupTxEnded, detail);
    g_logger->signpostEvent(m_owner.logIdentity(), kLogTag, "endTx");
  }
  m_session.params.clear();
  m_session.startMs = 0;
  m_session.lastEndMs = m_owner.nowMs();
  return true;
}

void GroupTransmitter::onBridgedStreamEnded() {
  if (!m_session.transmitting) {
    m_session.params.clear();
    m_session.startMs = 0;
  }
  // Kept even while the group's own transmission runs. Bridging shares this RTP stream, so the
  // next begin judges the numbering by the latest end of either kind.
  m_session.lastEndMs = m_owner.nowMs();
}
