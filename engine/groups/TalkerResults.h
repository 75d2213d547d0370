// What a group does with the results of its talkers' processors: reception
// started and ended, the last inbound talker and the remembered
// transmission id that transmit admission reads, silencing by priority,
// specializer mute, the speaker list, and the arbitration of a received
// talker against the group's own transmission.
//
// Threads: "engineMainQ" only.
#pragma once

#include <cstdint>
#include <string>

#include "engine/groups/ITalkerSetOwner.h"
#include "engine/rtp/InboundRtpProcessor.h"
#include "engine/rtp/RtpUtils.h"
#include "shared/config/GroupTalkers.h"

class TalkerSet;

class TalkerResults {
 public:
  // Threads: "engineMainQ" only, as its talkers.
  using ProcessFlags_t = InboundRtpProcessor::ProcessFlags_t;
  using TalkerHeader_t = InboundRtpProcessor::TalkerHeader_t;

  // self: the group, as its log lines show it.
  TalkerResults(ITalkerSetOwner& owner, TalkerSet& talkers, const void* self)
      : m_owner(owner), m_talkers(talkers), m_self(self) {}
  TalkerResults(const TalkerResults&) = delete;
  TalkerResults& operator=(const TalkerResults&) = delete;

  // One processed datagram of the processor's talker; the status goes on
  // to the failure handling. earlierEnded: the talker's ended state before
  // the datagram.
  uint32_t actOnTalkerResult(InboundRtpProcessor* processor, uint32_t status, const ProcessFlags_t& flags,
                             bool earlierEnded, const RtpUtils::RtpHeaderFields_t& fields, uint64_t now);

  // Reports the end of reception when no talker is left playing.
  void makeFinalDeterminationOfRxEnded(uint64_t now);
  // Reports the talker list when it changed.
  void rebuildSpeakerListAndNotify();
  // Silences the talkers below the highest priority.
  void setInboundsSilenceBasedOnPriority();
  void resetForJoin();
  void clearSpeakers() { m_speakersText.clear(); }
  // Forgets the remembered transmission id once it is stickyMs old.
  void expireRememberedTxId(uint64_t now, uint64_t stickyMs);

  bool isRxStarted() const { return m_rxStarted; }
  uint64_t getLastInboundTickMs() const { return m_lastInboundTickMs; }
  uint8_t getLastInboundPriority() const { return m_lastInboundPriority; }
  uint32_t getRememberedTxId() const { return m_rememberedTxId; }
  uint64_t getRememberedTxIdTickMs() const { return m_rememberedTxIdTickMs; }
  const std::string& getSpeakersText() const { return m_speakersText; }

 private:
  // The steps of actOnTalkerResult, in their order.
  void noteTalker(const InboundRtpProcessor& processor, const TalkerHeader_t& header, const ProcessFlags_t& flags);
  void countFailedResult(const ProcessFlags_t& flags, bool earlierEnded, uint64_t now);
  void noteAcceptedAudio(const TalkerHeader_t& header, const ProcessFlags_t& flags, uint64_t now);
  void rememberTxId(const TalkerHeader_t& header, uint64_t now);
  void attachToOutput(InboundRtpProcessor* processor, const ProcessFlags_t& flags);
  void endTalker(bool earlierEnded, uint64_t now);
  void onHeaderChange(InboundRtpProcessor* processor, const TalkerHeader_t& header, const ProcessFlags_t& flags);
  void applySpecializerMute(InboundRtpProcessor* processor, const TalkerHeader_t& header);
  void arbitrate(const TalkerHeader_t& header, const RtpUtils::RtpHeaderFields_t& fields);
  void usurpTransmission(int32_t localPriority, int32_t remotePriority);

  void reportRxStarted();
  bool buildRxSpeakerInfo(ConfigurationObjects::GroupTalkers* talkers);

  ITalkerSetOwner& m_owner;
  TalkerSet& m_talkers;
  const void* const m_self;
  bool m_rxStarted = false;
  uint64_t m_lastInboundTickMs = 0;
  uint8_t m_lastInboundPriority = 0;
  uint32_t m_rememberedTxId = 0;
  uint64_t m_rememberedTxIdTickMs = 0;
  std::string m_speakersText;
  ConfigurationObjects::GroupTalkers m_talkersScratch;  // reused for each list
};
