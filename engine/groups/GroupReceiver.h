// The receive path of a group: the arrival stage on the reading thread,
// then one task per datagram on "engineMainQ" that decrypts and dispatches
// by group kind (raw to the application, presence to the node tracking,
// audio through the ordered RTP checks to blobs, application payloads, RTCP
// names and the talkers), and the counting of every failure.
//
// Each group has at most kMaxTasksInFlight receive tasks queued or running:
// a datagram that arrives beyond that is released at once and counted, so a
// flood at one group cannot pile work (and pinned buffers) ahead of the
// engine's own tasks; the kernel's socket buffer sheds what the reader does
// not take.
//
// Threads: onPacketReceived and writeRxCapture on the connection's reader
// or the relay link's thread; everything else on "engineMainQ".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/groups/IGroupReceiverOwner.h"
#include "engine/groups/RecentDatagrams.h"
#include "engine/groups/RtcpNameCache.h"
#include "engine/groups/RxHealth.h"
#include "engine/rtp/RtpUtils.h"
#include "shared/memory/SmartBuffer.h"
#include "shared/net/PacketCapturer.h"
#include "shared/runtime/ThreadAnnotations.h"

class ReferencedBuffer;

class GroupReceiver {
 public:
  // Threads: arrival on the reading thread, everything else on "engineMainQ".

  // Room for a quarter second of 64 talkers sending 20-ms packets while the
  // engine queue is held up, and little enough that the engine's tasks wait
  // behind well under a second of receive work when it is full.
  static constexpr uint32_t kMaxTasksInFlight = 256;
  // At most one line about shed datagrams this often.
  static constexpr uint64_t kShedLineIntervalMs = 5000;

  // self: the group, as its log lines show it.
  GroupReceiver(IGroupReceiverOwner& owner, const void* self) : m_owner(owner), m_self(self) {}
  GroupReceiver(const GroupReceiver&) = delete;
  GroupReceiver& operator=(const GroupReceiver&) = delete;

  // Arrival (reading thread): takes the buffer's reference.
  void onPacketReceived(uint64_t ctx, ReferencedBuffer* buffer);
  // The receive task ("engineMainQ"): takes the buffer's reference.
  void onPacketTask(uint64_t ctx, ReferencedBuffer* buffer);

  // The receive capture, opened and closed on "engineMainQ".
  void setRxCapture(std::unique_ptr<PCapper> capture) HALVEX_EXCLUDES(m_captureLock);
  std::unique_ptr<PCapper> takeRxCapture() HALVEX_EXCLUDES(m_captureLock);
  bool isCapturingRx() const HALVEX_EXCLUDES(m_captureLock);

  // Counts a failure (GroupRx::Status_t); detail is what its line shows.
  void handleRxStatus(uint32_t status, uint64_t now, uint64_t detail = 0);
  // The group's inbound translation of a payload type.
  uint16_t translatedRtpPayloadTypeForInbound(uint16_t payloadType) const;

  RtcpNameCache& rtcpNames() { return m_rtcpNames; }
  // Drops the names not refreshed for the profile's rtcpPresenceTimeoutMs.
  void expireRtcpPresence(uint64_t now);
  RxHealth& health() { return m_health; }
  const RxHealth& health() const { return m_health; }
  // Receive tasks queued or running now.
  uint32_t tasksInFlight() const { return m_tasksInFlight.load(); }

 private:
  class TaskSlot;

  // Arrival: false when the group has no room for another receive task.
  bool admitTask();
  // The receive task: counts what was shed since the last task and, at most
  // once per interval, logs it.
  void accountShed(uint64_t now);

  // Arrival.
  // True when the impairment drops the datagram; its delay blocks the reader.
  bool applyRxImpairment();
  void writeRxCapture(const uint8_t* data, size_t length) HALVEX_EXCLUDES(m_captureLock);
  void submitPacketTask(uint64_t ctx, ReferencedBuffer* buffer);

  // The receive task, by kind.
  // False when the datagram does not decrypt; datagram and length then
  // follow the clear text.
  bool decrypt(const uint8_t*& datagram, size_t& length);
  uint32_t dispatchByKind(uint64_t ctx, ReferencedBuffer* buffer, const uint8_t*& datagram, size_t& length,
                          uint64_t now, uint64_t* detail);
  void processRaw(const uint8_t* datagram, size_t length, uint64_t now);
  uint32_t processPresence(const uint8_t* datagram, size_t length);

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
  // Written by the reader threads, opened and closed on "engineMainQ".
  mutable Mutex m_captureLock;
  std::unique_ptr<PCapper> m_rxCapture HALVEX_GUARDED_BY(m_captureLock);
  SmartBuffer<unsigned char> m_rxScratch;  // decryption room, reused
  RtcpNameCache m_rtcpNames;
  RxHealth m_health;
  // Taken by arrival, given back when a task goes (run, refused or dropped).
  std::atomic<uint32_t> m_tasksInFlight{0};
  std::atomic<uint64_t> m_shedPending{0};  // counted by arrival, taken by the task
  uint64_t m_shedSinceLine = 0;            // "engineMainQ"
  uint64_t m_lastShedLineMs = 0;
  bool m_shedLineWritten = false;
  RecentDatagrams m_forwardedRaw;  // what went to the bridges, so that it does not go twice
};
