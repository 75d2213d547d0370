/*
 * Judges whether a transmission may begin and fills the talker alias. The receive path records the
 * priority and ended state of talkers, plus the last talker's priority and packet time; the checks
 * read that state without changing it. A default result means admitted, while refuse adds a status
 * and log text, so each check can be asked on its own. The connection check and the alias builder
 * are static and depend on their arguments alone.
 */
#include "engine/groups/TxAdmission.h"

#include <algorithm>
#include <cstring>

#include "shared/utils/BigEndian.h"

namespace {

using Status = TxAdmissionResult_t::Status;

constexpr uint16_t kFlagAliasSpecializer = 0x20;
constexpr uint8_t kContentAlias = 0x01;

TxAdmissionResult_t refuse(Status status, const char* message) {
  TxAdmissionResult_t r;
  r.status = status;
  r.message = message;
  return r;
}

}  // namespace

// The first call for an SSRC adds its entry. An ended talker stays listed without blocking until
// it is removed.
void TxAdmission::setInboundTalker(uint32_t ssrc, uint8_t priority, bool ended) {
  Talker_t& t = m_talkers[ssrc];
  t.priority = priority;
  t.ended = ended;
}

void TxAdmission::removeInboundTalker(uint32_t ssrc) { m_talkers.erase(ssrc); }

void TxAdmission::noteLastTalker(uint8_t priority, int64_t lastPacketMs) {
  m_hasLastTalker = true;
  m_lastTalkerPriority = priority;
  m_lastTalkerPacketMs = lastPacketMs;
}

// The first live talker that qualifies settles the answer, so the map's unordered iteration does
// not affect it. With our priority at 5, a lone live talker at 5 refuses us in half duplex and
// lets us pass in full duplex.
bool TxAdmission::canTxBeginBasedOnInbounds(uint8_t priority, bool fdx) const {
  bool allEnded = true;
  for (const auto& entry : m_talkers) {
    const Talker_t& t = entry.second;
    if (t.ended) {
      continue;
    }
    allEnded = false;
    if (t.priority < priority || (fdx && t.priority == priority)) {
      return true;
    }
  }
  return allEnded;
}

TxAdmissionResult_t TxAdmission::checkInbounds(uint8_t priority, bool fdx) const {
  if (canTxBeginBasedOnInbounds(priority, fdx)) {
    return {};
  }
  return refuse(Status::tsOthersActive, "failed to begin tx - others are or soon will be active");
}

TxAdmissionResult_t TxAdmission::checkConnection(bool joined, int activePath, bool activePathConnected) {
  static const char* const kMessage = "failed to begin tx - not joined/connected";
  if (!joined) {
    return refuse(Status::tsNotJoined, kMessage);
  }
  if ((activePath != 1 && activePath != 2) || !activePathConnected) {
    return refuse(Status::tsNotConnected, kMessage);
  }
  return {};
}

TxAdmissionResult_t TxAdmission::checkReceiveHang(uint8_t priority, bool fdx) const {
  if (!m_hasLastTalker || priority > m_lastTalkerPriority) {
    return {};
  }
  const bool lower = priority < m_lastTalkerPriority;
  if (fdx) {
    if (!lower) {
      return {};
    }
    TxAdmissionResult_t r = refuse(Status::tsPriorityTooLow,
                                   "failed to begin tx - non-fdx and tx priority is too low compared to an existing "
                                   "transmitter");
    r.remotePriority = m_lastTalkerPriority;
    return r;
  }
  const int64_t now = nowMs();
  // The limit itself still counts as hang: a gap of 750 ms is held, 751 passes. With the last
  // packet at 1000 and now at 1300, an equal priority has 1000 + 750 - 1300 = 450 ms left to wait.
  if (now - m_lastTalkerPacketMs > kReceiveHangMs) {
    return {};
  }
  if (lower) {
    TxAdmissionResult_t r =
        refuse(Status::tsPriorityTooLow, "failed to begin tx - non-fdx and tx priority is too low for now");
    r.remotePriority = m_lastTalkerPriority;
    return r;
  }
  TxAdmissionResult_t r = refuse(Status::tsInHangTime, "failed to begin tx - non-fdx and rx is in hang time");
  r.nonFdxMsHangRemaining = m_lastTalkerPacketMs + kReceiveHangMs - now;
  return r;
}

TxAdmissionResult_t TxAdmission::buildAlias(const std::string& alias, bool rxMuteForSpecializer, uint16_t specializer,
                                            uint8_t (&out)[kAliasBytes], uint16_t& flags, uint8_t& contentBits) {
  if (rxMuteForSpecializer) {
    if (specializer == 0) {
      return refuse(Status::tsInvalidParameters,
                    "failed to begin tx - parameters require rx mute alias specializer but no specializer is present");
    }
    if (alias.empty()) {
      return refuse(Status::tsInvalidParameters,
                    "failed to begin tx - parameters require rx mute alias specializer but no alias is present");
    }
  }
  if (alias.empty()) {
    return {};
  }
  // Up to here the outputs are untouched, so a refusal or an empty alias leaves the caller's
  // buffer and bits as they were.
  contentBits |= kContentAlias;
  std::memset(out, ' ', kAliasBytes);
  const size_t limit = rxMuteForSpecializer ? kSpecializedAliasChars : kAliasBytes;
  const size_t n = std::min(alias.size(), limit);
  std::memcpy(out, alias.data(), n);
  if (rxMuteForSpecializer) {
    // The limit of 13 characters leaves room for these three bytes in the 16. Alias "ALPHA" with
    // specializer 0x1234 puts 0 at index 5, 0x12 at 6 and 0x34 at 7, with spaces after.
    out[n] = 0;
    BigEndian::putU16(out + n + 1, specializer);
    flags |= kFlagAliasSpecializer;
  }
  return {};
}
