// The talker header of a group's transmission, its copy with the begin flag
// for the transmit-begin notifications, the alias and node id it carries,
// and the schedule of the voice packets that carry it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/groups/TalkerHeaderSchedule.h"
#include "engine/groups/TxAdmission.h"
#include "engine/rtp/RtpUtils.h"
#include "shared/config/AdvancedTxParams.h"
#include "shared/config/TxAudio.h"

class TimelineEvent;

class TxTalkerHeaders {
 public:
  // Threads: "engineMainQ" only, as its group.

  // At each begin: no header yet, and the flags the group sets itself
  // cleared from the request; the alias (with its specializer) taken in,
  // or the refusal the admission gives for it.
  TxAdmissionResult_t start(ConfigurationObjects::AdvancedTxParams& params);
  // The headers of the transmission (also rebuilt at each gate closing);
  // none with "noHdrExt". nodeId: this node's, null without an engine. The
  // event, when there is one, learns who talks.
  void build(const ConfigurationObjects::AdvancedTxParams& params, const ConfigurationObjects::TxAudio& tx,
             const std::string* nodeId, TimelineEvent* event);
  void resetSchedule(const ConfigurationObjects::TxAudio& tx);
  bool nextPacketCarriesHeader() { return m_schedule.nextPacketCarriesHeader(); }

  const uint8_t* header() const { return m_header; }
  size_t size() const { return m_size; }  // 0: no talker header
  const uint8_t* beginHeader() const { return m_beginHeader; }
  size_t beginSize() const { return m_beginSize; }

 private:
  void describe(const ConfigurationObjects::AdvancedTxParams& params, TimelineEvent& event) const;

  TalkerHeaderSchedule m_schedule;
  uint8_t m_header[RtpUtils::kMaxTalkerHeaderBytes] = {};
  uint8_t m_beginHeader[RtpUtils::kMaxTalkerHeaderBytes] = {};
  size_t m_size = 0;
  size_t m_beginSize = 0;
  uint8_t m_contentBits = 0;
  _HalvexAlias_t m_alias = RtpUtils::EMPTY_ALIAS_SPACES;
  _HalvexNodeId_t m_nodeId{};
};
