/*
 * Numbers a group's outgoing RTP packets from one shared state. At a begin, continueOrReset hands
 * that state to TxRtpContinuity_t::plan and then either draws a new stream through reset or moves
 * the old one through continueAt. writeHeader stamps the current numbers without changing them,
 * and advance or stepSequence moves on to the next, so the caller must step after writing or two
 * packets share a sequence number. The marker set at a start lasts until the first step.
 */
#include "engine/groups/TxRtpStream.h"

#include "engine/groups/TalkerHeaderSchedule.h"
#include "engine/groups/TxRtpContinuity.h"
#include "engine/rtp/RtpPacket.h"
#include "engine/rtp/RtpUtils.h"
#include "shared/crypto/Random.h"
#include "shared/log/Logger.h"

namespace {

constexpr const char* kTxLogTag = "Group";  // its lines are the group's

}  // namespace

// Payload type, multiplier, framing and block count stay as setEncoding left them.
void TxRtpStream::reset(const ConfigurationObjects::RtpProfile& profile) {
  m_state.ssrc = Crypto::random32();
  m_state.timestamp = Crypto::random32() + 8u * static_cast<uint32_t>(profile.latePacketTimestampRangeMs) + 1u;
  m_state.sequence = static_cast<uint16_t>(Crypto::random16() + profile.latePacketSequenceRange + 1);
  m_state.marker = 1;
  // The request is used up here, so it forces one new stream and not another at the following
  // begin.
  m_state.resetRequired = 0;
}

void TxRtpStream::setEncoding(uint16_t payloadType, uint16_t tsMultiplier, uint16_t framingMs, uint16_t blockCount) {
  m_state.payloadType = payloadType;
  m_state.tsMultiplier = tsMultiplier;
  m_state.framingMs = framingMs;
  m_state.blockCount = blockCount;
}

void TxRtpStream::continueAt(uint16_t sequence, uint32_t timestamp) {
  m_state.marker = 1;
  m_state.sequence = sequence;
  m_state.timestamp = timestamp;
}

// The SSRC and a pending reset request stay as they are.
void TxRtpStream::restartNumbering() {
  m_state.marker = 1;
  m_state.sequence = 1;
  m_state.timestamp = 1;
}

// The 16-bit increment wraps, so 65535 is followed by 0.
void TxRtpStream::stepSequence() {
  m_state.marker = 0;
  ++m_state.sequence;
}

void TxRtpStream::advance(size_t samples, const ConfigurationObjects::EnginePolicyAudio& audio) {
  stepSequence();
  m_state.timestamp += TalkerHeaderSchedule::timestampAdvance(m_state.tsMultiplier, static_cast<uint32_t>(samples),
                                                              static_cast<uint32_t>(audio.internalRate),
                                                              static_cast<uint32_t>(audio.internalChannels));
}

void TxRtpStream::writeHeader(RtpPacket& packet, const uint8_t* extension, size_t extensionSize) const {
  packet.buildHeader(m_state.payloadType, m_state.marker != 0, m_state.ssrc, m_state.sequence, m_state.timestamp,
                     extension, extensionSize, RtpUtils::kTalkerHeaderProfile);
}

void TxRtpStream::continueOrReset(const ConfigurationObjects::Group& config, uint64_t nowMs, uint64_t lastEndMs) {
  // A reference, not a copy: the log line below shows the old timestamp only because it runs
  // before continueAt.
  const TxRtpState_t& rtp = m_state;
  TxRtpContinuityInput_t in;
  in.resetRtpOnTx = config.txAudio.resetRtpOnTx;
  in.resetRequired = rtp.resetRequired != 0;
  in.nowMs = static_cast<int64_t>(nowMs);
  in.lastTxEndMs = static_cast<int64_t>(lastEndMs);
  in.sequence = rtp.sequence;
  in.timestamp = rtp.timestamp;
  in.multiplier = rtp.tsMultiplier;
  in.latePacketSequenceRange = static_cast<uint32_t>(config.rtpProfile.latePacketSequenceRange);
  in.latePacketTimestampRangeMs = static_cast<uint32_t>(config.rtpProfile.latePacketTimestampRangeMs);
  const TxRtpContinuity_t plan = TxRtpContinuity_t::plan(in);
  if (plan.reset) {
    g_logger->d(kTxLogTag, "resetting rtp because of required reset on tx or after tx idle timeout");
    reset(config.rtpProfile);
    return;
  }
  // Without an earlier end there is no gap to report.
  if (lastEndMs != 0) {
    g_logger->d(kTxLogTag, "%llums since last audio sample, rtpTs goes from %u to %u",
                static_cast<unsigned long long>(in.nowMs - in.lastTxEndMs), static_cast<unsigned>(rtp.timestamp),
                static_cast<unsigned>(plan.timestamp));
  }
  continueAt(plan.sequence, plan.timestamp);
}
