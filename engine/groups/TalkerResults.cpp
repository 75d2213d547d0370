/*
 * Turns the outcome of one processed datagram into group-level effects: transmit admission,
 * playout, notifications and arbitration. actOnTalkerResult() is the entry and runs the steps in a
 * fixed order, leaving early for failed results, for groups that bridge and for talkers that
 * ended. Reception is one state for the whole group, opened by the first accepted audio and closed
 * once no processor is attached or still active. The serialized speaker list is kept, so that a
 * rebuild notifies only when the text differs.
 */
#include "engine/groups/TalkerResults.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/audio/AudioOutput.h"
#include "engine/groups/GroupNotifications.h"
#include "engine/groups/RxStatus.h"
#include "engine/groups/TalkerSet.h"
#include "shared/log/Logger.h"

using namespace GroupRx;

namespace {

constexpr const char* kLogTag = "Group";

// The ended and audioAccepted flags are left out, as actOnTalkerResult() and its steps handle them
// separately.
bool anyHeaderChange(const InboundRtpProcessor::ProcessFlags_t& flags) {
  return flags.headerFlagsChanged || flags.priorityChanged || flags.aliasChanged || flags.nodeIdChanged ||
         flags.restarted || flags.txIdChanged || flags.voiceChanged;
}

}  // namespace

// --- acting on a talker's results ---------------------------------------------------

uint32_t TalkerResults::actOnTalkerResult(InboundRtpProcessor* processor, uint32_t status, const ProcessFlags_t& flags,
                                          bool earlierEnded, const RtpUtils::RtpHeaderFields_t& fields, uint64_t now) {
  // These two results leave before anything is noted, so such a datagram touches neither
  // admission, counters nor the speaker list.
  if (status == rxSubchannelTagMismatch || status == rxIgnoredSource) {
    return status;
  }
  // Taken by value after processing, so the steps below judge this datagram by the same header.
  const TalkerHeader_t header = processor->talkerHeader();
  noteTalker(*processor, header, flags);
  if (status != rxOk && status != rxHeaderOnly) {
    countFailedResult(flags, earlierEnded, now);
    return status;
  }
  noteAcceptedAudio(header, flags, now);
  rememberTxId(header, now);
  // A group that bridges stops here: its talkers are not attached to an output, listed as speakers
  // or arbitrated against its own transmission.
  if (m_owner.hasBridgingTargets()) {
    return status;
  }
  attachToOutput(processor, flags);
  // An ended talker returns before arbitration, so its last packet cannot abort the group's own
  // transmission.
  if (flags.ended) {
    endTalker(earlierEnded, now);
    return status;
  }
  if (anyHeaderChange(flags)) {
    onHeaderChange(processor, header, flags);
  }
  if (m_owner.isTransmitting()) {
    arbitrate(header, fields);
  }
  return status;
}

// Transmit admission and the receive levels follow who talks.
void TalkerResults::noteTalker(const InboundRtpProcessor& processor, const TalkerHeader_t& header,
                               const ProcessFlags_t& flags) {
  // Runs for failed results as well, so admission also learns of a talker that ended with a
  // datagram that was not accepted.
  m_talkers.txAdmission().setInboundTalker(processor.getSsrc(), header.priority, flags.ended);
  if (flags.aliasChanged || flags.nodeIdChanged || flags.restarted) {
    m_talkers.levels().rememberIdentity(processor.getSsrc(), header.alias, header.nodeId);
  }
}

// A failed datagram can still carry the end of the talker, which has to close reception just as an
// accepted one does.
void TalkerResults::countFailedResult(const ProcessFlags_t& flags, bool earlierEnded, uint64_t now) {
  m_owner.countReceiveError();
  if (!m_owner.hasBridgingTargets() && flags.ended) {
    endTalker(earlierEnded, now);
  }
}

void TalkerResults::noteAcceptedAudio(const TalkerHeader_t& header, const ProcessFlags_t& flags, uint64_t now) {
  if (flags.audioAccepted) {
    m_lastInboundTickMs = now;
  }
  if (flags.priorityChanged) {
    // Only ever raised here; it returns to 0 when reception ends or at a join. With talkers of
    // priority 3 and then 5 it stays 5, even if the second one drops to 2. It is updated before
    // noteLastTalker() below, which passes it on.
    m_lastInboundPriority = std::max(m_lastInboundPriority, header.priority);
    setInboundsSilenceBasedOnPriority();
  }
  if (flags.audioAccepted) {
    m_talkers.txAdmission().noteLastTalker(m_lastInboundPriority, static_cast<int64_t>(now));
  }
}

void TalkerResults::rememberTxId(const TalkerHeader_t& header, uint64_t now) {
  // Forgetting comes first, so a header with this flag and a nonzero id stores that id anew and
  // its age starts again at now. Without the flag, an unchanged id keeps its first tick, and later
  // packets do not prolong it.
  if ((header.flags & RtpUtils::kFlagForgetTxId) != 0) {
    m_rememberedTxId = 0;
    m_rememberedTxIdTickMs = 0;
  }
  if (header.txId != m_rememberedTxId) {
    m_rememberedTxId = header.txId;
    m_rememberedTxIdTickMs = now;
  }
}

// Reception starts once, however many talkers join it, and a group without
// an output (whose talkers are never attached) reports it once.
void TalkerResults::attachToOutput(InboundRtpProcessor* processor, const ProcessFlags_t& flags) {
  if (!flags.audioAccepted || processor->isAttachedToOutput()) {
    return;
  }
  reportRxStarted();
  if (AudioOutput* const output = m_owner.audioOutput()) {
    // While this is set, makeFinalDeterminationOfRxEnded() takes the talker as still playing, and
    // later packets do not register it again. TalkerSet clears it at cleanup.
    processor->setAttachedToOutput(true);
    output->registerSource(processor);
  }
}

void TalkerResults::endTalker(bool earlierEnded, uint64_t now) {
  // A repeated end packet leaves the list alone, but the check below still runs, since other
  // talkers may have finished in the meantime.
  if (!earlierEnded) {
    rebuildSpeakerListAndNotify();
  }
  makeFinalDeterminationOfRxEnded(now);
}

void TalkerResults::onHeaderChange(InboundRtpProcessor* processor, const TalkerHeader_t& header,
                                   const ProcessFlags_t& flags) {
  // The mute is settled before the list is rebuilt, so that rxMuted is right in the text sent out.
  // If the mute already caused a rebuild, the second one finds the same text and sends nothing.
  applySpecializerMute(processor, header);
  rebuildSpeakerListAndNotify();
  // A restarted talker that is still attached does not get past the first test in
  // attachToOutput(), so the start is reported from here.
  if (flags.restarted) {
    reportRxStarted();
  }
}

void TalkerResults::applySpecializerMute(InboundRtpProcessor* processor, const TalkerHeader_t& header) {
  // The mute is only ever set here and outlasts later headers without the flag; TalkerSet lifts it
  // when the talker is cleaned up.
  if (processor->isSpecializerMuted() || (header.flags & RtpUtils::kFlagAliasSpecializer) == 0) {
    return;
  }
  if (header.specializerPresent == 0 || header.specializer == 0) {
    g_logger->w(kLogTag, "received indication of specializer-based RX mute but no specializer is present or indicated");
    return;
  }
  const std::vector<uint16_t>& affinities = m_owner.getConfiguration().specializerAffinities;
  if (std::find(affinities.begin(), affinities.end(), header.specializer) != affinities.end()) {
    g_logger->i(kLogTag, "received specializer of %u which requires local rx mute",
                static_cast<unsigned>(header.specializer));
    processor->setSpecializerMuted(true);
    rebuildSpeakerListAndNotify();
  }
}

// A higher priority takes the channel; between equals in half duplex the
// larger SSRC and sequence number wins, and the loser restarts its stream
// next time.
void TalkerResults::arbitrate(const TalkerHeader_t& header, const RtpUtils::RtpHeaderFields_t& fields) {
  const uint32_t r = header.priority;
  const uint32_t m = m_owner.txPriorityForArbitration();
  // In full duplex equal priorities coexist, so there is no tie to break.
  if (m_owner.getConfiguration().txAudio.fdx) {
    if (r > m) {
      g_logger->d(kLogTag, "fdx; other talker has higher priority of %u (mine is %u), aborting transmission", r, m);
      usurpTransmission(static_cast<int32_t>(m), static_cast<int32_t>(r));
    }
    return;
  }
  if (r > m) {
    g_logger->w(kLogTag, "non-fdx; other talker has higher priority of %u (mine is %u), aborting transmission", r, m);
    usurpTransmission(static_cast<int32_t>(m), static_cast<int32_t>(r));
    return;
  }
  if (r < m) {
    return;
  }
  // The SSRC fills the upper 32 bits, so the sequence number counts only when both SSRCs are
  // equal: SSRC 6 with sequence 1 beats SSRC 5 with sequence 900. An exact match goes to the other
  // talker.
  const uint64_t theirs = (static_cast<uint64_t>(fields.ssrc) << 32) | fields.sequence;
  const uint64_t mine = m_owner.ownStreamPosition();
  if (theirs >= mine) {
    m_owner.requireRtpReset();
    g_logger->d(kLogTag,
                "non-fdx; other talker has higher algorithmic priority of %llu (mine is %llu), aborting transmission",
                static_cast<unsigned long long>(theirs), static_cast<unsigned long long>(mine));
    // After a tie both priorities are reported as 0, whatever the shared value was.
    usurpTransmission(0, 0);
  } else {
    g_logger->d(kLogTag,
                "non-fdx; other talker with lower algorithmic priority of %llu (mine is %llu) continues to "
                "transmit",
                static_cast<unsigned long long>(theirs), static_cast<unsigned long long>(mine));
  }
}

// The application is told before the transmission is ended, and the detail takes its txId while
// that transmission is still in place. The detail says tsPriorityTooLow for a lost tie too.
void TalkerResults::usurpTransmission(int32_t localPriority, int32_t remotePriority) {
  const std::string& id = m_owner.getGroupId();
  ConfigurationObjects::GroupTxDetail detail;
  detail.id = id;
  detail.status = ConfigurationObjects::GroupTxDetail::tsPriorityTooLow;
  detail.localPriority = localPriority;
  detail.remotePriority = remotePriority;
  detail.txId = m_owner.txIdForArbitration();
  if (IGroupNotifications* const target = m_owner.notifications()) {
    target->onGroupTxUsurpedByPriority(id.c_str(), detail.serializeWrapped().c_str());
  }
  m_owner.endTransmission(ConfigurationObjects::GroupTxDetail::tsEnded);
}

void TalkerResults::expireRememberedTxId(uint64_t now, uint64_t stickyMs) {
  // The limit is inclusive, so a stickyMs of 0 forgets the id at once. The subtraction is
  // unsigned, so now must come from the same clock as the stored tick.
  if (m_rememberedTxId != 0 && now - m_rememberedTxIdTickMs >= stickyMs) {
    m_rememberedTxId = 0;
    m_rememberedTxIdTickMs = 0;
  }
}

// --- reception started and ended ------------------------------------------------------

void TalkerResults::reportRxStarted() {
  if (m_rxStarted) {
    return;
  }
  m_rxStarted = true;
  if (IGroupNotifications* const target = m_owner.notifications()) {
    target->onGroupRxStarted(m_owner.getGroupId().c_str(), nullptr);
  }
}

void TalkerResults::makeFinalDeterminationOfRxEnded(uint64_t now) {
  if (!m_rxStarted) {
    return;
  }
  // One attached talker is enough to keep reception open, even if it has ended, because its buffer
  // may still be playing. A detached one holds it open only until it has ended or its last
  // timestamp has aged away.
  for (const auto& entry : m_talkers.processors()) {
    InboundRtpProcessor& processor = *entry.second;
    if (processor.isAttachedToOutput()) {
      return;
    }
    if (!processor.isEnded() && !processor.isLastTsAgedAway(now, 1)) {
      return;
    }
  }
  // All state is reset before the notification, so a callback that asks isRxStarted() already gets
  // false.
  m_lastInboundTickMs = 0;
  m_lastInboundPriority = 0;
  m_rxStarted = false;
  m_talkers.txAdmission().clearLastTalker();
  if (IGroupNotifications* const target = m_owner.notifications()) {
    target->onGroupRxEnded(m_owner.getGroupId().c_str(), nullptr);
  }
}

// Drops the state silently, with no end of reception reported. The speaker text is not touched;
// clearSpeakers() does that.
void TalkerResults::resetForJoin() {
  m_rxStarted = false;
  m_lastInboundTickMs = 0;
  m_lastInboundPriority = 0;
  m_rememberedTxId = 0;
  m_rememberedTxIdTickMs = 0;
}

// --- speaker list and silencing -------------------------------------------------------

bool TalkerResults::buildRxSpeakerInfo(ConfigurationObjects::GroupTalkers* talkers) {
  talkers->list.clear();
  for (const auto& entry : m_talkers.processors()) {
    InboundRtpProcessor& processor = *entry.second;
    if (processor.isEnded()) {
      continue;
    }
    const TalkerHeader_t header = processor.talkerHeader();
    ConfigurationObjects::TalkerInformation talker;
    // The length is bounded by the array, so an alias that fills it without a terminator is still
    // read within its limits.
    talker.alias.assign(header.alias.text, strnlen(header.alias.text, sizeof(header.alias.text)));
    // A null node id stays empty, and so does one whose conversion fails, so no partial text gets
    // into the list.
    if (!Utils::isNullNodeId(&header.nodeId) && !Utils::stringFromNodeId(&header.nodeId, &talker.nodeId)) {
      talker.nodeId.clear();
    }
    talker.rxFlags = header.flags;
    talker.txPriority = header.priority;
    talker.txId = header.txId;
    talker.aliasSpecializer = header.specializer;
    talker.rxMuted = processor.isSpecializerMuted();
    talkers->add(std::move(talker));
  }
  return !talkers->list.empty();
}

void TalkerResults::rebuildSpeakerListAndNotify() {
  IGroupNotifications* const target = m_owner.notifications();
  const std::string& id = m_owner.getGroupId();
  if (buildRxSpeakerInfo(&m_talkersScratch)) {
    std::string text = m_talkersScratch.serialize();
    if (text != m_speakersText) {
      // Stored even without a target, so one that appears later hears of the next change and not
      // of the present list. The pointer handed out is into this string and holds until the next
      // rebuild.
      m_speakersText = std::move(text);
      if (target != nullptr) {
        target->onGroupRxSpeakersChanged(id.c_str(), m_speakersText.c_str(), nullptr);
      }
    }
  } else if (!m_speakersText.empty()) {
    m_speakersText.clear();
    if (target != nullptr) {
      // A null list tells the application that nobody is talking any more.
      target->onGroupRxSpeakersChanged(id.c_str(), nullptr, nullptr);
    }
  }
}

void TalkerResults::setInboundsSilenceBasedOnPriority() {
  const auto& processors = m_talkers.processors();
  // The first pass finds the highest priority, the second silences what is below it: of 3, 5 and 5
  // only the 3 is silenced. Ended talkers count as long as they are in the map.
  uint8_t highest = 0;
  for (const auto& entry : processors) {
    highest = std::max(highest, entry.second->talkerHeader().priority);
  }
  size_t silenced = 0;
  for (const auto& entry : processors) {
    const bool lower = entry.second->talkerHeader().priority < highest;
    entry.second->setSilenced(lower);
    silenced += lower ? 1 : 0;
  }
  g_logger->d(kLogTag, "{%p} %s setInboundsSilenceBasedOnPriority processed %zu inbounds, %zu silenced, %zu unsilenced",
              const_cast<void*>(m_self), m_owner.getGroupId().c_str(), processors.size(), silenced,
              processors.size() - silenced);
}
