// Application data out of a group: blobs (inside RTP on audio groups, behind
// the blob header on presence groups), application RTP payloads, raw
// datagrams, the RTP payload ids whose received packets go to the
// application, and the transmit-begin notifications that go out as blobs
// ahead of a transmission's first voice packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>

#include "engine/groups/IGroupDataOutOwner.h"
#include "engine/rtp/BlobDatagrams.h"
#include "shared/config/BlobAndRtpHeader.h"
#include "shared/memory/SmartBuffer.h"

class IGroupNotifications;

class GroupDataOut {
 public:
  // Threads: "engineMainQ" only, as its group.
  static constexpr const char* kLogTag = "Group";
  // What a receiving connection reads whole; longer datagrams are refused.
  static constexpr size_t kMaxDatagramSize = 4096;

  explicit GroupDataOut(IGroupDataOutOwner& owner) : m_owner(owner) {}
  GroupDataOut(const GroupDataOut&) = delete;
  GroupDataOut& operator=(const GroupDataOut&) = delete;

  // The result says only whether the group's kind took the request; what
  // became of it shows in the sent and send-failed events and the log. An
  // owned buffer (allocated as an array) is freed on every path; otherwise
  // the caller keeps it.
  bool sendBlob(const uint8_t* data, size_t size, const char* blobInfoJson, bool owned, bool suppressEvents);
  bool sendRtp(const uint8_t* payload, size_t size, const char* rtpHeaderJson, bool owned);
  // anyGroup: a raw datagram out of a group of any kind (bridging).
  bool sendRaw(const uint8_t* data, size_t size, bool owned, bool anyGroup);

  // The talker header of the transmission with its begin flag, its SSRC and
  // payload type, as many times as the group's "startTxNotifications" says.
  void sendTxBeginNotifications(const uint8_t* header, size_t headerSize, uint32_t ssrc, uint16_t payloadType);

  // False for a group that is not an audio group.
  bool registerRtpHandler(uint16_t payloadId);
  bool unregisterRtpHandler(uint16_t payloadId);
  bool isRtpHandlerRegistered(uint16_t payloadId) const { return m_rtpHandlers.count(payloadId) != 0; }
  bool hasRtpHandlers() const { return !m_rtpHandlers.empty(); }

  // Encryption room, reused; the group's presence announcements share it.
  SmartBuffer<unsigned char>& encryptionScratch() { return m_scratch; }

 private:
  using SentEvent = void (IGroupNotifications::*)(const char*, const char*);

  // Each is false, with its line, when nothing reached the send routine.
  bool sendDescribedBlob(const uint8_t* data, size_t size, const ConfigurationObjects::BlobInfo& info,
                         bool suppressEvents);
  // The blob in its group's carrier; null, with its line, when it cannot be
  // built.
  IPooledPacket* buildAudioBlob(const uint8_t* data, size_t size, const ConfigurationObjects::BlobInfo& info,
                                const BlobDatagrams::BlobHeader_t& header);
  IPooledPacket* buildPresenceBlob(const uint8_t* data, size_t size, const BlobDatagrams::BlobHeader_t& header);
  bool sendRtpPacket(const uint8_t* payload, size_t size, const ConfigurationObjects::RtpHeader& rtpHeader);
  bool sendRawPacket(const uint8_t* data, size_t size);
  // Encrypts when the group has a password, refuses what a receiver would
  // cut, raises the sent event (when given) and hands the packet on; takes
  // the packet.
  bool dispatchDatagram(IPooledPacket* packet, const char* what, bool allowUdp, bool allowRangers, SentEvent sentEvent);
  void raiseDataEvent(SentEvent event) const;
  bool isKind(ConfigurationObjects::Group::Type_t type) const { return m_owner.getConfiguration().type == type; }

  IGroupDataOutOwner& m_owner;
  std::set<uint16_t> m_rtpHandlers;
  SmartBuffer<unsigned char> m_scratch;
};
