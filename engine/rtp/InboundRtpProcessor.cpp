/*
 * Follows one talker, known by its SSRC, from received datagram to mixed samples. process() reads
 * the talker header into m_header, decodes the audio at once and queues the packet in m_buffer;
 * pollSourceAudio() takes samples out on the mixing thread. Two locks divide the work:
 * m_intakeLock covers talker state, decoders and the time-line event, m_lock covers the buffer.
 * Where both are taken, intake comes first. Buffer changes found while reading or decoding are
 * collected in BufferSteps_t and applied later under m_lock, so playback need not wait for a
 * decoder.
 */
#include "engine/rtp/InboundRtpProcessor.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>

#include "engine/codecs/IDecoder.h"
#include "engine/rtp/RtpPacket.h"
#include "shared/config/Requests.h"
#include "shared/log/Logger.h"
#include "shared/timeline/Timeline.h"
#include "shared/runtime/Environment.h"
#include "shared/utils/Text.h"

namespace {

using ConfigurationObjects::RtpProfile;

// Compares the whole field, padding included: the same name padded with zeros and with spaces
// counts as two aliases.
bool sameAlias(const _HalvexAlias_t& a, const _HalvexAlias_t& b) {
  return std::memcmp(a.text, b.text, sizeof(a.text)) == 0;
}

bool sameNodeId(const _HalvexNodeId_t& a, const _HalvexNodeId_t& b) { return Utils::compareNodeId(&a, &b) == 0; }

// The alias up to its first zero byte, with white space trimmed from both
// ends.
std::string trimmedAlias(const _HalvexAlias_t& alias) {
  // An alias may fill its field without a zero byte, so the length has to be bounded.
  const std::string text(alias.text, strnlen(alias.text, sizeof(alias.text)));
  const char* const space = " \t\n\r\f\v";
  const size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) {
    return std::string();
  }
  // For "  BRAVO 1 " the first character is at 2 and the last at 8, which gives 8 - 2 + 1 = 7
  // characters: "BRAVO 1".
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::string nodeIdText(const _HalvexNodeId_t& id) {
  std::string text;
  Utils::stringFromNodeId(&id, &text);
  return text;
}

}  // namespace

InboundRtpProcessor::InboundRtpProcessor(IInboundRtpProcessorOwner& owner, uint32_t ssrc, const IClock& clock,
                                         ReferenceHandle<AudioUtils::Vad> voiceDetector)
    : m_owner(owner), m_ssrc(ssrc), m_clock(clock),
      m_buffer(m_profile, m_logName, JitterLevels::samplesPerMsOf(owner.pipelineRate(), owner.pipelineChannels())) {
  std::snprintf(m_logName, sizeof(m_logName), "IRP:%p:%u", static_cast<void*>(this), ssrc);
  MutexLock intake(m_intakeLock);
  MutexLock lock(m_lock);
  m_voiceDetector = std::move(voiceDetector);
  m_buffer.setLogStatistics(m_owner.logRtpJitterBufferStats());
  resetQueueNoLock();
  g_logger->d(kLogTag, "%s created inbound processor", m_logName);
  openCsvLog();
}

InboundRtpProcessor::~InboundRtpProcessor() {
  MutexLock intake(m_intakeLock);
  MutexLock lock(m_lock);
  m_decoders.clear();
  m_buffer.reset();
  // An event still open is committed, not abandoned, so what was received so far stays on the time
  // line.
  commitRxEvent();
  m_voiceDetector.reset();
  if (m_csvLog != nullptr) {
    std::fclose(m_csvLog);
    m_csvLog = nullptr;
  }
  g_logger->d(kLogTag, "%s deleted inbound processor", m_logName);
}

// The file named by the environment is a diagnostic the host sets up; every
// new processor starts it afresh.
void InboundRtpProcessor::openCsvLog() {
  const std::string path = Utils::getEnvString(kCsvLogVariable, "");
  if (path.empty()) {
    return;
  }
  m_csvLog = std::fopen(path.c_str(), "w");
  if (m_csvLog == nullptr) {
    return;
  }
  g_logger->i(kLogTag, "%s logging rtp packets to csv file [%s]", m_logName, path.c_str());
  // The columns stand in the order in which observeArrival() writes its values; change both
  // together.
  std::fputs("wallclock,wallclock_delta,jitter,marker,seq,ts\n", m_csvLog);
  std::fflush(m_csvLog);
}

void InboundRtpProcessor::setRtpProfile(const ConfigurationObjects::RtpProfile& profile) {
  MutexLock intake(m_intakeLock);
  MutexLock lock(m_lock);
  m_profile = profile;
  m_lateSequenceRange = m_profile.latePacketSequenceRange;
  // Widened before the multiplication, so a large setting cannot overflow 32 bits.
  m_lateTimestampRange = static_cast<int64_t>(m_profile.latePacketTimestampRangeMs) * 8;
  m_buffer.levels().recalculate();
}

// ---- intake ---------------------------------------------------------------------

uint32_t InboundRtpProcessor::process(const uint8_t* datagram, size_t length, ProcessFlags_t* flags) {
  // An ignored source is final: once m_status holds it, later datagrams return here without a
  // lock, and the caller's flags are not written. Other refusals are returned without being
  // stored, so the next datagram gets a new chance.
  const uint32_t final = m_status.load(std::memory_order_acquire);
  if (final != psDecoded) {
    return final;
  }
  ProcessFlags_t ignored;
  ProcessFlags_t& out = flags != nullptr ? *flags : ignored;
  const uint64_t nowMs = static_cast<uint64_t>(m_clock.nowMs());

  MutexLock intake(m_intakeLock);
  out = ProcessFlags_t{};
  // Starts from the state before this datagram; applyHeaderFlags() corrects it when the header
  // ends or restarts the transmission.
  out.ended = m_ended;
  RtpUtils::RtpHeaderFields_t fields;
  BufferSteps_t steps;
  const uint32_t status = followTalker(datagram, length, nowMs, &fields, &out, &steps);
  Decoded_t decoded;
  decoded.status = status;
  if (status == psDecoded) {
    decoded = decode(datagram, length, fields, nowMs, &out, &steps);
  }
  // Taken after the decoding, and held just for the work on the buffer.
  MutexLock lock(m_lock);
  // Applied whatever the status is: a header-only datagram that ends the transmission has no
  // audio, but must still arm the drained report.
  applyBufferSteps(steps);
  return queueDecoded(decoded, fields, nowMs, &out);
}

// The talker's side of a datagram: who sends, in which state, on which
// subchannel, and whether there is audio at all.
uint32_t InboundRtpProcessor::followTalker(const uint8_t* datagram, size_t length, uint64_t nowMs,
                                           RtpUtils::RtpHeaderFields_t* fields, ProcessFlags_t* flags,
                                           BufferSteps_t* steps) {
  // The header kept from earlier datagrams is checked first, so a talker that has since become
  // ignored is stopped even by a datagram without a talker header.
  if (m_owner.shouldIgnoreBasedOnHeaderExtension(&m_header)) {
    m_status = psIgnoredSource;
    return psIgnoredSource;
  }
  // Nothing of a datagram that is not acceptable RTP is read or kept.
  if (datagram == nullptr || !RtpUtils::readHeader(datagram, length, fields)) {
    return psLoadFailed;
  }
  TalkerHeader_t read;
  if (!readTalkerHeader(datagram, length, nowMs, &read, flags, steps)) {
    m_status = psIgnoredSource;
    return psIgnoredSource;
  }
  // Has to come after readTalkerHeader(), which stores the priority as sent: with 5 forced and 2
  // received, the 2 is replaced here.
  if (m_forcedPriority > 0 && m_forcedPriority != m_header.priority) {
    m_header.priority = static_cast<uint8_t>(m_forcedPriority);
    flags->priorityChanged = true;
  }
  applyAliasRules(flags);
  if (m_ended) {
    commitRxEvent();
  }
  // Compared after the talker's state has been updated: a datagram for another subchannel still
  // counts for alias, flags and priority, but its audio is not decoded.
  if (read.subchannelTag != m_rxTag) {
    return psSubchannelTagMismatch;
  }
  // A header of 40 bytes in a datagram of 40 leaves no payload, which is no error but a separate
  // status.
  return fields->headerLength >= length ? psHeaderOnly : psDecoded;
}

// The audio of a datagram: decoded at once into a pooled packet, with the
// playback lock free.
InboundRtpProcessor::Decoded_t InboundRtpProcessor::decode(const uint8_t* datagram, size_t length,
                                                           const RtpUtils::RtpHeaderFields_t& fields, uint64_t nowMs,
                                                           ProcessFlags_t* flags, BufferSteps_t* steps) {
  Decoded_t decoded;
  const uint16_t payloadType = m_owner.translatedRtpPayloadTypeForInbound(fields.payloadType);
  // Set before the decoder is looked for, so the statistics are logged even when there is none.
  steps->reachedDecoder = true;
  decoded.status = prepareDecoder(payloadType, nowMs, steps);
  if (decoded.status != psDecoded) {
    return decoded;
  }
  // From here on the packet is held by this method: each failure below must release it, and
  // success hands it to the caller in decoded.packet.
  RtpPacket* const packet = m_owner.allocateRtpPacket();
  if (packet == nullptr) {
    decoded.status = psNoPacket;
    return decoded;
  }
  if (!packet->loadFrom(datagram, length)) {
    packet->release();
    decoded.status = psLoadFailed;
    return decoded;
  }
  IDecoder* const decoder = m_decoders.current();
  const size_t count = packet->decodeToPcm(decoder);
  // No samples is a failure unless the decoder reports an empty conversion; such a packet goes on
  // to the queue with a count of 0.
  if (count == 0 && decoder->getLastStatus() != IDecoder::dsConversionEmpty) {
    packet->release();
    decoded.status = psDecodedNothing;
    return decoded;
  }
  detectVoice(*packet, count, flags);
  decoded.packet = packet;
  decoded.count = count;
  return decoded;
}

// The decoded packet, if any, to the buffer: talk spurts, arrival, queue.
uint32_t InboundRtpProcessor::queueDecoded(Decoded_t decoded, const RtpUtils::RtpHeaderFields_t& fields,
                                           uint64_t nowMs, ProcessFlags_t* flags) {
  // A refused datagram carries no packet, so there is nothing to release.
  if (decoded.status != psDecoded) {
    return decoded.status;
  }
  RtpPacket* const packet = decoded.packet;
  // Must run before the packet is queued: a new spurt resets the buffer, and the packet that
  // started it would be lost with the rest.
  detectTalkSpurt(fields);
  observeArrival(fields, nowMs);

  const uint32_t queued = queuePacket(packet, fields, nowMs);
  // The packet is already released here; queuePacket() does that for each refusal.
  if (queued != psDecoded) {
    return queued;
  }
  flags->audioAccepted = true;
  m_lastPacketMs = nowMs;
  // Done while the packet is certain to be held: the trim can reset the whole queue, and without
  // buffering the packet is released just below.
  recordInTimeline(packet->getPcmReadPosition(), decoded.count, *flags);
  if (m_bufferingEnabled) {
    trimQueueIfNecessary(nowMs);
  } else {
    packet->release();
  }
  return psDecoded;
}

// In the order the datagram's reading met them.
void InboundRtpProcessor::applyBufferSteps(const BufferSteps_t& steps) {
  if (steps.header == BufferSteps_t::hsEnded) {
    m_buffer.setNotifyWhenDrained(true);
    // The next transmission may begin with lower sequence numbers and timestamps; compared with
    // the last packet played, they would look late.
    m_buffer.forgetLastExtracted();
    // In this mode the buffer holds the audio back until the end of the transmission, so the end
    // flag is what lets playback begin.
    if (m_profile.mode == RtpProfile::jmReleaseOnTxEnd && !m_buffer.isReleased()) {
      releaseBuffer("rtp profile caused jitter buffer to release based on end of TX");
    }
  } else if (steps.header == BufferSteps_t::hsRestarted) {
    m_buffer.setNotifyWhenDrained(false);
    m_buffer.forgetLastExtracted();
  }
  if (steps.reachedDecoder) {
    m_buffer.logStatistics("process -");
  }
  // Last, so the statistics above still show the queue as it was before the decoder changed.
  if (steps.resetForDecoder) {
    resetQueueNoLock();
  }
}

// False when the header names a talker the group ignores.
bool InboundRtpProcessor::readTalkerHeader(const uint8_t* datagram, size_t length, uint64_t nowMs, TalkerHeader_t* read,
                                           ProcessFlags_t* flags, BufferSteps_t* steps) {
  // Most audio can come without a talker header; the state from the last one then stays in force.
  if (!RtpUtils::readHalvexHeader(datagram, length, read)) {
    return true;
  }
  // Asked before anything is stored, so an ignored source leaves no trace in m_header.
  if (m_owner.shouldIgnoreBasedOnHeaderExtension(read)) {
    return false;
  }
  m_headerSeen = true;
  // Acts on a change, not on each header: an end flag repeated in three headers ends the
  // transmission once. It stands before the other comparisons because a restart clears m_header,
  // and alias, priority and ids must then be compared with the cleared state.
  if (read->flags != m_header.flags) {
    applyHeaderFlags(read->flags, nowMs, flags, steps);
  }
  if (read->priority != m_header.priority) {
    m_header.priority = read->priority;
    flags->priorityChanged = true;
  }
  if (!sameAlias(read->alias, m_header.alias) || read->specializerPresent != m_header.specializerPresent ||
      read->specializer != m_header.specializer) {
    m_header.alias = read->alias;
    m_header.specializerPresent = read->specializerPresent;
    m_header.specializer = read->specializer;
    flags->aliasChanged = true;
  }
  // A header without a node id does not erase the one already known.
  if ((read->content & RtpUtils::kContentNodeId) != 0 && !sameNodeId(read->nodeId, m_header.nodeId)) {
    m_header.nodeId = read->nodeId;
    flags->nodeIdChanged = true;
  }
  if (read->txId != m_header.txId) {
    m_header.txId = read->txId;
    flags->txIdChanged = true;
  }
  return true;
}

void InboundRtpProcessor::applyHeaderFlags(uint16_t headerFlags, uint64_t nowMs, ProcessFlags_t* flags,
                                           BufferSteps_t* steps) {
  m_header.flags = headerFlags;
  flags->headerFlagsChanged = true;
  // Begin is tested first and wins when both flags are set. It just notes the time, which
  // referenceTickMs() uses until audio arrives; m_ended is cleared by the last branch, at a header
  // with neither flag.
  if ((headerFlags & RtpUtils::kFlagBeginningOfTransmission) != 0) {
    g_logger->d(kLogTag, "%s received notification of start of TX", m_logName);
    m_startOfTxMs = nowMs;
  } else if ((headerFlags & RtpUtils::kFlagEndOfTransmission) != 0) {
    g_logger->d(kLogTag, "%s received notification of end of TX", m_logName);
    m_ended = true;
    flags->ended = true;
    steps->header = BufferSteps_t::hsEnded;
    m_startOfTxMs = 0;
  } else if (m_ended) {
    g_logger->d(kLogTag, "%s RX restarted after previous end", m_logName);
    m_ended = false;
    flags->ended = false;
    flags->restarted = true;
    steps->header = BufferSteps_t::hsRestarted;
    // A clean talker state, holding the flags this header brought.
    m_header = TalkerHeader_t{};
    // Without this the next header with the same flags would count as a change again.
    m_header.flags = headerFlags;
  }
}

void InboundRtpProcessor::applyAliasRules(ProcessFlags_t* flags) {
  if (RtpUtils::isAliasEmpty(&m_header.alias)) {
    if (m_anonymousAliasMode == 1) {
      char generated[sizeof(m_header.alias.text) + 1];
      // Four letters and twelve hexadecimal digits: SSRC 0x1234ABCD becomes "SSRC00001234ABCD".
      // The array is one byte longer than the alias field to hold the terminator, as the field
      // itself needs none.
      std::snprintf(generated, sizeof(generated), "SSRC%012X", m_ssrc);
      std::memcpy(m_header.alias.text, generated, sizeof(m_header.alias.text));
      m_aliasChangePending = true;
    } else if (m_anonymousAliasMode == 0 && !RtpUtils::isAliasEmpty(&m_anonymousAlias)) {
      m_header.alias = m_anonymousAlias;
      m_aliasChangePending = true;
    }
  }
  // The pending mark also comes from setCachedAlias(), which has no flags to report through; the
  // change is told with the next datagram that gets this far.
  if (m_aliasChangePending) {
    m_aliasChangePending = false;
    flags->aliasChanged = true;
  }
}

// A switch of payload type sets the decoder aside and takes the one kept
// for the new type, or a new one; either way the buffer starts again, as for
// a new talk spurt. A talker that switches at every packet gets one switch
// line per interval rather than one per packet.
uint32_t InboundRtpProcessor::prepareDecoder(uint16_t payloadType, uint64_t nowMs, BufferSteps_t* steps) {
  if (m_decoders.isCurrentFor(payloadType)) {
    return psDecoded;
  }
  // The current decoder is tested first: a talker's first decoder is no switch and must not use up
  // the interval of the log line.
  if (m_decoders.current() != nullptr && m_decoders.isSwitchLineDue(nowMs)) {
    g_logger->w(kLogTag, "%s transmitter has switched codecs, compensating", m_logName);
  }
  if (m_decoders.switchTo(payloadType)) {
    steps->resetForDecoder = true;
    return psDecoded;
  }
  std::unique_ptr<IDecoder> decoder = m_owner.createDecoderForPayloadType(payloadType);
  // Neither failure here touches the decoders already held, so the talker can go back to the
  // earlier payload type.
  if (!decoder) {
    return psNoDecoder;
  }
  if (!decoder->start()) {
    decoder->stop();
    return psDecoderStartFailed;
  }
  m_decoders.use(std::move(decoder), payloadType);
  steps->resetForDecoder = true;
  return psDecoded;
}

void InboundRtpProcessor::detectVoice(const RtpPacket& packet, size_t count, ProcessFlags_t* flags) {
  if (!m_voiceDetector) {
    return;
  }
  const bool before = m_voiceDetector->inVoice();
  // The detector keeps its state between packets, so a change shows as a difference between its
  // answers before and after this one.
  m_voiceDetector->process(packet.getPcmReadPosition(), count);
  const bool after = m_voiceDetector->inVoice();
  if (after != before) {
    flags->voiceChanged = true;
    if (after) {
      g_logger->i(kLogTag, "%s voice", m_logName);
    } else {
      g_logger->d(kLogTag, "%s NO voice", m_logName);
    }
  }
}

// Differences are taken modulo the fields' widths: a sequence number or a
// timestamp that wraps is not a new spurt, one that jumps back is.
void InboundRtpProcessor::detectTalkSpurt(const RtpUtils::RtpHeaderFields_t& fields) {
  bool spurt = false;
  if (fields.marker) {
    // A sender that marks each packet would otherwise reset the buffer every time; once the run
    // reaches the limit, the marker is disregarded until an unmarked packet sets the count back to
    // 0.
    if (++m_consecutiveMarkers < kMarkerSpurtLimit) {
      g_logger->d(kLogTag, "%s new talk spurt based on marker bit", m_logName);
      spurt = true;
    }
  } else {
    m_consecutiveMarkers = 0;
  }
  if (m_buffer.hasExtracted()) {
    const uint16_t lastSequence = m_buffer.lastExtractedSequence();
    const uint32_t lastTimestamp = m_buffer.lastExtractedTimestamp();
    // Positive when the packet lies behind the last one extracted. With 65535 played, sequence 0
    // is at -1 and simply the next; with 500 played, sequence 100 is 400 behind and starts a spurt
    // if the range is 400 or less.
    const int64_t timestampBehind = RtpSerial::timestampDistance(fields.timestamp, lastTimestamp);
    const int64_t sequenceBehind = RtpSerial::sequenceDistance(fields.sequence, lastSequence);
    // Sequence and timestamp normally move together. When one stands still and the other moves,
    // the sender has started its count again; when both are equal, neither of these two tests
    // applies and the packet can be dealt with as a duplicate.
    if (fields.sequence == lastSequence && fields.timestamp != lastTimestamp) {
      g_logger->d(kLogTag, "%s new talk spurt based on same sequence but different timestamp", m_logName);
      spurt = true;
    } else if (fields.timestamp == lastTimestamp && fields.sequence != lastSequence) {
      g_logger->d(kLogTag, "%s new talk spurt based on same timestamp but different sequence", m_logName);
      spurt = true;
    } else if (timestampBehind >= m_lateTimestampRange * 8 || sequenceBehind >= m_lateSequenceRange) {
      g_logger->d(kLogTag,
                  "%s new talk spurt based on range difference in timestamp and/or sequence number, "
                  "tsDiff=%lld/ts=%lld, l=%lld, seqDiff=%lld/l=%lld",
                  m_logName, static_cast<long long>(timestampBehind), static_cast<long long>(fields.timestamp),
                  static_cast<long long>(m_lateTimestampRange * 8), static_cast<long long>(sequenceBehind),
                  static_cast<long long>(m_lateSequenceRange));
      spurt = true;
    }
  }
  if (spurt) {
    // The run of markers outlasts the spurts it starts, or every marked
    // packet would start one.
    const uint64_t markers = m_consecutiveMarkers;
    resetQueueNoLock();
    m_consecutiveMarkers = markers;
  }
}

void InboundRtpProcessor::observeArrival(const RtpUtils::RtpHeaderFields_t& fields, uint64_t nowMs) {
  JitterLevels& levels = m_buffer.levels();
  const uint64_t gap = levels.observeArrival(nowMs);
  // The levels follow the new jitter before the packet is queued, so the trim after it works with
  // up-to-date limits.
  levels.recalculate();
  if (m_csvLog != nullptr) {
    std::fprintf(m_csvLog, "%llu,%llu,%f,%d,%u,%u\n", static_cast<unsigned long long>(nowMs),
                 static_cast<unsigned long long>(gap), levels.jitterMs(), fields.marker ? 1 : 0,
                 static_cast<unsigned>(fields.sequence), static_cast<unsigned>(fields.timestamp));
    std::fflush(m_csvLog);
  }
}

// Late, duplicate and refused packets are released here; on psDecoded the
// packet is queued (or, without buffering, still the caller's).
uint32_t InboundRtpProcessor::queuePacket(RtpPacket* packet, const RtpUtils::RtpHeaderFields_t& fields,
                                          uint64_t nowMs) {
  // Late means older than what has been played: with timestamp 1600 extracted, 1440 lies at -160
  // and is dropped. An equal timestamp is not late by this test. Before the first extraction
  // nothing can be late, and insert() alone decides the place.
  if (m_buffer.hasExtracted() &&
      RtpSerial::timestampDistance(m_buffer.lastExtractedTimestamp(), fields.timestamp) < 0) {
    m_buffer.levels().onLatePacket();
    ++m_packetsDiscarded;
    g_logger->w(kLogTag, "%s late packet (timestamp before already-extracted packet), discarding", m_logName);
    packet->release();
    m_buffer.levels().recalculate();
    return psLatePacket;
  }
  m_buffer.levels().setLastArrival(nowMs);
  m_lastReceivedSequence = fields.sequence;
  m_lastReceivedTimestamp = fields.timestamp;
  // Counts duplicates and packets without a place as well, but not late ones, which have returned
  // above. m_packetsDiscarded counts all three.
  ++m_packetsReceived;
  if (!m_bufferingEnabled) {
    return psDecoded;
  }
  switch (m_buffer.insert({packet, nowMs, fields.sequence, fields.timestamp})) {
    case JitterQueue::irQueued:
      return psDecoded;
    case JitterQueue::irDuplicate:
      ++m_packetsDiscarded;
      g_logger->d(kLogTag, "%s duplicate packet %u, discarding", m_logName, static_cast<unsigned>(fields.sequence));
      break;
    case JitterQueue::irFull:
      ++m_packetsDiscarded;
      g_logger->d(kLogTag, "%s could not find an insertion point for this packet, discarding", m_logName);
      break;
  }
  // Reached for duplicates and a full queue: the buffer has not taken the packet, so it is
  // released here.
  packet->release();
  return psDuplicateOrNoPlace;
}

void InboundRtpProcessor::recordInTimeline(const int16_t* samples, size_t count, const ProcessFlags_t& flags) {
  // The event is opened by the first audio accepted, not by a header, so a talker who sends no
  // audio gets none. When the group keeps no time line the handle stays empty and the question is
  // asked again at the next packet.
  if (!m_rxEvent) {
    m_rxEvent = m_owner.allocateAudioEvent(ConfigurationObjects::TimelineEvent::dirReceived);
    if (!m_rxEvent) {
      return;
    }
    m_rxEvent->setGroupInfo(m_owner.getGroupId(), m_owner.getGroupName());
    // A new event takes the talker's whole state, since the flags name just what changed with this
    // datagram.
    m_rxEvent->rxTxFlags.set(m_header.flags);
    m_rxEvent->rxTxPriority.set(m_header.priority);
    m_rxEvent->setAlias(trimmedAlias(m_header.alias));
    m_rxEvent->setNodeId(nodeIdText(m_header.nodeId));
    m_rxEvent->txId.set(m_header.txId);
    fireTimelineNotification(Timeline::entStarted);
  } else if (flags.headerFlagsChanged || flags.priorityChanged || flags.aliasChanged || flags.nodeIdChanged) {
    if (flags.headerFlagsChanged) m_rxEvent->rxTxFlags.set(m_header.flags);
    if (flags.priorityChanged) m_rxEvent->rxTxPriority.set(m_header.priority);
    if (flags.aliasChanged) m_rxEvent->setAlias(trimmedAlias(m_header.alias));
    if (flags.nodeIdChanged) m_rxEvent->setNodeId(nodeIdText(m_header.nodeId));
    fireTimelineNotification(Timeline::entUpdated);
  }
  if (count > 0) {
    m_rxEvent->writeAudio(samples, count);
  }
}

void InboundRtpProcessor::fireTimelineNotification(int kind) {
  // The time line is asked of the event itself; when it has none, the notification is dropped.
  Timeline* const timeline = m_rxEvent ? m_rxEvent->getTimeline() : nullptr;
  if (timeline != nullptr) {
    timeline->fireEventNotification(kind, m_rxEvent->toJsonString(false).c_str());
  }
}

void InboundRtpProcessor::trimQueueIfNecessary(uint64_t nowMs) {
  // False means that trimming was not enough, and the queue starts again from empty.
  if (!m_buffer.trimIfNecessary(nowMs)) {
    resetQueueNoLock();
  }
}

// ---- buffer state -----------------------------------------------------------------

void InboundRtpProcessor::resetQueueNoLock() {
  m_buffer.reset();
  m_lastReceivedSequence = 0;
  m_lastReceivedTimestamp = 0;
  m_consecutiveMarkers = 0;
  m_lateSequenceRange = m_profile.latePacketSequenceRange;
  m_lateTimestampRange = static_cast<int64_t>(m_profile.latePacketTimestampRangeMs) * 8;
}

void InboundRtpProcessor::releaseBuffer(const char* why) {
  g_logger->d(kLogTag, "%s %s", m_logName, why);
  m_buffer.release();
}

// Needs the intake lock. Emptying the handle is what makes the next accepted audio open a new
// event; with none open nothing happens, so repeated calls do no harm.
void InboundRtpProcessor::commitRxEvent() {
  if (m_rxEvent) {
    m_rxEvent->commit();
    m_rxEvent.reset();
  }
}

// ---- playback -------------------------------------------------------------------

void InboundRtpProcessor::getSourceAudioTraits(bool& muted, int& leftVolumePercent, int& rightVolumePercent,
                                               int& gainPercent) {
  const IInboundRtpProcessorOwner::PlaybackSettings_t settings = m_owner.playbackSettings();
  // A half-duplex group is not heard while it transmits; with full duplex just the output setting
  // counts.
  muted = settings.outputMuted || (settings.transmitting && !settings.fullDuplex);
  leftVolumePercent = settings.outputLevelLeft;
  rightVolumePercent = settings.outputLevelRight;
  gainPercent = settings.outputGain;
}

size_t InboundRtpProcessor::pollSourceAudio(int16_t* buffer, size_t count, bool mix) {
  JitterBuffer::PollResult_t result;
  {
    MutexLock lock(m_lock);
    JitterBuffer::PlayStyle_t style;
    style.silenced = m_silenced.load();
    style.specializerMuted = m_specializerMuted.load();
    // The owner is not asked for a volume when the talker is silenced.
    style.volumePercent = style.silenced ? 100 : m_owner.getRxVolumePerc(this);
    result = m_buffer.poll(buffer, count, mix, style);
  }
  // Outside the scope of the lock, so the owner can call back into this processor without a
  // deadlock.
  if (result.drained) {
    m_owner.onInboundRtpProcessorDrained(m_ssrc);
  }
  return result.produced;
}

// ---- the group's bookkeeping -------------------------------------------------------

uint64_t InboundRtpProcessor::inactivityLimitMs() const {
  // A talker that has sent a talker header can signal its end, so it has a limit of its own. A
  // negative setting becomes 0 and does not turn into a huge unsigned number.
  const int32_t limit =
      m_headerSeen ? m_profile.signalledInboundProcessorInactivityMs : m_profile.inboundProcessorInactivityMs;
  return limit < 0 ? 0 : static_cast<uint64_t>(limit);
}

uint64_t InboundRtpProcessor::referenceTickMs() const {
  // A talker that has announced itself but sent no audio yet is timed from the announcement;
  // measured from 0, it would look idle at once.
  if (m_headerSeen && m_lastPacketMs == 0 && m_startOfTxMs != 0) {
    return m_startOfTxMs;
  }
  return m_lastPacketMs;
}

bool InboundRtpProcessor::canBeRemoved(uint64_t nowMs) {
  MutexLock intake(m_intakeLock);
  MutexLock lock(m_lock);
  const uint64_t limit = inactivityLimitMs();
  const uint64_t reference = referenceTickMs();
  // Stays at 0 when the reference is later than the caller's time, where the unsigned difference
  // would wrap to a huge value. With now 5000 and reference 3000 the talker has been idle for 2000
  // ms.
  const uint64_t idle = nowMs > reference ? nowMs - reference : 0;
  if (idle <= limit) {
    return false;
  }
  // Nothing left to play, or no output to play it.
  if (m_buffer.samplesInQueue() == 0 || !m_attachedToOutput) {
    return true;
  }
  if (m_buffer.isReleased()) {
    // A released queue is still being played, so removal waits until the idle time exceeds
    // kAgedAwayFactor times the limit. That bound lets the processor go even if nobody takes the
    // samples.
    if (idle > kAgedAwayFactor * limit) {
      g_logger->d(kLogTag,
                  "%s queue has aged away, samples are still in queue, but the queue is too old - allowing removal",
                  m_logName);
      return true;
    }
    return false;
  }
  // The end of the transmission may have been lost, and the audio held back for it would not be
  // heard. It is released and the processor kept; a later call then takes the branch for released
  // queues.
  if (m_profile.mode == RtpProfile::jmReleaseOnTxEnd) {
    releaseBuffer("queue not released but no recent activity - forcing queue release");
    return false;
  }
  return true;
}

bool InboundRtpProcessor::isLastTsAgedAway(uint64_t nowMs, int factor) {
  MutexLock intake(m_intakeLock);
  MutexLock lock(m_lock);
  const uint64_t reference = referenceTickMs();
  const uint64_t idle = nowMs > reference ? nowMs - reference : 0;
  // A negative factor counts as 0, since the cast would turn it into a huge one; any idle time
  // above 0 is then too long.
  return idle > inactivityLimitMs() * static_cast<uint64_t>(std::max(0, factor));
}

void InboundRtpProcessor::onTransitionedToZombieState() {
  MutexLock intake(m_intakeLock);
  MutexLock lock(m_lock);
  m_buffer.logStatistics("onTransitionedToZombieState");
  commitRxEvent();
  // A quiet talker keeps no second decoder.
  m_decoders.dropSpare();
}

void InboundRtpProcessor::onTransitionedFromZombieState() {
  MutexLock intake(m_intakeLock);
  MutexLock lock(m_lock);
  // The talker starts as if unknown, so its next header reports its fields as changes again.
  // m_headerSeen, the packet counters and the current decoder are left as they are.
  m_header = TalkerHeader_t{};
  m_ended = false;
  m_silenced = false;
  m_buffer.restart();
  commitRxEvent();
}

void InboundRtpProcessor::releaseRxEvent() {
  MutexLock intake(m_intakeLock);
  commitRxEvent();
}

void InboundRtpProcessor::setCachedAlias(const char* text) {
  MutexLock intake(m_intakeLock);
  // Filled with spaces first: "ALFA" becomes four letters and spaces, and a longer text is cut at
  // the field's size. Null leaves an alias of spaces.
  m_header.alias = RtpUtils::EMPTY_ALIAS_SPACES;
  if (text != nullptr) {
    std::memcpy(m_header.alias.text, text, strnlen(text, sizeof(m_header.alias.text)));
  }
  m_aliasChangePending = true;
}

void InboundRtpProcessor::logStats() {
  // figures() takes both locks itself, so neither may be held here; the logging then works on the
  // copy with the locks free.
  const Figures_t f = figures();
  // Relative to the packets received, not to those sent: 5 lost with 200 received gives 2.5. With
  // none received the division is avoided.
  const double lostPercent =
      f.packetsReceived == 0 ? 0.0 : static_cast<double>(f.packetsLost) / static_cast<double>(f.packetsReceived) * 100;
  g_logger->d(kLogTag,
              "%s logStats: pktsRx=%llu, pktsLost=%llu (%.4f%%), pktsDiscarded=%llu, jit=%.4f, siq=%zu, min=%zu, "
              "max=%zu, trim=%zu, over=%zu, under=%zu, opt=%zu",
              m_logName, static_cast<unsigned long long>(f.packetsReceived),
              static_cast<unsigned long long>(f.packetsLost), lostPercent,
              static_cast<unsigned long long>(f.packetsDiscarded), f.jitterMs, f.samplesInQueue, f.min, f.max,
              f.trimmed, static_cast<size_t>(0), static_cast<size_t>(f.underruns), f.optimal);
}

void InboundRtpProcessor::showInfo(const char* label) {
  // The buffer is all this reads, so the intake lock is not needed and a decoding in progress does
  // not hold it up.
  MutexLock lock(m_lock);
  m_buffer.logStatistics(label != nullptr ? label : "");
}

bool InboundRtpProcessor::isEnded() {
  MutexLock intake(m_intakeLock);
  return m_ended;
}

InboundRtpProcessor::TalkerHeader_t InboundRtpProcessor::talkerHeader() {
  MutexLock intake(m_intakeLock);
  // A copy made under the lock, so the caller does not see a header half updated by process().
  return m_header;
}

InboundRtpProcessor::Figures_t InboundRtpProcessor::figures() {
  // Both locks, because the packet counters belong to the intake and the rest to the buffer; the
  // figures then all describe the same moment.
  MutexLock intake(m_intakeLock);
  MutexLock lock(m_lock);
  Figures_t f;
  const JitterLevels& levels = m_buffer.levels();
  f.released = m_buffer.isReleased();
  f.jitterMs = levels.jitterMs();
  f.samplesInQueue = m_buffer.samplesInQueue();
  f.queuedPackets = m_buffer.queuedPackets();
  f.min = levels.min();
  f.max = levels.max();
  f.trimmed = m_buffer.trimmed();
  f.underruns = levels.underruns();
  f.optimal = levels.optimalOutputBlockSize();
  f.packetsReceived = m_packetsReceived;
  f.packetsLost = m_buffer.packetsLost();
  f.packetsDiscarded = m_packetsDiscarded;
  return f;
}
