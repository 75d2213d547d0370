/*
 * Prepares what a group's transmission says about its talker. start() comes first at each begin:
 * it clears the previous state, filters the caller's flags in place and takes the alias in.
 * build() then adds the content bits for node id, subchannel tag and transmission id, fills in the
 * time-line event and writes two headers that differ in the begin flag. It ends by resetting the
 * schedule, which depends on the content bits and the header size worked out just before.
 */
#include "engine/groups/TxTalkerHeaders.h"

#include <cstring>

#include "shared/timeline/TimelineEvent.h"
#include "shared/utils/Text.h"

namespace {

// The header flags the group sets itself; a caller's are cleared.
constexpr uint16_t kCallerFlagsMask = 0xFF8D;

}  // namespace

TxAdmissionResult_t TxTalkerHeaders::start(ConfigurationObjects::AdvancedTxParams& params) {
  m_contentBits = 0;
  m_size = 0;
  m_beginSize = 0;
  // Changed in the caller's own params, so that the build() that follows sees the filtered flags.
  // The mask clears the bits 0x72: a request with 0x0041 goes on as 0x0001, without the begin flag
  // 0x40.
  params.flags &= kCallerFlagsMask;
  m_alias = RtpUtils::EMPTY_ALIAS_SPACES;
  std::memset(&m_nodeId, 0, sizeof(m_nodeId));
  if (params.alias.empty() && !params.receiverRxMuteForAliasSpecializer) {
    return {};
  }
  uint8_t alias[TxAdmission::kAliasBytes];
  const TxAdmissionResult_t built =
      TxAdmission::buildAlias(params.alias, params.receiverRxMuteForAliasSpecializer, params.aliasSpecializer, alias,
                              params.flags, m_contentBits);
  // A refused alias leaves m_alias as the spaces set above.
  if (built.admitted()) {
    std::memcpy(m_alias.text, alias, sizeof(m_alias.text));
  }
  return built;
}

void TxTalkerHeaders::build(const ConfigurationObjects::AdvancedTxParams& params,
                            const ConfigurationObjects::TxAudio& tx, const std::string* nodeId, TimelineEvent* event) {
  // Zeroed before the "noHdrExt" return, so that a rebuild with that setting does not leave the
  // sizes of earlier headers standing.
  m_size = 0;
  m_beginSize = 0;
  if (tx.noHdrExt) {
    return;
  }
  if (event != nullptr && (m_contentBits & RtpUtils::kContentAlias) != 0) {
    event->alias.set(params.alias);
  }
  // Content bits are added here and not taken away: a rebuild keeps those set since start(), which
  // is where they go back to 0.
  if (params.includeNodeId && nodeId != nullptr) {
    m_contentBits |= RtpUtils::kContentNodeId;
    Utils::nodeIdFromString(nodeId->c_str(), &m_nodeId);
    if (event != nullptr) {
      event->nodeId.set(*nodeId);
    }
  }
  if (params.subchannelTag != 0) {
    m_contentBits |= RtpUtils::kContentSubchannelTag;
  }
  if (params.txId != 0) {
    m_contentBits |= RtpUtils::kContentTxId;
  }
  if (event != nullptr) {
    describe(params, *event);
  }
  m_size = RtpUtils::buildHalvexHeader(params.flags, params.priority, m_contentBits, m_header, &m_alias, &m_nodeId,
                                       params.subchannelTag, params.txId);
  // The same content bits and fields as the first header. The cast is needed because | on two
  // 16-bit values gives an int.
  m_beginSize = RtpUtils::buildHalvexHeader(
      static_cast<uint16_t>(params.flags | RtpUtils::kFlagBeginningOfTransmission), params.priority, m_contentBits,
      m_beginHeader, &m_alias, &m_nodeId, params.subchannelTag, params.txId);
  resetSchedule(tx);
}

void TxTalkerHeaders::describe(const ConfigurationObjects::AdvancedTxParams& params, TimelineEvent& event) const {
  // Zero counts as not given: such a field is left unset in the event. The same holds for the
  // three below.
  if (params.flags != 0) {
    event.rxTxFlags.set(params.flags);
  }
  if (params.priority != 0) {
    event.rxTxPriority.set(params.priority);
  }
  if (params.subchannelTag != 0) {
    event.rxTxSubchannelTag.set(params.subchannelTag);
  }
  if (params.txId != 0) {
    event.txId.set(params.txId);
  }
}

void TxTalkerHeaders::resetSchedule(const ConfigurationObjects::TxAudio& tx) {
  m_schedule.reset(m_contentBits, static_cast<uint32_t>(m_size), tx.initialHeaderBurst, tx.extensionSendInterval);
}
