// Group's one-line delegates to its parts and the owner-interface answers
// that read them: kept out of the header so that includers of the group do
// not compile the parts' headers. "engineMainQ", as the group.
#include "engine/groups/Group.h"

#include "engine/groups/GroupBridging.h"
#include "engine/groups/GroupDataOut.h"
#include "engine/groups/GroupReceiver.h"
#include "engine/groups/GroupTransmitter.h"
#include "engine/groups/IGroupEngine.h"
#include "engine/groups/TalkerSet.h"
#include "shared/runtime/TaskExecutor.h"

// ---- the engine and the queue

TaskExecutor* Group::workQueue() const {
  // The group's own queue goes first; without one the engine's executor is used, and with neither
  // the answer is null. Check for that before passing the result to submitToQueue, which calls
  // through its queue at once.
  return m_queue != nullptr ? m_queue : (m_engine ? m_engine->getTaskExecutor() : nullptr);
}

// The queue must not be null. The task arrives by value and is handed on as an rvalue, so its
// captures need not be copied again here.
bool Group::submitToQueue(TaskExecutor* queue, const char* name, TaskFunction task) {
  return queue->submit(name, std::move(task));
}

// Needs an engine: unlike enginePolicy and the timer calls, this one and allocatePooledPacket have
// no answer for a group without one.
const _HalvexNodeId_t& Group::getNodeId() const { return m_engine->getNodeId(); }

IPooledPacket* Group::allocatePooledPacket(IPooledPacket::PooledPacketType_t type) {
  return m_engine->allocatePooledPacket(type);
}

// Null when the group has no engine, so a caller tests the pointer before it reads a setting.
const ConfigurationObjects::EnginePolicy* Group::enginePolicy() const {
  return m_engine != nullptr ? &m_engine->getPolicy() : nullptr;
}

// Without an engine no timer is made and the id is 0. cancelTimer does nothing in that same case,
// so a caller can pair the two without looking at the engine.
uint64_t Group::setTimer(TimerManager::Callback callback, const void* context, uint64_t intervalMs, bool recurring) {
  return m_engine != nullptr ? m_engine->setTimer(callback, context, intervalMs, recurring) : 0;
}

void Group::cancelTimer(uint64_t id) {
  if (m_engine != nullptr) {
    m_engine->cancelTimer(id);
  }
}

// ---- data out

bool Group::sendBlob(const uint8_t* data, size_t size, const char* blobInfoJson, bool owned, bool suppressEvents) {
  // With owned set, the data-out part frees the array whatever the outcome, so the caller must not
  // touch data after this call, not even when it returns false.
  return m_dataOut->sendBlob(data, size, blobInfoJson, owned, suppressEvents);
}

bool Group::sendRtp(const uint8_t* payload, size_t size, const char* rtpHeaderJson, bool owned) {
  return m_dataOut->sendRtp(payload, size, rtpHeaderJson, owned);
}

// The unnamed text argument is dropped: a raw datagram goes out with no description, and the
// sending part has no parameter for one.
bool Group::sendRaw(const uint8_t* data, size_t size, const char*, bool owned, bool anyGroup) {
  return m_dataOut->sendRaw(data, size, owned, anyGroup);
}

// The bridging way in. owned is false, so the buffer stays with the caller, and anyGroup is true,
// so the group's kind does not stand in the way.
bool Group::forwardRawBuffer(const uint8_t* data, size_t size) { return m_dataOut->sendRaw(data, size, false, true); }

bool Group::registerRtpHandler(uint16_t payloadId) { return m_dataOut->registerRtpHandler(payloadId); }

bool Group::unregisterRtpHandler(uint16_t payloadId) { return m_dataOut->unregisterRtpHandler(payloadId); }

bool Group::isRtpHandlerRegistered(uint16_t payloadId) const { return m_dataOut->isRtpHandlerRegistered(payloadId); }

bool Group::hasRtpHandlers() const { return m_dataOut->hasRtpHandlers(); }

void Group::sendTxBeginNotifications(const uint8_t* header, size_t headerSize, uint32_t ssrc, uint16_t payloadType) {
  m_dataOut->sendTxBeginNotifications(header, headerSize, ssrc, payloadType);
}

// ---- the transmitter

void Group::rtpReset() { m_transmitter->rtp().reset(m_config.rtpProfile); }

// The voice-activity result is ignored here and in onEncodedAudioCaptured; the transmitter gets
// only the samples or the encoded bytes.
bool Group::onAudioCapturePreEncode(const int16_t* samples, size_t count, AudioUtils::Vad::VadResult_t) {
  return m_transmitter->onCapturePreEncode(samples, count);
}

void Group::onEncodedAudioCaptured(const uint8_t* data, size_t size, size_t samples, AudioUtils::Vad::VadResult_t) {
  m_transmitter->onEncodedCapture(data, size, samples);
}

void Group::onAudioCaptureProvidedInfo(uint16_t rtpPayloadType, uint16_t rtpTsMultiplier, uint16_t framingMs,
                                       uint16_t blockCount, double smoothingTxMs) {
  m_transmitter->onCaptureProvidedInfo(rtpPayloadType, rtpTsMultiplier, framingMs, blockCount, smoothingTxMs);
}

bool Group::isTransmitting() const { return m_transmitter->session().transmitting; }

bool Group::isTxMuted() const { return m_transmitter->session().muted; }

// A reference to the live state, not a snapshot: copy what must stay fixed while the stream goes
// on.
const Group::RtpTxState_t& Group::getRtpTxState() const { return m_transmitter->rtp().state(); }

uint32_t Group::ownSsrc() const { return getRtpTxState().ssrc; }

uint64_t Group::ownStreamPosition() const {
  // The SSRC fills the upper 32 bits and the sequence the lower ones: SSRC 1 with sequence 5 gives
  // 0x0000000100000005. The cast must come before the shift, since shifting a 32-bit value by 32
  // is undefined. Positions under two different SSRCs therefore differ even when their sequences
  // are equal.
  return (static_cast<uint64_t>(getRtpTxState().ssrc) << 32) | getRtpTxState().sequence;
}

void Group::requireRtpReset() { m_transmitter->rtp().requireReset(); }

// The transmit state changes here only, so the mix hears of each change.
bool Group::beginTx(int priority, uint32_t flags) {
  // The result is held back so that the refresh can run between the transmitter's call and the
  // return. The refresh has to come second, or it would read the state from before the change, and
  // it also runs when the transmission did not begin.
  const bool begun = m_transmitter->beginTx(priority, flags);
  refreshPlaybackSettings();
  return begun;
}

bool Group::beginTxAdvanced(const char* json) {
  const bool begun = m_transmitter->beginTxAdvanced(json);
  refreshPlaybackSettings();
  return begun;
}

bool Group::endTx(int status) {
  // Also reached from onLeavingTransport and from the audio-entity notifications, so the playback
  // refresh covers those endings too. It runs whether or not the transmitter reports that
  // something ended.
  const bool ended = m_transmitter->endTx(status);
  refreshPlaybackSettings();
  return ended;
}

// Answers without asking whether the group transmits; the two arbitration getters below add that
// check.
const ConfigurationObjects::AdvancedTxParams& Group::getTxParams() const { return m_transmitter->session().params; }

bool Group::isCaptureAccepted() const { return m_transmitter->session().captureAccepted; }

// An idle group answers 0 even if its session still holds, say, priority 7, so stale parameters
// cannot win an arbitration. A 0 does not prove silence, because a running transmission may itself
// have priority 0; ask isTransmitting for that.
uint8_t Group::txPriorityForArbitration() const { return isTransmitting() ? getTxParams().priority : 0; }

uint32_t Group::txIdForArbitration() const { return isTransmitting() ? getTxParams().txId : 0; }

// The caller decides here whether the packet may be smoothed. _internal_sendToNetwork has no such
// choice and goes straight to sendNow.
void Group::sendToNetwork(IPooledPacket* packet, bool allowUdp, bool allowSmoothing, bool allowRangers) {
  m_transmitter->sendPath().send(packet, allowUdp, allowSmoothing, allowRangers);
}

void Group::_internal_sendToNetwork(IPooledPacket* packet, bool allowUdp, bool allowRangers) {
  m_transmitter->sendPath().sendNow(packet, allowUdp, allowRangers);
}

void Group::sendTrailer(int count, bool numberEach) { m_transmitter->sendTrailer(count, numberEach); }

// Reaches the send path only; the RTP stream has its own reset in rtpReset. onSessionStarting
// calls this for a new session.
void Group::resetTransmitStateForJoin() { m_transmitter->sendPath().resetForJoin(); }

void Group::commitTxTimelineEvent() { m_transmitter->timelineEvent().commit(); }

uint64_t Group::getLastSendMs() const { return m_transmitter->sendPath().getLastSendMs(); }

// A const method that gives out a changeable object: the group's constness does not extend to what
// its parts own. The smoothing calls below go through it.
TxSmoothing& Group::txSmoothing() const { return m_transmitter->sendPath().smoothing(); }

void Group::startSmoothingTxTimer() { txSmoothing().startTimer(); }

void Group::endSmoothingTxTimer() { txSmoothing().stopTimer(); }

// Stops the timer only. onLeaveStarting calls this, while the queue is released separately, in
// onSessionLeft.
void Group::stopTxSmoothing() { txSmoothing().stopTimer(); }

void Group::releaseSmoothingQueue() { txSmoothing().releaseQueued(); }

void Group::flushTxSmoothingQueue() { txSmoothing().flush(); }

size_t Group::getTxSmoothingQueueDepth() const { return txSmoothing().depth(); }

bool Group::isTxSmoothingTimerRunning() const { return txSmoothing().isTimerRunning(); }

// ---- the receive side and the talkers

GroupReceiver& Group::receiver() const { return *m_receiver; }

// Like receiver, gives a const group's caller the live part itself, so changes made through it
// change the group's talkers.
TalkerSet& Group::talkers() const { return *m_talkers; }

bool Group::isCapturingRx() const { return m_receiver->arrival().isCapturingRx(); }

void Group::handleRxStatus(uint32_t status, uint64_t now, uint64_t detail) {
  m_receiver->handleRxStatus(status, now, detail);
}

uint16_t Group::translatedRtpPayloadTypeForInbound(uint16_t payloadType) {
  return m_receiver->translatedRtpPayloadTypeForInbound(payloadType);
}

void Group::countReceiveError() { m_receiver->health().countTalkerError(); }

const char* Group::rtcpAliasFor(uint32_t ssrc) const { return m_receiver->rtcpNames().aliasFor(ssrc); }

RxLevels::AliasLevels Group::getRxLevelsByAlias() const { return m_talkers->levels().byAlias(); }

RxLevels::NodeIdLevels Group::getRxLevelsByNodeId() const { return m_talkers->levels().byNodeId(); }

int Group::getRxLevelFor(const _HalvexAlias_t& alias, const _HalvexNodeId_t& nodeId) const {
  return m_talkers->levels().levelFor(alias, nodeId);
}

int Group::getRxVolumePerc(const InboundRtpProcessor* processor) { return m_talkers->levels().getRxVolumePerc(processor); }

Group::PlaybackSettings_t Group::playbackSettings() const { return m_talkers->levels().playbackSettings(); }

bool Group::setRxTag(uint16_t tag) { return m_talkers->setRxTag(tag); }

void Group::notifyInboundRtpProcessorDrained(uint32_t ssrc) { m_talkers->notifyInboundRtpProcessorDrained(ssrc); }

void Group::checkForExpiredInbounds() { m_talkers->checkForExpiredInbounds(); }

void Group::removeZombieInbounds(uint64_t now) { m_talkers->removeZombieInbounds(now); }

TxAdmission& Group::txAdmission() { return m_talkers->txAdmission(); }

size_t Group::getInboundProcessorCount() const { return m_talkers->processors().size(); }

// The pointer is borrowed. onTransportClosed deletes the inbound processors, so it must not be
// kept across a leave.
InboundRtpProcessor* Group::findInboundProcessor(uint32_t ssrc) const { return m_talkers->findInboundProcessor(ssrc); }

// Reads the same collection as getInboundProcessorCount, so this is false exactly when that count
// is 0.
bool Group::hasTalkers() const { return !m_talkers->processors().empty(); }

uint32_t Group::passToTalker(uint64_t ctx, const RtpUtils::RtpHeaderFields_t& fields, const uint8_t* datagram,
                             size_t length, uint64_t now) {
  return m_talkers->processTalker(ctx, fields, datagram, length, now);
}

// The entry is borrowed from the codec cache, as is addCachedOutput's. onLeaveStarting clears the
// cached decoders and outputs, so look an entry up again in the next session rather than keep it.
Group::_CachedDecoder_t* Group::addCachedDecoder(uint32_t ssrc, uint16_t payloadType) {
  return m_talkers->codecs().addCachedDecoder(ssrc, payloadType);
}

Group::_CachedOutput_t* Group::addCachedOutput(uint32_t ssrc) { return m_talkers->codecs().addCachedOutput(ssrc); }

// ---- bridging

void Group::addBridgingTarget(Group* target) { m_bridging->addTarget(target); }

void Group::clearBridgingTargets() { m_bridging->clearTargets(); }

bool Group::hasBridgingTargets() const { return !m_bridging->targets().empty(); }

void Group::forwardRtpPacket(RtpPacket* packet, const _HalvexAlias_t* alias) { m_bridging->forwardRtpPacket(packet, alias); }

void Group::forwardRawToBridges(const uint8_t* datagram, size_t length) { m_bridging->forwardRaw(datagram, length); }

// Both timer values are dropped in the three tick calls; the bridging part learns only which phase
// it is in.
void Group::onHighResTimerPreTick_Bridging(uint64_t, uint64_t) { m_bridging->onPreTick(); }

void Group::onHighResTimerTick_Bridging(uint64_t, uint64_t) { m_bridging->onTick(); }

void Group::onHighResTimerPostTick_Bridging(uint64_t, uint64_t) { m_bridging->onPostTick(); }

bool Group::isBridgingTickRegistered() const { return m_bridging->isTickRegistered(); }

bool Group::isMixedBridgingTxRunning() const { return m_bridging->isMixedTxRunning(); }

bool Group::hasBridgingEncoder() const { return m_bridging->hasEncoder(); }

// onLeaveStarting calls this, so the encoder does not carry over from one session to the next.
void Group::deleteBridgingEncoder() { m_bridging->deleteEncoder(); }

void Group::takeBridgedBlock(const int16_t* mix, size_t count) { m_bridging->takeBridgedBlock(mix, count); }

// The same stream that rtpReset resets and getRtpTxState reads, so a sequence number taken through
// this reference also moves ownStreamPosition.
TxRtpStream& Group::txRtp() { return m_transmitter->rtp(); }

// Not the room that GroupDataOut::encryptionScratch gives out: this buffer is the transmitter's,
// that one serves data out and the presence announcements.
SmartBuffer<unsigned char>& Group::txEncryptionScratch() { return m_transmitter->encryptionScratch(); }
