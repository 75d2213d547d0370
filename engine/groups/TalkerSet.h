// The talkers of an audio group: one inbound processor per SSRC, created or
// revived from a zombie by the talker's first datagram, taken out of service
// by the inbound check or the drained report into the zombie map, and
// deleted when their zombie lifetime is over. It owns what follows the
// talkers: the results of their datagrams (TalkerResults), transmit
// admission's inbound state, the receive levels and bridging's codecs.
//
// Threads: "engineMainQ", except inboundCheckTimerCallbackHook on the timer
// thread, which only posts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "engine/groups/ITalkerSetOwner.h"
#include "engine/groups/PartTaskHold.h"
#include "engine/groups/RxLevels.h"
#include "engine/groups/TalkerCodecCache.h"
#include "engine/groups/TalkerResults.h"
#include "engine/groups/TxAdmission.h"
#include "engine/rtp/InboundRtpProcessor.h"
#include "engine/rtp/RtpUtils.h"

class AudioOutput;

class TalkerSet {
 public:
  // Threads: "engineMainQ"; only the timer hook runs on the timer thread, and it only posts.
  using Processors = std::map<uint32_t, std::unique_ptr<InboundRtpProcessor>>;

  // self: the group, as its log lines show it.
  TalkerSet(ITalkerSetOwner& owner, const void* self)
      : m_owner(owner), m_self(self), m_results(owner, *this, self), m_codecs(owner) {}
  TalkerSet(const TalkerSet&) = delete;
  TalkerSet& operator=(const TalkerSet&) = delete;

  // The last step of an audio datagram: its talker's processor, made when
  // the SSRC is new; the processor's status.
  uint32_t processTalker(uint64_t ctx, const RtpUtils::RtpHeaderFields_t& fields, const uint8_t* datagram,
                         size_t length, uint64_t now);
  // Null when the group has no talker of that SSRC. remember: the talker
  // becomes the one looked at first.
  InboundRtpProcessor* getInboundProcessor(uint32_t ssrc, bool remember);
  InboundRtpProcessor* findInboundProcessor(uint32_t ssrc) const;

  // The inbound check: armed while there are talkers.
  void startInboundCheckTimer();
  void cancelInboundCheckTimer();
  // The inbound-check task.
  void checkForExpiredInbounds();
  // The engine's re-post of a talker's drained report.
  void notifyInboundRtpProcessorDrained(uint32_t ssrc);
  // Deletes the zombies whose expiry has come; every zombie for 0.
  void removeZombieInbounds(uint64_t now);

  // The talkers move between outputs.
  void unregisterInboundSources(AudioOutput* output);
  void registerInboundSources(AudioOutput* output);
  void resetForJoin();
  // Every talker and zombie goes; a talker still attached is taken off the
  // group's output first.
  void deleteInboundProcessors();
  // False, with its warning, for a group that is not an audio group.
  bool setRxTag(uint16_t tag);

  const Processors& processors() const { return m_processors; }
  size_t getZombieCount() const { return m_zombies.size(); }
  // New talkers refused because the group already had the most it keeps.
  uint64_t getRefusedTalkers() const { return m_refusedTalkers; }
  // The inbound state that transmit admission reads; made on first use.
  TxAdmission& txAdmission();
  TalkerResults& results() { return m_results; }
  TalkerCodecCache& codecs() { return m_codecs; }
  RxLevels& levels() { return m_levels; }

 private:
  friend class PartTaskHold<TalkerSet>;
  struct Zombie_t {
    std::unique_ptr<InboundRtpProcessor> processor;
    uint64_t expiresMs = 0;
  };

  // Null when the group keeps the most talkers it may.
  InboundRtpProcessor* createTalker(uint32_t ssrc, uint64_t ctx);
  // False when there is no room for a new talker of that SSRC.
  bool makeRoomForTalker(uint32_t ssrc);
  // A zombie of that SSRC revived, or a new processor.
  InboundRtpProcessor* addInboundProcessor(uint32_t ssrc);
  void setUpNewTalker(InboundRtpProcessor* processor, uint32_t ssrc, uint64_t ctx);
  static bool inboundCheckTimerCallbackHook(uint64_t id, const void* talkers);
  void submitInboundCheck();
  void cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(InboundRtpProcessor* processor, uint64_t now);

  ITalkerSetOwner& m_owner;
  const void* const m_self;
  Processors m_processors;
  std::map<uint32_t, Zombie_t> m_zombies;
  InboundRtpProcessor* m_lastUsedProcessor = nullptr;  // one of m_processors
  uint16_t m_rxTag = 0;
  uint64_t m_refusedTalkers = 0;
  bool m_talkerCapWarned = false;
  uint64_t m_inboundCheckTimerId = 0;  // 0: not armed
  uint64_t m_statsLogTickMs = 0;
  std::unique_ptr<TxAdmission> m_txAdmission;
  TalkerResults m_results;
  TalkerCodecCache m_codecs;
  RxLevels m_levels;
};
