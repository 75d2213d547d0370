// Whether a transmission may begin: the talkers the group receives, its
// connection and the receive hang after the last talker. The receive path
// keeps the inbound state up to date; the group asks before it transmits.
// Called on "engineMainQ" only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "shared/config/EventDetails.h"
#include "shared/runtime/Clock.h"

struct TxAdmissionResult_t {
  using Status = ConfigurationObjects::GroupTxDetail::TxStatus_t;

  Status status = Status::tsUndefined;  // tsUndefined: admitted so far
  int32_t remotePriority = 0;           // with tsPriorityTooLow
  int64_t nonFdxMsHangRemaining = 0;    // with tsInHangTime
  const char* message = nullptr;        // the refusal's log line

  bool admitted() const { return status == Status::tsUndefined; }
};

class TxAdmission {
 public:
  // How long the channel stays reserved for the last received talker in
  // half duplex.
  static constexpr int64_t kReceiveHangMs = 750;
  static constexpr size_t kAliasBytes = 16;
  static constexpr size_t kSpecializedAliasChars = 13;

  explicit TxAdmission(const IClock& clock) : m_clock(clock) {}

  // Inbound state, written by the receive path.
  void setInboundTalker(uint32_t ssrc, uint8_t priority, bool ended);
  void removeInboundTalker(uint32_t ssrc);
  void clearInboundTalkers() { m_talkers.clear(); }
  void noteLastTalker(uint8_t priority, int64_t lastPacketMs);
  void clearLastTalker() { m_hasLastTalker = false; }

  // Passes when nobody is received, every received talker has ended, or one
  // that has not ended has a priority below ours (or equal in full duplex).
  bool canTxBeginBasedOnInbounds(uint8_t priority, bool fdx) const;

  TxAdmissionResult_t checkInbounds(uint8_t priority, bool fdx) const;
  // activePath: 1 direct, 2 relay; anything else is not a usable path.
  static TxAdmissionResult_t checkConnection(bool joined, int activePath, bool activePathConnected);
  TxAdmissionResult_t checkReceiveHang(uint8_t priority, bool fdx) const;

  // Fills the 16-byte talker alias: spaces overwritten by up to 16 characters
  // or, when receivers are to mute on the specializer, up to 13 characters,
  // a zero byte and the specializer most significant byte first (and flag
  // 0x20). Content bit 1 marks an alias. Refuses a specializer request
  // without a specializer or without an alias.
  static TxAdmissionResult_t buildAlias(const std::string& alias, bool rxMuteForSpecializer, uint16_t specializer,
                                        uint8_t (&out)[kAliasBytes], uint16_t& flags, uint8_t& contentBits);

 private:
  struct Talker_t {
    uint8_t priority = 0;
    bool ended = false;
  };

  int64_t nowMs() const { return m_clock.nowNanos() / 1000000; }

  const IClock& m_clock;
  std::unordered_map<uint32_t, Talker_t> m_talkers;
  bool m_hasLastTalker = false;
  uint8_t m_lastTalkerPriority = 0;
  int64_t m_lastTalkerPacketMs = 0;
};
