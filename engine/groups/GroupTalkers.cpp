// The talkers of an audio group: one inbound processor per SSRC, what the
// group does with each processor's results (receive started and ended,
// priority and silencing, the speaker list, specializer mute, the remembered
// transmission id and arbitration against our own transmission), the
// inbound-check timer that retires quiet talkers to the zombie map, the
// receive tag and volume, and the cached decoders and outputs of bridging.
//
// Threads: "engineMainQ", except inboundCheckTimerCallbackHook on the timer
// thread, which only posts.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <vector>

#include "engine/audio/AudioOutput.h"
#include "engine/codecs/IDecoder.h"
#include "engine/codecs/IEncoder.h"
#include "engine/groups/GroupNotifications.h"
#include "engine/groups/Group.h"
#include "engine/rtp/RtpPacket.h"
#include "engine/rtp/RtpPayloadManager.h"
#include "shared/crypto/Random.h"
#include "shared/log/Logger.h"

namespace {

using TalkerHeader_t = InboundRtpProcessor::TalkerHeader_t;

// Accepted audio and the end of a transmission are left out, because actOnTalkerResult deals with
// both before it asks here. A restart counts as a change even when the header's fields stay the
// same.
bool anyHeaderChange(const InboundRtpProcessor::ProcessFlags_t& flags) {
  return flags.headerFlagsChanged || flags.priorityChanged || flags.aliasChanged || flags.nodeIdChanged ||
         flags.restarted || flags.txIdChanged || flags.voiceChanged;
}

}  // namespace

// --- finding and creating talkers ---------------------------------------------------

TxAdmission& Group::txAdmission() {
  // Made on first use, with the engine's clock when there is an engine and the system clock
  // otherwise.
  if (!m_txAdmission) {
    m_txAdmission = std::make_unique<TxAdmission>(m_engine != nullptr ? m_engine->getClock()
                                                                       : SystemClock::instance());
  }
  return *m_txAdmission;
}

InboundRtpProcessor* Group::findInboundProcessor(uint32_t ssrc) const {
  const auto found = m_processors.find(ssrc);
  return found != m_processors.end() ? found->second.get() : nullptr;
}

// Keeps the last talker looked up as a one-entry cache, as datagrams of one talker tend to come in
// a row. It is a bare pointer into m_processors, so whoever removes a processor must clear it.
// Lookups outside the datagram path pass remember as false and leave the cache alone.
InboundRtpProcessor* Group::getInboundProcessor(uint32_t ssrc, bool remember) {
  if (m_lastUsedProcessor != nullptr && m_lastUsedProcessor->getSsrc() == ssrc) {
    return m_lastUsedProcessor;
  }
  InboundRtpProcessor* const found = findInboundProcessor(ssrc);
  if (found != nullptr && remember) {
    m_lastUsedProcessor = found;
  }
  return found;
}

// A zombie with this SSRC is moved back instead of being replaced, so the processor object goes on
// with what it still holds. It leaves the zombie map before it enters m_processors, which keeps an
// SSRC in one of the two maps at a time.
InboundRtpProcessor* Group::addInboundProcessor(uint32_t ssrc) {
  const auto zombie = m_zombies.find(ssrc);
  if (zombie != m_zombies.end()) {
    g_logger->d(kLogTag, "resurrected inbound zombie processor for %u", ssrc);
    std::unique_ptr<InboundRtpProcessor> revived = std::move(zombie->second.processor);
    m_zombies.erase(zombie);
    revived->onTransitionedFromZombieState();
    InboundRtpProcessor* const result = revived.get();
    m_processors[ssrc] = std::move(revived);
    return result;
  }
  g_logger->d(kLogTag, "created inbound processor for %u", ssrc);
  auto processor = std::make_unique<InboundRtpProcessor>(*this, ssrc, m_engine->getClock());
  // Talkers of a group release their buffer when their transmission ends;
  // the document keeps the mode it was given.
  g_logger->d(kLogTag, "forced RTP profile mode to jmReleaseOnTxEnd for %u", ssrc);
  ConfigurationObjects::RtpProfile profile = m_config.rtpProfile;
  profile.mode = ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd;
  processor->setRtpProfile(profile);
  InboundRtpProcessor* const result = processor.get();
  m_processors[ssrc] = std::move(processor);
  return result;
}

// The number of talkers, zombies included, is capped: every new SSRC seen
// costs a processor, and a flood of made-up ones must not pin the packet
// pool. A zombie makes room first (the one closest to its expiry).
InboundRtpProcessor* Group::createTalker(uint32_t ssrc, uint64_t ctx) {
  // A revival only moves an entry from one map to the other and leaves the total as it was, so the
  // cap does not apply to it.
  const bool revivable = m_zombies.count(ssrc) != 0;
  if (!revivable && m_processors.size() + m_zombies.size() >= InboundRtpProcessor::kMaxProcessorsPerGroup) {
    // Were the cap 10, then 7 live talkers and 3 zombies would cost the zombie with the smallest
    // expiresMs its place, while 10 live talkers would mean a refusal.
    if (m_zombies.empty() || m_processors.size() >= InboundRtpProcessor::kMaxProcessorsPerGroup) {
      ++m_refusedTalkers;
      ++m_rxTraffic.errors;
      // One warning for each spell at the cap: the flag is cleared when cleanup brings the live
      // count below it, and on a join.
      if (!m_talkerCapWarned) {
        m_talkerCapWarned = true;
        g_logger->w(kLogTag, "{%p} %s already has %zu talkers - refusing new talker ssrc %u",
                    static_cast<void*>(this), m_id.c_str(), m_processors.size(), ssrc);
      }
      return nullptr;
    }
    auto oldest = std::min_element(m_zombies.begin(), m_zombies.end(), [](const auto& a, const auto& b) {
      return a.second.expiresMs < b.second.expiresMs;
    });
    g_logger->d(kLogTag, "removed zombie inbound processor for %u", oldest->first);
    // The identity survives the move to the zombie map, so that a revived talker still has its
    // volume level; it goes when the zombie itself is dropped.
    m_talkerIdentities.erase(oldest->first);
    m_zombies.erase(oldest);
  }
  InboundRtpProcessor* const processor = addInboundProcessor(ssrc);
  processor->setRxTag(m_rxTag);
  // Buffering is on only when an output or a bridge can use the audio. registerInboundSources
  // turns it on for existing talkers when an output is registered later.
  processor->setBufferingEnabled(m_output || hasBridgingTargets());
  // The RTCP name may have come in before the talker's first datagram, so it is looked up here.
  const auto cname = m_rtcpCnames.find(ssrc);
  if (cname != m_rtcpCnames.end()) {
    g_logger->d(kLogTag, "added inbound processor %p for ssrc %u with rtcp cname '%s'",
                static_cast<void*>(processor), ssrc, cname->second.alias);
    processor->setCachedAlias(cname->second.alias);
  } else {
    g_logger->d(kLogTag, "added inbound processor %p for ssrc %u", static_cast<void*>(processor), ssrc);
  }
  // The context counts only when the talker is created or revived; that of its later datagrams is
  // not looked at.
  if (ctx == kPriorityContext) {
    processor->setForcedPriority(m_config.priorityTranslation.priority);
  }
  processor->setAnonymousAliasMode(static_cast<int>(m_config.inboundAliasGenerationPolicy));
  processor->setAnonymousAlias(m_config.anonymousAlias.empty() ? _HalvexAlias_t{}
                                                               : aliasFromString(m_config.anonymousAlias));
  startInboundCheckTimer();
  return processor;
}

// Finds or creates the talker for the datagram's SSRC, lets its processor take the datagram, and
// leaves it to actOnTalkerResult to turn the reported flags into group state and notifications.
uint32_t Group::processTalker(uint64_t ctx, const RtpUtils::RtpHeaderFields_t& fields, const uint8_t* datagram,
                              size_t length, uint64_t now) {
  InboundRtpProcessor* processor = getInboundProcessor(fields.ssrc, true);
  if (processor == nullptr) {
    processor = createTalker(fields.ssrc, ctx);
    if (processor == nullptr) {
      return rxOk;  // refused and counted
    }
  }
  // Must be read before process(), which may change it. Comparing the two lets the speaker list be
  // rebuilt once at the end of a transmission, even if further datagrams report the end again.
  const bool earlierEnded = processor->isEnded();
  ProcessFlags_t flags;
  const uint32_t status = processor->process(datagram, length, &flags);
  return actOnTalkerResult(processor, status, flags, earlierEnded, fields, now);
}

// --- acting on a talker's results ---------------------------------------------------

uint32_t Group::actOnTalkerResult(InboundRtpProcessor* processor, uint32_t status, const ProcessFlags_t& flags,
                                  bool earlierEnded, const RtpUtils::RtpHeaderFields_t& fields, uint64_t now) {
  // These two results leave before any group state is touched: no admission entry, no identity and
  // no error count comes from such a datagram.
  if (status == rxSubchannelTagMismatch || status == rxIgnoredSource) {
    return status;
  }
  const bool bridged = hasBridgingTargets();
  const TalkerHeader_t header = processor->talkerHeader();
  // Admission is told before the status is judged, so that an end arriving with a failing status
  // still reaches it.
  txAdmission().setInboundTalker(processor->getSsrc(), header.priority, flags.ended);
  if (flags.aliasChanged || flags.nodeIdChanged || flags.restarted) {
    // Indexing creates the entry the first time; after that the copy is refreshed only when one of
    // these flags is set.
    TalkerIdentity_t& identity = m_talkerIdentities[processor->getSsrc()];
    identity.alias = header.alias;
    identity.nodeId = header.nodeId;
  }
  if (status != rxOk && status != rxHeaderOnly) {
    ++m_rxTraffic.errors;
    // A datagram that fails can still end the transmission. Without this branch the speaker would
    // stay listed and the reception open until the inbound check retires the talker.
    if (!bridged && flags.ended) {
      if (!earlierEnded) {
        rebuildSpeakerListAndNotify();
      }
      makeFinalDeterminationOfRxEnded(now);
    }
    return status;
  }
  if (flags.audioAccepted) {
    m_lastInboundTickMs = now;
  }
  if (flags.priorityChanged) {
    // Only raised here: priorities 3, 7 and 3 in turn leave it at 7. It returns to 0 when the
    // reception ends or the group is joined again.
    m_lastInboundPriority = std::max(m_lastInboundPriority, header.priority);
    setInboundsSilenceBasedOnPriority();
  }
  // Comes after the priority step, so that admission gets the priority this same datagram may have
  // raised.
  if (flags.audioAccepted) {
    txAdmission().noteLastTalker(m_lastInboundPriority, static_cast<int64_t>(now));
  }
  if ((header.flags & RtpUtils::kFlagForgetTxId) != 0) {
    m_rememberedTxId = 0;
    m_rememberedTxIdTickMs = 0;
  }
  // The tick marks when the id changed; repeats of the same id do not refresh it.
  if (header.txId != m_rememberedTxId) {
    m_rememberedTxId = header.txId;
    m_rememberedTxIdTickMs = now;
  }
  // A bridged group stops here: the output, the start, end and speaker notifications and the
  // arbitration below are for groups without bridging targets.
  if (bridged) {
    return status;
  }
  if (flags.audioAccepted && !processor->isAttachedToOutput()) {
    // Reception starts once, however many talkers join it, and a group
    // without an output (whose talkers are never attached) reports it once.
    if (!m_rxStarted) {
      m_rxStarted = true;
      if (IGroupNotifications* const target = notifications()) {
        target->onGroupRxStarted(m_id.c_str(), nullptr);
      }
    }
    if (m_output) {
      // The mark keeps the talker's next datagrams from registering it again, and
      // unregisterInboundSources goes by it to know what to take off.
      processor->setAttachedToOutput(true);
      m_output->registerSource(processor);
    }
  }
  // Returns before arbitration, so a talker that has just finished cannot end our own
  // transmission.
  if (flags.ended) {
    if (!earlierEnded) {
      rebuildSpeakerListAndNotify();
    }
    makeFinalDeterminationOfRxEnded(now);
    return status;
  }
  if (anyHeaderChange(flags)) {
    applySpecializerMute(processor, header);
    rebuildSpeakerListAndNotify();
    // A restart can arrive without accepted audio, for example with a header-only result, in which
    // case the block above has not announced the reception.
    if (flags.restarted && !m_rxStarted) {
      m_rxStarted = true;
      if (IGroupNotifications* const target = notifications()) {
        target->onGroupRxStarted(m_id.c_str(), nullptr);
      }
    }
  }
  // Asked on each datagram that gets this far, not just on header changes, because our own
  // transmission may start while the other talker is already under way.
  if (m_transmitting) {
    arbitrate(header, fields);
  }
  return status;
}

// The mute sticks: a muted talker returns at once, whatever its later headers say, until cleanup
// clears the mute on its way to the zombie map.
void Group::applySpecializerMute(InboundRtpProcessor* processor, const TalkerHeader_t& header) {
  if (processor->isSpecializerMuted() || (header.flags & RtpUtils::kFlagAliasSpecializer) == 0) {
    return;
  }
  if (header.specializerPresent == 0 || header.specializer == 0) {
    g_logger->w(kLogTag, "received indication of specializer-based RX mute but no specializer is present or indicated");
    return;
  }
  // The list names what is to be muted here: with affinities 10 and 20, a talker sending
  // specializer 20 is muted and one sending 30 stays audible.
  const std::vector<uint16_t>& affinities = m_config.specializerAffinities;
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
void Group::arbitrate(const TalkerHeader_t& header, const RtpUtils::RtpHeaderFields_t& fields) {
  const uint32_t r = header.priority;
  const uint32_t m = txPriorityForArbitration();
  // In full duplex both sides may talk at once, so only a strictly higher priority ends our
  // transmission and a tie changes nothing.
  if (m_config.txAudio.fdx) {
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
  // The SSRC fills the upper 32 bits, so the sequence number matters only between equal SSRCs.
  // Theirs with SSRC 2 and sequence 5 is 0x200000005, ours with SSRC 1 and sequence 60000 is
  // 0x10000EA60, so we give way. With different SSRCs, two ends comparing the same way reach
  // opposite answers and just one of them stops.
  const uint64_t theirs = (static_cast<uint64_t>(fields.ssrc) << 32) | fields.sequence;
  const uint64_t mine = (static_cast<uint64_t>(m_rtp.ssrc) << 32) | m_rtp.sequence;
  if (theirs >= mine) {
    m_rtp.resetRequired = 1;
    g_logger->d(kLogTag,
                "non-fdx; other talker has higher algorithmic priority of %llu (mine is %llu), aborting transmission",
                static_cast<unsigned long long>(theirs), static_cast<unsigned long long>(mine));
    // Both priorities are reported as 0, because they were equal and did not decide the matter.
    usurpTransmission(0, 0);
  } else {
    g_logger->d(kLogTag, "non-fdx; other talker with lower algorithmic priority of %llu (mine is %llu) continues to "
                "transmit",
                static_cast<unsigned long long>(theirs), static_cast<unsigned long long>(mine));
  }
}

// The application hears the reason and both priorities before endTx runs. The transmission id is
// also read first, while the transmission is still in place.
void Group::usurpTransmission(int32_t localPriority, int32_t remotePriority) {
  ConfigurationObjects::GroupTxDetail detail;
  detail.id = m_id;
  detail.status = ConfigurationObjects::GroupTxDetail::tsPriorityTooLow;
  detail.localPriority = localPriority;
  detail.remotePriority = remotePriority;
  detail.txId = txIdForArbitration();
  if (IGroupNotifications* const target = notifications()) {
    target->onGroupTxUsurpedByPriority(m_id.c_str(), detail.serializeWrapped().c_str());
  }
  endTx(ConfigurationObjects::GroupTxDetail::tsEnded);
}

// Ends the reception when no live talker holds it open any more. The m_rxStarted test pairs each
// end notice with an earlier start, so callers may ask as often as they like; with no talkers left
// the loop passes at once.
void Group::makeFinalDeterminationOfRxEnded(uint64_t now) {
  if (!m_rxStarted) {
    return;
  }
  for (const auto& entry : m_processors) {
    InboundRtpProcessor& processor = *entry.second;
    // A talker on the output holds the reception open even after its transmission ended, as it may
    // still have audio to play; cleanup takes the mark away.
    if (processor.isAttachedToOutput()) {
      return;
    }
    if (!processor.isEnded() && !processor.isLastTsAgedAway(now, 1)) {
      return;
    }
  }
  m_lastInboundTickMs = 0;
  m_lastInboundPriority = 0;
  m_rxStarted = false;
  txAdmission().clearLastTalker();
  if (IGroupNotifications* const target = notifications()) {
    target->onGroupRxEnded(m_id.c_str(), nullptr);
  }
}

// --- speaker list and silencing -------------------------------------------------------

bool Group::buildRxSpeakerInfo(ConfigurationObjects::GroupTalkers* talkers) {
  // The caller passes a scratch object that is used again and again, so the previous list has to
  // go first.
  talkers->list.clear();
  for (const auto& entry : m_processors) {
    InboundRtpProcessor& processor = *entry.second;
    if (processor.isEnded()) {
      continue;
    }
    const TalkerHeader_t header = processor.talkerHeader();
    ConfigurationObjects::TalkerInformation talker;
    // The alias sits in a fixed array that it may fill without a terminating zero, so its length
    // is bounded by the array.
    talker.alias.assign(header.alias.text, strnlen(header.alias.text, sizeof(header.alias.text)));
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

// Compares the serialized list with the last one kept and notifies only on a difference, so
// callers can ask after any event that might matter. The kept text follows the list even when
// there is nobody to notify. An empty list is reported once, as a null text.
void Group::rebuildSpeakerListAndNotify() {
  IGroupNotifications* const target = notifications();
  if (buildRxSpeakerInfo(&m_talkersScratch)) {
    std::string text = m_talkersScratch.serialize();
    if (text != m_speakersText) {
      m_speakersText = std::move(text);
      if (target != nullptr) {
        target->onGroupRxSpeakersChanged(m_id.c_str(), m_speakersText.c_str(), nullptr);
      }
    }
  } else if (!m_speakersText.empty()) {
    m_speakersText.clear();
    if (target != nullptr) {
      target->onGroupRxSpeakersChanged(m_id.c_str(), nullptr, nullptr);
    }
  }
}

// The first pass finds the highest priority, the second silences whoever is below it: with 2, 5
// and 5, the talker at 2 is silenced and both at 5 are heard. A single talker is never silenced.
void Group::setInboundsSilenceBasedOnPriority() {
  uint8_t highest = 0;
  for (const auto& entry : m_processors) {
    highest = std::max(highest, entry.second->talkerHeader().priority);
  }
  size_t silenced = 0;
  for (const auto& entry : m_processors) {
    const bool lower = entry.second->talkerHeader().priority < highest;
    entry.second->setSilenced(lower);
    silenced += lower ? 1 : 0;
  }
  g_logger->d(kLogTag, "{%p} %s setInboundsSilenceBasedOnPriority processed %zu inbounds, %zu silenced, %zu unsilenced",
              static_cast<void*>(this), m_id.c_str(), m_processors.size(), silenced, m_processors.size() - silenced);
}

// --- the inbound check and zombies ------------------------------------------------------

void Group::startInboundCheckTimer() {
  // A running timer is left as it is, so this can be called for every new talker.
  if (m_inboundCheckTimerId != 0 || m_engine == nullptr) {
    return;
  }
  const int32_t interval = m_engine->getPolicy().internals.rtpExpirationCheckIntervalMs;
  // The armed timer holds a reference, given back when it is cancelled.
  __add_a_reference();
  m_inboundCheckTimerId = m_engine->setTimer(&Group::inboundCheckTimerCallbackHook, this,
                                             static_cast<uint64_t>(interval > 0 ? interval : 250), true);
  // Without a timer there will be no cancel to give the reference back, so it is returned here.
  if (m_inboundCheckTimerId == 0) {
    __release_a_reference();
  }
}

void Group::cancelInboundCheckTimer() {
  if (m_inboundCheckTimerId == 0) {
    return;
  }
  if (m_engine != nullptr) {
    m_engine->cancelTimer(m_inboundCheckTimerId);
  }
  m_inboundCheckTimerId = 0;
  // Comes last: if this was the last reference, nothing of the group may be touched after it.
  __release_a_reference();
}

bool Group::inboundCheckTimerCallbackHook(uint64_t, const void* context) {
  // The timer hands its context over as const, while the posted check changes the group.
  Group* const group = const_cast<Group*>(static_cast<const Group*>(context));
  group->submitTask("checkForExpiredInbounds", [group] { group->checkForExpiredInbounds(); });
  return true;
}

void Group::checkForExpiredInbounds() {
  const uint64_t now = nowMs();
  const bool logStats = logRtpJitterBufferStats();
  // Collected first and cleaned up afterwards, because cleanup erases from m_processors and would
  // break the loop over it.
  std::vector<InboundRtpProcessor*> expired;
  for (const auto& entry : m_processors) {
    InboundRtpProcessor* const processor = entry.second.get();
    if (processor->canBeRemoved(now)) {
      expired.push_back(processor);
    } else if (logStats && now - m_statsLogTickMs >= kTalkerStatsIntervalMs) {
      m_statsLogTickMs = now;
      processor->logStats();
    }
  }
  if (!expired.empty()) {
    g_logger->d(kLogTag, "{%p} %s cleanup starting", static_cast<void*>(this), m_config.name.c_str());
    for (InboundRtpProcessor* processor : expired) {
      cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(processor, now);
    }
    g_logger->d(kLogTag, "{%p} %s cleanup ended", static_cast<void*>(this), m_config.name.c_str());
  }
  // With no live talkers there is nothing left to check; createTalker starts the timer again.
  // Zombies do not need it, as dropStaleCaches removes those.
  if (m_processors.empty()) {
    cancelInboundCheckTimer();
  }
}

// Takes a live talker off the output and parks it in the zombie map, then brings the group's state
// up to date. The erase has to come before the last steps, so that the end of reception, the
// speaker list and the silencing are worked out without this talker.
void Group::cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(InboundRtpProcessor* processor, uint64_t now) {
  const uint32_t ssrc = processor->getSsrc();
  g_logger->d(kLogTag, "cleanupInboundRtpProcessorAndStopSpeakerIfNecessary for %u {%p} audio=%p", ssrc,
              static_cast<void*>(processor), static_cast<void*>(m_output.get()));
  processor->setAttachedToOutput(false);
  if (m_output) {
    m_output->unregisterSource(processor);
  }
  if (m_lastUsedProcessor == processor) {
    m_lastUsedProcessor = nullptr;
  }
  const auto found = m_processors.find(ssrc);
  // Only the very object the map holds is moved; a different processor under the same SSRC stays
  // where it is.
  if (found == m_processors.end() || found->second.get() != processor) {
    return;
  }
  std::unique_ptr<InboundRtpProcessor> owned = std::move(found->second);
  m_processors.erase(found);
  // A revived talker starts unmuted and is judged again by its next header change.
  owned->setSpecializerMuted(false);
  g_logger->d(kLogTag, "zombified inbound processor for %u", ssrc);
  const int32_t lifetime = m_config.rtpProfile.zombieLifetimeMs;
  owned->onTransitionedToZombieState();
  // At a time of 10000 with a lifetime of 5000 the zombie expires at 15000. A lifetime of zero or
  // less expires at once, so the next sweep takes it.
  m_zombies[ssrc] = Zombie_t{std::move(owned), now + static_cast<uint64_t>(lifetime > 0 ? lifetime : 0)};
  txAdmission().removeInboundTalker(ssrc);
  if (m_processors.size() < InboundRtpProcessor::kMaxProcessorsPerGroup) {
    m_talkerCapWarned = false;
  }
  if (!hasBridgingTargets()) {
    makeFinalDeterminationOfRxEnded(now);
    rebuildSpeakerListAndNotify();
  }
  // The talker that left may have had the highest priority, in which case those it silenced must
  // be heard again.
  setInboundsSilenceBasedOnPriority();
}

void Group::notifyInboundRtpProcessorDrained(uint32_t ssrc) {
  // With lazy closure a drained talker stays on the output until the periodic check finds that it
  // can be removed.
  if (m_engine != nullptr && m_engine->getPolicy().internals.enableLazySpeakerClosure) {
    g_logger->d(kLogTag, "ignoring notifyInboundRtpProcessorDrained for ssrc %u due to enableLazySpeakerClosure",
                ssrc);
    return;
  }
  // The notice is handled some time after the talker ran dry, so the talker is looked up again and
  // may be gone by now.
  if (InboundRtpProcessor* const processor = getInboundProcessor(ssrc, false)) {
    cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(processor, nowMs());
  }
}

void Group::removeZombieInbounds(uint64_t now) {
  for (auto it = m_zombies.begin(); it != m_zombies.end();) {
    // A time of 0 stands for everything: it drops zombies whatever their expiry, which
    // deleteInboundProcessors relies on.
    if (now == 0 || it->second.expiresMs <= now) {
      g_logger->d(kLogTag, "removed zombie inbound processor for %u", it->first);
      m_talkerIdentities.erase(it->first);
      it = m_zombies.erase(it);
    } else {
      ++it;
    }
  }
}

// --- the group's own steps of the life cycle ------------------------------------------------

void Group::unregisterInboundSources(AudioOutput* output) {
  if (output == nullptr) {
    return;
  }
  // The attached marks are left set, so that registerInboundSources can put the same talkers on
  // the next output.
  for (const auto& entry : m_processors) {
    if (entry.second->isAttachedToOutput()) {
      output->unregisterSource(entry.second.get());
    }
  }
}

void Group::registerInboundSources(AudioOutput* output) {
  if (output == nullptr) {
    return;
  }
  for (const auto& entry : m_processors) {
    // Every talker gets buffering, but only those marked as attached go on the output now; the
    // others join with their next accepted audio.
    entry.second->setBufferingEnabled(true);
    if (entry.second->isAttachedToOutput()) {
      output->registerSource(entry.second.get());
    }
  }
}

// A start mark left over from an earlier stay would suppress the start notice for the first talker
// after the join.
void Group::resetReceiveStateForJoin() {
  m_rxStarted = false;
  m_lastInboundTickMs = 0;
  m_lastInboundPriority = 0;
  m_rememberedTxId = 0;
  m_rememberedTxIdTickMs = 0;
  m_talkerCapWarned = false;
  txAdmission().clearInboundTalkers();
  txAdmission().clearLastTalker();
}

// Leave has taken them off the output already; a talker still attached is
// taken off here, before it goes.
void Group::deleteInboundProcessors() {
  if (m_output) {
    unregisterInboundSources(m_output.get());
  }
  m_lastUsedProcessor = nullptr;
  m_processors.clear();
  removeZombieInbounds(0);
  m_talkerIdentities.clear();
  // Tested directly rather than through txAdmission(), which would create an admission object only
  // to clear it.
  if (m_txAdmission) {
    m_txAdmission->clearInboundTalkers();
  }
  // Cleared without a notice; the next list with a speaker in it differs from the empty text and
  // is sent.
  m_speakersText.clear();
}

void Group::deleteReceiveContainers() {
  deleteInboundProcessors();
  clearCachedDecodersAndOutputs();
  m_rtcpCnames.clear();
}

void Group::expireRtcpPresence(uint64_t now) {
  const int32_t timeout = m_config.rtpProfile.rtcpPresenceTimeoutMs;
  for (auto it = m_rtcpCnames.begin(); it != m_rtcpCnames.end();) {
    // With a timeout of 10000, a name last seen at 5000 goes at 15000. A timeout of zero or less
    // drops every name on each call. The subtraction is unsigned, so lastSeen must not be later
    // than now.
    if (now - it->second.lastSeen >= static_cast<uint64_t>(timeout > 0 ? timeout : 0)) {
      if (InboundRtpProcessor* const processor = getInboundProcessor(it->first, false)) {
        processor->setCachedAlias(nullptr);
      }
      it = m_rtcpCnames.erase(it);
    } else {
      ++it;
    }
  }
}

// Needs the real time: a now of 0 would make removeZombieInbounds drop every zombie.
void Group::dropStaleCaches(uint64_t now) {
  removeStaleCachedDecoders(now);
  removeStaleCachedOutputs(now);
  removeZombieInbounds(now);
}

// --- receive tag and volume ------------------------------------------------------------------

bool Group::setRxTag(uint16_t tag) {
  if (m_config.type != ConfigurationObjects::Group::gtAudio) {
    g_logger->w(kLogTag, "failed to set rx tag - not an audio group");
    return false;
  }
  // Kept for talkers to come as well: createTalker applies it to new and revived ones, while the
  // loop reaches only those live now.
  m_rxTag = tag;
  for (const auto& entry : m_processors) {
    entry.second->setRxTag(tag);
  }
  return true;
}

bool Group::setRxVolume(int left, int right) {
  if (m_config.type != ConfigurationObjects::Group::gtAudio) {
    g_logger->w(kLogTag, "failed to set rx volume - not an audio group");
    return false;
  }
  m_config.audio.outputLevelLeft = left;
  m_config.audio.outputLevelRight = right;
  if (IGroupNotifications* const target = notifications()) {
    target->onGroupRxVolumeChanged(m_id.c_str(), left, right, nullptr);
  }
  return true;
}

// Called from the processor's playback under its lock: the talker's alias
// and node id come from the group's copy, not from the processor.
int Group::getRxVolumePerc(const InboundRtpProcessor* processor) {
  // 100 leaves the level unchanged. This runs during playback, so a group with no levels set
  // returns before any lookup.
  if (processor == nullptr || (m_rxLevelsByAlias.empty() && m_rxLevelsByNodeId.empty())) {
    return 100;
  }
  const auto found = m_talkerIdentities.find(processor->getSsrc());
  if (found == m_talkerIdentities.end()) {
    return 100;
  }
  return getRxLevelFor(found->second.alias, found->second.nodeId);
}

// --- what the processors ask of the engine ------------------------------------------------

std::unique_ptr<IDecoder> Group::createDecoderForPayloadType(uint16_t payloadType) {
  const RtpPayloadManager* const payloads = m_engine != nullptr ? m_engine->getRtpPayloadManager() : nullptr;
  return payloads != nullptr ? payloads->getDecoderByPayloadType(payloadType) : nullptr;
}

RtpPacket* Group::allocateRtpPacket() { return m_engine != nullptr ? m_engine->allocateRtpPacket() : nullptr; }

bool Group::logRtpJitterBufferStats() const {
  return m_engine != nullptr && m_engine->getPolicy().networking.logRtpJitterBufferStats;
}

// Called from the output's mix: the engine re-posts it, so the talker is not
// taken off the output while the output walks its sources.
void Group::onInboundRtpProcessorDrained(uint32_t ssrc) {
  if (m_engine != nullptr) {
    // The talker is named by its SSRC and not by a pointer, since it may have been removed before
    // the notice is handled.
    m_engine->onNotifyGroupInboundRtpProcessorDrained(m_id.c_str(), ssrc);
  }
}

// --- cached decoders and outputs of bridging -----------------------------------------------

Group::_CachedDecoder_t* Group::addCachedDecoder(uint32_t ssrc, uint16_t payloadType) {
  std::unique_ptr<IDecoder> decoder = createDecoderForPayloadType(payloadType);
  if (!decoder) {
    return nullptr;
  }
  // A decoder that fails to start is stopped before it is destroyed, and nothing is cached for it.
  if (!decoder->start()) {
    decoder->stop();
    return nullptr;
  }
  auto entry = std::make_unique<_CachedDecoder_t>();
  entry->decoder = std::move(decoder);
  _CachedDecoder_t* const result = entry.get();
  // The key holds the SSRC in the upper half and the payload type in the lower: SSRC 1 with type 8
  // gives 0x100000008. A talker that changes its payload type therefore gets a second decoder.
  m_cachedDecoders[(static_cast<uint64_t>(ssrc) << 32) | payloadType] = std::move(entry);
  return result;
}

Group::_CachedOutput_t* Group::addCachedOutput(uint32_t ssrc) {
  const RtpPayloadManager* const payloads = m_engine != nullptr ? m_engine->getRtpPayloadManager() : nullptr;
  if (payloads == nullptr) {
    return nullptr;
  }
  // The encoder comes from this group's own transmit settings, whatever format the talker sent in.
  std::unique_ptr<IEncoder> encoder = payloads->getEncoderByKey(m_config.txAudio.encoderKey, m_config.txAudio.dtx);
  if (!encoder) {
    return nullptr;
  }
  encoder->setFramingMs(static_cast<uint16_t>(m_config.txAudio.framingMs));
  if (!encoder->start()) {
    encoder->stop();
    return nullptr;
  }
  // Passes on what the encoder itself reports rather than the configured values, and only after it
  // has started.
  onAudioCaptureProvidedInfo(encoder->getRtpPayloadType(), encoder->getRtpTsMultiplier(), encoder->getFramingMs(),
                             encoder->getBlockCount(), encoder->getSmoothingTxMs());
  const ConfigurationObjects::RtpProfile& profile = m_config.rtpProfile;
  auto entry = std::make_unique<_CachedOutput_t>();
  entry->encoder = std::move(encoder);
  entry->timestamp = Crypto::random32() + 8u * static_cast<uint32_t>(profile.latePacketTimestampRangeMs) + 1u;
  // Wraps at 16 bits like any RTP sequence number: a random 65535 with a range of 5 gives 65541,
  // stored as 5.
  entry->sequence = static_cast<uint16_t>(Crypto::random16() + profile.latePacketSequenceRange + 1);
  entry->marker = 1;
  _CachedOutput_t* const result = entry.get();
  // Keyed by the SSRC alone, unlike the decoders, so each talker has one encoder and one run of
  // sequence numbers and timestamps.
  m_cachedOutputs[ssrc] = std::move(entry);
  return result;
}

void Group::removeStaleCachedDecoders(uint64_t now) {
  // A negative setting is taken as 0, and a limit of 0 drops every decoder on each sweep. With a
  // limit of 30000, one last used at 5000 goes at 35000.
  const uint64_t limit = static_cast<uint64_t>(std::max(0, m_config.rtpProfile.inboundProcessorInactivityMs));
  for (auto it = m_cachedDecoders.begin(); it != m_cachedDecoders.end();) {
    if (now - it->second->lastUsed >= limit) {
      it->second->decoder->stop();
      it = m_cachedDecoders.erase(it);
    } else {
      ++it;
    }
  }
}

// Dropping an output also drops its sequence and timestamp, so a talker that comes back later gets
// a new stream from new random values.
void Group::removeStaleCachedOutputs(uint64_t now) {
  const uint64_t limit = static_cast<uint64_t>(std::max(0, m_config.rtpProfile.inboundProcessorInactivityMs));
  for (auto it = m_cachedOutputs.begin(); it != m_cachedOutputs.end();) {
    if (now - it->second->lastUsed >= limit) {
      it->second->encoder->stop();
      it = m_cachedOutputs.erase(it);
    } else {
      ++it;
    }
  }
}

// Stops every decoder and encoder before its map destroys it, as the stale sweeps do, but without
// regard to when it was last used.
void Group::clearCachedDecodersAndOutputs() {
  for (auto& entry : m_cachedDecoders) {
    entry.second->decoder->stop();
  }
  m_cachedDecoders.clear();
  for (auto& entry : m_cachedOutputs) {
    entry.second->encoder->stop();
  }
  m_cachedOutputs.clear();
}
