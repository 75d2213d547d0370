// The group's side of its transport (GroupConnections.h): the callbacks of
// its connections and relay links, which the group receives, and the steps
// of the other parts at the moments of a session; and the callbacks of the
// audio entities it transmits from.
#include "engine/audio/AudioInput.h"
#include "engine/groups/Group.h"
#include "engine/groups/GroupConnections.h"
#include "engine/groups/GroupReceiver.h"
#include "engine/groups/IGroupEngine.h"
#include "shared/log/Logger.h"
#include "shared/memory/ReferencedBuffer.h"

namespace {
// The longest a presence group's leave waits for its last announcement to go out.
constexpr uint64_t kLeaveFlushWaitMs = 50;
}

// The group repeats these values under its own names, and its getters pass the connections'
// numbers on unconverted. If the two sets drifted apart the code would still compile, but callers
// would misread paths and states.
static_assert(Group::kPathDirect == GroupPaths::kPathDirect && Group::kPathRelay == GroupPaths::kPathRelay &&
                  Group::kNotConnected == GroupPaths::kNotConnected && Group::kConnected == GroupPaths::kConnected,
              "the group's path names are its connections'");
static_assert(Group::kMainContext == DirectConnections::kMainContext &&
                  Group::kRtcpContext == DirectConnections::kRtcpContext &&
                  Group::kPriorityContext == DirectConnections::kPriorityContext,
              "the group's connection contexts are its connections'");

// --- the transport -----------------------------------------------------------------

bool Group::join() { return m_connections->join(); }

// True whatever happens, because the connections' leave reports nothing back.
bool Group::leave(bool raiseEvents) {
  m_connections->leave(raiseEvents);
  return true;
}

void Group::addLeaf(IRelayStreamLink* link, const char* missionId) { m_connections->relays().add(link, missionId); }
void Group::tearDownDirectDatagramConnection() { m_connections->direct().tearDown(); }
bool Group::waitForOutboundFlush(uint64_t ms) { return m_connections->waitForOutboundFlush(ms); }
bool Group::isJoined() const { return m_connections->isJoined(); }
bool Group::isConnected() const { return m_connections->paths().isConnected(); }
bool Group::isLeaving() const { return m_connections->isLeaving(); }
int Group::getConfiguredPath() const { return m_connections->paths().getConfiguredPath(); }
int Group::getActivePath() const { return m_connections->paths().getActivePath(); }
int Group::getDirectState() const { return m_connections->paths().getDirectState(); }
int Group::getRelayState() const { return m_connections->paths().getRelayState(); }
uint64_t Group::getFailoverDeadline() const { return m_connections->paths().getFailoverDeadline(); }
IDatagramSocketConnection* Group::getSender() const { return m_connections->direct().sender(); }
void Group::sendToTransport(IPooledPacket* packet, bool allowUdp) { m_connections->send(packet, allowUdp); }
bool Group::hasSendTarget() const { return m_connections->hasSendTarget(); }

void Group::getLeaves(std::vector<IRelayStreamLink*>& links) const {
  m_connections->relays().appendLinks(links);
}

bool Group::setupDirectDatagramConnection() {
  // The reason for a failure is logged here, since the caller gets only a bool.
  const Result direct = m_connections->direct().setUp();
  if (!direct) {
    g_logger->f(kLogTag, "%s", direct.message().c_str());
  }
  return direct.isOk();
}

void Group::tearDownNexpostConnection() { m_connections->relays().unregisterAll(*m_engine); }

// The connections do the work and ctx tells them which connection is meant. The result is a fixed
// true, as in the two callbacks below, and says nothing about the outcome.
bool Group::onPacketReceiverConnected(uint64_t ctx) {
  m_connections->onPacketReceiverConnected(ctx);
  return true;
}

bool Group::onPacketReceiverConnectFailed(uint64_t ctx) {
  m_connections->onPacketReceiverConnectFailed(ctx);
  return true;
}

bool Group::onPacketReceiverDisconnected(uint64_t ctx) {
  m_connections->onPacketReceiverDisconnected(ctx);
  return true;
}

void Group::onStreamConnected(Leaf* leaf, uint16_t clientToken) { m_connections->onStreamConnected(leaf, clientToken); }

void Group::onStreamDisconnected(Leaf* leaf, uint16_t clientToken, DisconnectedReason_t reason) {
  m_connections->onStreamDisconnected(leaf, clientToken, reason);
}

void Group::onStreamBlobReceived(Leaf*, uint16_t, const uint8_t* data, size_t length) {
  // A relayed blob enters the receive path under kMainContext, just like a datagram of the main
  // direct connection; the leaf and the token play no part. If the engine gives no buffer, the
  // blob is dropped without a log line.
  ReferencedBuffer* const buffer = m_engine->allocateInboundReferencedBuffer(data, length);
  if (buffer != nullptr) {
    onPacketReceived(kMainContext, buffer);
  }
}

// --- the other parts at the moments of a session -----------------------------------

void Group::onSessionStarting() {
  // The counters are cleared when a session starts. The leave steps below do not touch them, so
  // the last session's totals are still there after it.
  m_txPackets = 0;
  m_txBytes = 0;
  m_receiver->health().resetTraffic();
  resetTransmitStateForJoin();
  resetReceiveStateForJoin();
  resetPresenceAnnouncementState();
}

void Group::onLeaveStarting() {
  // Only the timer stops at this point; the queue is released in onSessionLeft, when nothing is
  // left to drain it on a tick.
  stopTxSmoothing();
  cancelInboundCheckTimer();
  clearCachedDecodersAndOutputs();
  deleteBridgingEncoder();
}

// The last moment to send something while the transport is still there. A presence group announces
// itself once more and an audio group ends its transmission; a group of another kind does nothing.
void Group::onLeavingTransport() {
  if (m_config.type == ConfigurationObjects::Group::gtPresence) {
    sendPresenceAnnouncement();
    // Blocks the leave for up to 50 ms so that the announcement is not cut off by the closing
    // transport. Running out of time only logs a warning, and the leave goes on.
    if (!waitForOutboundFlush(kLeaveFlushWaitMs)) {
      g_logger->w(kLogTag, "{%p} leave exceeded wait time of %llu milliseconds waiting for outbound flush",
                  static_cast<void*>(this), static_cast<unsigned long long>(kLeaveFlushWaitMs));
    }
  } else if (m_config.type == ConfigurationObjects::Group::gtAudio) {
    endTx(ConfigurationObjects::GroupTxDetail::tsEnded);
  }
}

// Takes the talkers out of the output before onTransportClosed deletes their processors; in the
// other order the output could still hold sources that are gone. A group without an output has
// nothing to undo.
void Group::onTransportClosing() {
  if (m_output) {
    unregisterInboundSources(m_output.get());
  }
}

void Group::onTransportClosed() {
  if (m_config.type == ConfigurationObjects::Group::gtPresence) {
    m_presence->undiscoverAll();
  }
  // Done for a group of any kind, unlike the presence step above it.
  deleteInboundProcessors();
}

void Group::onSessionLeft() {
  releaseSmoothingQueue();
  closeCappers();
}

// A presence group announces itself as soon as a path is up, so the nodes reached over it hear of
// this one at once.
void Group::onPathUp() {
  if (m_config.type == ConfigurationObjects::Group::gtPresence) {
    sendPresenceAnnouncement();
  }
}

// --- audio-entity notifications ----------------------------------------------------

// Raised by the audio-URI input of a transmission, on its own thread.
void Group::onAudioEntityNotification(AudioEntity* entity, NotificationEvent_t event) {
  // The cast gives null for an entity that is not an AudioInput. The task captures the handle
  // although its body never uses it: that reference keeps the input alive until the task has run,
  // so do not remove it as unused.
  ReferenceHandle<AudioInput> input(dynamic_cast<AudioInput*>(entity));
  submitTask("onAudioEntityNotification", [this, input, event] { _internal_onAudioEntityNotification(event); });
}

// Runs as a queued task because endTx changes the transmit state, which belongs to the group's
// queue. A failed start, a stop and a completed playback end the transmission; the other events
// are only logged. An input that raises both neStopped and nePlaybackCompleted leads to two endTx
// calls.
void Group::_internal_onAudioEntityNotification(NotificationEvent_t event) {
  switch (event) {
    case neNone:
      g_logger->d(kLogTag, "onAudioEntityNotification: neNone");
      break;
    case neStartFailed:
      g_logger->e(kLogTag, "onAudioEntityNotification: neStartFailed - cannot subscribe to audio uri");
      // A status of its own, so that a source that never started can be told from a normal end,
      // which carries tsEnded.
      endTx(ConfigurationObjects::GroupTxDetail::tsSourceStartFailed);
      break;
    case neStarted:
      g_logger->d(kLogTag, "onAudioEntityNotification: neStarted");
      break;
    case neStopped:
      g_logger->d(kLogTag, "onAudioEntityNotification: neStopped");
      endTx(ConfigurationObjects::GroupTxDetail::tsEnded);
      break;
    case nePlaybackCompleted:
      g_logger->d(kLogTag, "onAudioEntityNotification: nePlaybackCompleted");
      endTx(ConfigurationObjects::GroupTxDetail::tsEnded);
      break;
  }
}
