/*
 * Keeps a receive processor per SSRC and routes each datagram to it, creating or reviving the
 * talker on demand and handing the outcome to m_results. A timer, armed when a talker is created,
 * posts a check to the work queue that retires removable talkers. Retiring moves the processor
 * from m_processors to m_zombies, where it waits to be revived by its SSRC or to expire. Both maps
 * own their processors, while the output and m_lastUsedProcessor refer to them by plain pointer,
 * so those references must go before a processor is destroyed.
 */
#include "engine/groups/TalkerSet.h"

#include <algorithm>
#include <vector>

#include "engine/audio/AudioOutput.h"
#include "engine/groups/RxStatus.h"
#include "shared/log/Logger.h"
#include "shared/runtime/TaskExecutor.h"

using namespace GroupRx;

namespace {
constexpr const char* kLogTag = "Group";
// The ctx value for which a newly set up talker gets the priority from the group's
// priorityTranslation.
constexpr uint64_t kPriorityContext = 2;
// Stats lines of the talkers at most this often.
constexpr uint64_t kTalkerStatsIntervalMs = 2001;
}  // namespace

// --- finding and creating talkers ---------------------------------------------------

TxAdmission& TalkerSet::txAdmission() {
  // Created on first use; code that only wants to clear it tests the pointer instead, so as not to
  // create one.
  if (!m_txAdmission) {
    m_txAdmission = std::make_unique<TxAdmission>(m_owner.clock());
  }
  return *m_txAdmission;
}

InboundRtpProcessor* TalkerSet::findInboundProcessor(uint32_t ssrc) const {
  const auto found = m_processors.find(ssrc);
  return found != m_processors.end() ? found->second.get() : nullptr;
}

InboundRtpProcessor* TalkerSet::getInboundProcessor(uint32_t ssrc, bool remember) {
  if (m_lastUsedProcessor != nullptr && m_lastUsedProcessor->getSsrc() == ssrc) {
    return m_lastUsedProcessor;
  }
  InboundRtpProcessor* const found = findInboundProcessor(ssrc);
  // Packets tend to come in runs from one talker, so the last hit is kept to skip the map. One-off
  // lookups pass false and leave it in place; a miss is not stored.
  if (found != nullptr && remember) {
    m_lastUsedProcessor = found;
  }
  return found;
}

uint32_t TalkerSet::processTalker(uint64_t ctx, const RtpUtils::RtpHeaderFields_t& fields, const uint8_t* datagram,
                                  size_t length, uint64_t now) {
  InboundRtpProcessor* processor = getInboundProcessor(fields.ssrc, true);
  if (processor == nullptr) {
    processor = createTalker(fields.ssrc, ctx);
    if (processor == nullptr) {
      return rxOk;  // refused and counted
    }
  }
  // Read before process(), which may itself end the talker; afterwards a first end could not be
  // told from a repeated one.
  const bool earlierEnded = processor->isEnded();
  InboundRtpProcessor::ProcessFlags_t flags;
  const uint32_t status = processor->process(datagram, length, &flags);
  return m_results.actOnTalkerResult(processor, status, flags, earlierEnded, fields, now);
}

InboundRtpProcessor* TalkerSet::createTalker(uint32_t ssrc, uint64_t ctx) {
  if (!makeRoomForTalker(ssrc)) {
    return nullptr;
  }
  InboundRtpProcessor* const processor = addInboundProcessor(ssrc);
  setUpNewTalker(processor, ssrc, ctx);
  // Called for every new talker: it does nothing while the timer is armed, and arms it again after
  // a check cancelled it for lack of talkers.
  startInboundCheckTimer();
  return processor;
}

// The number of talkers, zombies included, is capped: every new SSRC seen
// costs a processor, and a flood of made-up ones must not pin the packet
// pool. A zombie makes room first (the one closest to its expiry).
bool TalkerSet::makeRoomForTalker(uint32_t ssrc) {
  const size_t cap = InboundRtpProcessor::kMaxProcessorsPerGroup;
  const bool revivable = m_zombies.count(ssrc) != 0;
  // A zombie with this SSRC is already in the sum and only changes maps, so reviving it adds
  // nothing. With a cap of 4, three talkers and one zombie, another SSRC is at the limit and costs
  // that zombie its place.
  if (revivable || m_processors.size() + m_zombies.size() < cap) {
    return true;
  }
  if (m_zombies.empty() || m_processors.size() >= cap) {
    ++m_refusedTalkers;
    m_owner.countReceiveError();
    // Each refusal is counted but only the first is logged, so a flood of SSRCs does not fill the
    // log. A cleanup that brings the talkers below the cap, or a join, allows the warning again.
    if (!m_talkerCapWarned) {
      m_talkerCapWarned = true;
      g_logger->w(kLogTag, "{%p} %s already has %zu talkers - refusing new talker ssrc %u", const_cast<void*>(m_self),
                  m_owner.getGroupId().c_str(), m_processors.size(), ssrc);
    }
    return false;
  }
  auto oldest = std::min_element(m_zombies.begin(), m_zombies.end(),
                                 [](const auto& a, const auto& b) { return a.second.expiresMs < b.second.expiresMs; });
  g_logger->d(kLogTag, "removed zombie inbound processor for %u", oldest->first);
  // The SSRC is read from the entry, so this has to come before the erase, which invalidates the
  // iterator.
  m_levels.forgetIdentity(oldest->first);
  m_zombies.erase(oldest);
  return true;
}

InboundRtpProcessor* TalkerSet::addInboundProcessor(uint32_t ssrc) {
  const auto zombie = m_zombies.find(ssrc);
  if (zombie != m_zombies.end()) {
    g_logger->d(kLogTag, "resurrected inbound zombie processor for %u", ssrc);
    // Ownership is taken out before the entry is erased, or the processor would be destroyed with
    // it. A revived processor keeps the RTP profile it was given at creation.
    std::unique_ptr<InboundRtpProcessor> revived = std::move(zombie->second.processor);
    m_zombies.erase(zombie);
    revived->onTransitionedFromZombieState();
    InboundRtpProcessor* const result = revived.get();
    m_processors[ssrc] = std::move(revived);
    return result;
  }
  g_logger->d(kLogTag, "created inbound processor for %u", ssrc);
  auto processor = std::make_unique<InboundRtpProcessor>(m_owner.processorOwner(), ssrc, m_owner.clock());
  // Talkers of a group release their buffer when their transmission ends;
  // the document keeps the mode it was given.
  g_logger->d(kLogTag, "forced RTP profile mode to jmReleaseOnTxEnd for %u", ssrc);
  ConfigurationObjects::RtpProfile profile = m_owner.getConfiguration().rtpProfile;
  profile.mode = ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd;
  processor->setRtpProfile(profile);
  InboundRtpProcessor* const result = processor.get();
  m_processors[ssrc] = std::move(processor);
  return result;
}

// Runs for revived talkers too, so a tag, output or alias policy that changed while the processor
// was a zombie is applied on its return.
void TalkerSet::setUpNewTalker(InboundRtpProcessor* processor, uint32_t ssrc, uint64_t ctx) {
  const ConfigurationObjects::Group& config = m_owner.getConfiguration();
  processor->setRxTag(m_rxTag);
  // Buffered audio needs a consumer, either an output or a bridge target. If an output comes
  // later, registerInboundSources() turns buffering on.
  processor->setBufferingEnabled(m_owner.audioOutput() != nullptr || m_owner.hasBridgingTargets());
  if (const char* const alias = m_owner.rtcpAliasFor(ssrc)) {
    g_logger->d(kLogTag, "added inbound processor %p for ssrc %u with rtcp cname '%s'", static_cast<void*>(processor),
                ssrc, alias);
    processor->setCachedAlias(alias);
  } else {
    g_logger->d(kLogTag, "added inbound processor %p for ssrc %u", static_cast<void*>(processor), ssrc);
  }
  // Looked at only when the talker is set up; later datagrams with another ctx do not change its
  // priority.
  if (ctx == kPriorityContext) {
    processor->setForcedPriority(config.priorityTranslation.priority);
  }
  processor->setAnonymousAliasMode(static_cast<int>(config.inboundAliasGenerationPolicy));
  processor->setAnonymousAlias(config.anonymousAlias.empty() ? _HalvexAlias_t{}
                                                             : RxLevels::aliasFromString(config.anonymousAlias));
}

// --- the inbound check and zombies ------------------------------------------------------

void TalkerSet::startInboundCheckTimer() {
  const ConfigurationObjects::EnginePolicy* const policy = m_owner.enginePolicy();
  if (m_inboundCheckTimerId != 0 || policy == nullptr) {
    return;
  }
  const int32_t interval = policy->internals.rtpExpirationCheckIntervalMs;
  // The armed timer holds a reference, given back when it is cancelled.
  m_owner.holdGroup();
  // An interval of 0 or less becomes 250 ms.
  m_inboundCheckTimerId = m_owner.setTimer(&TalkerSet::inboundCheckTimerCallbackHook, this,
                                           static_cast<uint64_t>(interval > 0 ? interval : 250), true);
  // Without a timer cancelInboundCheckTimer() returns early and would not give the reference back,
  // so it is released here.
  if (m_inboundCheckTimerId == 0) {
    m_owner.releaseGroup();
  }
}

void TalkerSet::cancelInboundCheckTimer() {
  if (m_inboundCheckTimerId == 0) {
    return;
  }
  m_owner.cancelTimer(m_inboundCheckTimerId);
  m_inboundCheckTimerId = 0;
  // Comes last, after the id is cleared, because the set should not rely on the timer's reference
  // from here on.
  m_owner.releaseGroup();
}

bool TalkerSet::inboundCheckTimerCallbackHook(uint64_t, const void* context) {
  const_cast<TalkerSet*>(static_cast<const TalkerSet*>(context))->submitInboundCheck();
  return true;
}

// The timer callback only queues the check, as the talker maps belong to the work queue. Without a
// queue this tick is dropped and the timer stays armed.
void TalkerSet::submitInboundCheck() {
  TaskExecutor* const queue = m_owner.workQueue();
  if (queue == nullptr) {
    return;
  }
  queue->submit("checkForExpiredInbounds",
                [self = PartTaskHold<TalkerSet>(this)]() mutable { self->checkForExpiredInbounds(); });
}

void TalkerSet::checkForExpiredInbounds() {
  const uint64_t now = m_owner.nowMs();
  const ConfigurationObjects::EnginePolicy* const policy = m_owner.enginePolicy();
  const bool logStats = policy != nullptr && policy->networking.logRtpJitterBufferStats;
  // Collected first and cleaned up afterwards, because the cleanup erases from m_processors and
  // would invalidate the iterator of the loop.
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
    const char* const name = m_owner.getConfiguration().name.c_str();
    g_logger->d(kLogTag, "{%p} %s cleanup starting", const_cast<void*>(m_self), name);
    for (InboundRtpProcessor* processor : expired) {
      cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(processor, now);
    }
    g_logger->d(kLogTag, "{%p} %s cleanup ended", const_cast<void*>(m_self), name);
  }
  // Zombies do not keep the timer armed; removeZombieInbounds() expires them separately.
  if (m_processors.empty()) {
    cancelInboundCheckTimer();
  }
}

void TalkerSet::cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(InboundRtpProcessor* processor, uint64_t now) {
  const uint32_t ssrc = processor->getSsrc();
  AudioOutput* const output = m_owner.audioOutput();
  g_logger->d(kLogTag, "cleanupInboundRtpProcessorAndStopSpeakerIfNecessary for %u {%p} audio=%p", ssrc,
              static_cast<void*>(processor), static_cast<void*>(output));
  // Cleared before the final determination below, and the source is unregistered while the
  // processor is still owned by the map.
  processor->setAttachedToOutput(false);
  if (output != nullptr) {
    output->unregisterSource(processor);
  }
  if (m_lastUsedProcessor == processor) {
    m_lastUsedProcessor = nullptr;
  }
  const auto found = m_processors.find(ssrc);
  // If the map holds a different processor for this SSRC, or none, the one passed in is detached
  // only and nothing is retired.
  if (found == m_processors.end() || found->second.get() != processor) {
    return;
  }
  std::unique_ptr<InboundRtpProcessor> owned = std::move(found->second);
  m_processors.erase(found);
  // Lifted so that a talker who comes back is not muted by a specializer from its earlier
  // transmission.
  owned->setSpecializerMuted(false);
  g_logger->d(kLogTag, "zombified inbound processor for %u", ssrc);
  const int32_t lifetime = m_owner.getConfiguration().rtpProfile.zombieLifetimeMs;
  owned->onTransitionedToZombieState();
  // At now = 10000 with a lifetime of 5000 the zombie expires at 15000. A lifetime of 0 or less
  // expires at now, so the next removeZombieInbounds() takes it.
  m_zombies[ssrc] = Zombie_t{std::move(owned), now + static_cast<uint64_t>(lifetime > 0 ? lifetime : 0)};
  txAdmission().removeInboundTalker(ssrc);
  if (m_processors.size() < InboundRtpProcessor::kMaxProcessorsPerGroup) {
    m_talkerCapWarned = false;
  }
  // The talker has left m_processors by now, so neither the end of reception nor the speaker list
  // counts it any more.
  if (!m_owner.hasBridgingTargets()) {
    m_results.makeFinalDeterminationOfRxEnded(now);
    m_results.rebuildSpeakerListAndNotify();
  }
  // The retired talker may have held the highest priority: when a 5 leaves and a 3 remains, the 3
  // must be heard again.
  m_results.setInboundsSilenceBasedOnPriority();
}

void TalkerSet::notifyInboundRtpProcessorDrained(uint32_t ssrc) {
  const ConfigurationObjects::EnginePolicy* const policy = m_owner.enginePolicy();
  // With lazy closure a drained talker stays attached until the periodic check finds it removable.
  if (policy != nullptr && policy->internals.enableLazySpeakerClosure) {
    g_logger->d(kLogTag, "ignoring notifyInboundRtpProcessorDrained for ssrc %u due to enableLazySpeakerClosure", ssrc);
    return;
  }
  if (InboundRtpProcessor* const processor = getInboundProcessor(ssrc, false)) {
    cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(processor, m_owner.nowMs());
  }
}

void TalkerSet::removeZombieInbounds(uint64_t now) {
  for (auto it = m_zombies.begin(); it != m_zombies.end();) {
    // A now of 0 removes every zombie whatever its expiry; deleteInboundProcessors() relies on
    // this.
    if (now == 0 || it->second.expiresMs <= now) {
      g_logger->d(kLogTag, "removed zombie inbound processor for %u", it->first);
      m_levels.forgetIdentity(it->first);
      it = m_zombies.erase(it);
    } else {
      ++it;
    }
  }
}

// --- the group's own steps of the life cycle ------------------------------------------------

void TalkerSet::unregisterInboundSources(AudioOutput* output) {
  if (output == nullptr) {
    return;
  }
  // The attached flag is left set, so registerInboundSources() can put the same talkers on the
  // next output.
  for (const auto& entry : m_processors) {
    if (entry.second->isAttachedToOutput()) {
      output->unregisterSource(entry.second.get());
    }
  }
}

void TalkerSet::registerInboundSources(AudioOutput* output) {
  if (output == nullptr) {
    return;
  }
  for (const auto& entry : m_processors) {
    // Buffering goes on for all talkers, but only attached ones are registered; the others join
    // through attachToOutput() with their next accepted audio.
    entry.second->setBufferingEnabled(true);
    if (entry.second->isAttachedToOutput()) {
      output->registerSource(entry.second.get());
    }
  }
}

// Existing processors and zombies are kept; only the state derived from them is reset.
void TalkerSet::resetForJoin() {
  m_results.resetForJoin();
  m_talkerCapWarned = false;
  txAdmission().clearInboundTalkers();
  txAdmission().clearLastTalker();
}

// Leave has taken them off the output already; a talker still attached is
// taken off here, before it goes.
void TalkerSet::deleteInboundProcessors() {
  // The output refers to the processors by plain pointer, so they are unregistered before the map
  // is cleared and destroys them.
  unregisterInboundSources(m_owner.audioOutput());
  m_lastUsedProcessor = nullptr;
  m_processors.clear();
  removeZombieInbounds(0);
  m_levels.forgetIdentities();
  // Tested directly, since txAdmission() would create the object just to clear it.
  if (m_txAdmission) {
    m_txAdmission->clearInboundTalkers();
  }
  m_results.clearSpeakers();
}

bool TalkerSet::setRxTag(uint16_t tag) {
  if (m_owner.getConfiguration().type != ConfigurationObjects::Group::gtAudio) {
    g_logger->w(kLogTag, "failed to set rx tag - not an audio group");
    return false;
  }
  // Kept for talkers still to come; zombies are not updated here but receive it in
  // setUpNewTalker() when revived.
  m_rxTag = tag;
  for (const auto& entry : m_processors) {
    entry.second->setRxTag(tag);
  }
  return true;
}
