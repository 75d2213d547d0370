// The receive path of a group: the arrival stage on the reading thread
// (RxArrival: impairment, capture, the bounded hand-over of each read to one
// engine task), then, for each datagram in arrival order on "engineMainQ",
// the receive task that decrypts and dispatches by group kind (raw to the
// application, presence to the node tracking, audio through the ordered RTP
// checks to blobs, application payloads, RTCP names and the talkers), and
// the counting of every failure.
//
// Threads: the arrival part as RxArrival.h says; everything else on
// "engineMainQ".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/groups/IGroupReceiverOwner.h"
#include "engine/groups/RecentDatagrams.h"
#include "engine/groups/RtcpNameCache.h"
#include "engine/groups/RxArrival.h"
#include "engine/groups/RxHealth.h"
#include "engine/rtp/RtpUtils.h"
#include "shared/memory/SmartBuffer.h"

class ReferencedBuffer;

class GroupReceiver final : private IRxDatagramSink {
 public:
  // Threads: arrival on the reading thread, everything else on "engineMainQ".

  // Datagrams a group may have queued or in hand (a read counts its datagrams).
  static constexpr uint32_t kMaxTasksInFlight = RxArrival::kMaxInFlight;
  static constexpr uint64_t kShedLineIntervalMs = RxArrival::kShedLineIntervalMs;
  // At most one line about unreadable presence datagrams this often.
  static constexpr uint64_t kUnreadablePresenceLineIntervalMs = 5000;

  // self: the group, as its log lines show it.
  GroupReceiver(IGroupReceiverOwner& owner, const void* self)
      : m_owner(owner), m_self(self), m_arrival(owner, *this, self) {}
  GroupReceiver(const GroupReceiver&) = delete;
  GroupReceiver& operator=(const GroupReceiver&) = delete;

  // The arrival stage: what the reading threads hand over, and the receive capture.
  RxArrival& arrival() { return m_arrival; }
  const RxArrival& arrival() const { return m_arrival; }
  // The receive task ("engineMainQ"): takes the buffer's reference.
  void onPacketTask(uint64_t ctx, ReferencedBuffer* buffer) override;

  // Counts a failure (GroupRx::Status_t); detail is what its line shows.
  void handleRxStatus(uint32_t status, uint64_t now, uint64_t detail = 0);
  // The group's inbound translation of a payload type.
  uint16_t translatedRtpPayloadTypeForInbound(uint16_t payloadType) const;

  RtcpNameCache& rtcpNames() { return m_rtcpNames; }
  // Drops the names not refreshed for the profile's rtcpPresenceTimeoutMs.
  void expireRtcpPresence(uint64_t now);
  RxHealth& health() { return m_health; }
  const RxHealth& health() const { return m_health; }
  // Datagrams queued or in hand now.
  uint32_t tasksInFlight() const { return m_arrival.tasksInFlight(); }

 private:
  // The receive task, by kind.
  // False when the datagram does not decrypt; datagram and length then
  // follow the clear text.
  bool decrypt(const uint8_t*& datagram, size_t& length);
  uint32_t dispatchByKind(uint64_t ctx, ReferencedBuffer* buffer, const uint8_t*& datagram, size_t& length,
                          uint64_t now, uint64_t* detail);
  void processRaw(const uint8_t* datagram, size_t length, uint64_t now);
  uint32_t processPresence(const uint8_t* datagram, size_t length, uint64_t now);

  // Audio: the checks in their order, each of which may take the datagram.
  // May replace the buffer's bytes (a transmit-begin notification); then
  // datagram and length follow them.
  uint32_t processAudio(uint64_t ctx, ReferencedBuffer* buffer, const uint8_t*& datagram, size_t& length, uint64_t now,
                        uint64_t* detail);
  bool isCiscoCasOrOwn(const RtpUtils::RtpHeaderFields_t& fields) const;
  // False when the datagram goes no further.
  bool takeTransmitBegin(ReferencedBuffer* buffer, const uint8_t*& datagram, size_t& length,
                         RtpUtils::RtpHeaderFields_t& fields);
  // False when the notification must be dropped.
  bool convertTransmitBegin(ReferencedBuffer* buffer, const uint8_t*& datagram, size_t& length);
  bool isTakenByBridging(uint64_t ctx, const uint8_t* datagram, size_t length);
  bool isTakenBeforeTalkers(const uint8_t* datagram, size_t length, const RtpUtils::RtpHeaderFields_t& fields);
  uint32_t processVoice(uint64_t ctx, const RtpUtils::RtpHeaderFields_t& fields, const uint8_t* datagram, size_t length,
                        uint64_t now, uint64_t* detail);
  bool processAsBlob(const uint8_t* datagram, size_t length);
  bool processAsHandledRtp(const uint8_t* datagram, size_t length);
  void processRtcpPacket(const uint8_t* datagram, size_t length, uint32_t datagramSsrc, uint64_t now);
  // Telephone events are only logged; true when the datagram carried them.
  bool logRfc4733Events(const uint8_t* datagram, size_t length, const RtpUtils::RtpHeaderFields_t& fields);

  IGroupReceiverOwner& m_owner;
  const void* const m_self;
  SmartBuffer<unsigned char> m_rxScratch;  // decryption room, reused
  RtcpNameCache m_rtcpNames;
  RxHealth m_health;
  RecentDatagrams m_forwardedRaw;  // what went to the bridges, so that it does not go twice
  RxArrival m_arrival;
  LogInterval m_unreadablePresenceLine{kUnreadablePresenceLineIntervalMs};  // "engineMainQ"
};
