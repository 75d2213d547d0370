// Application data out: blobs (inside RTP on audio groups, behind the blob
// header on presence groups), application RTP payloads, raw datagrams, the
// registered RTP payload ids, and the transmit-begin notifications that go
// out as blobs ahead of a transmission's first voice packet.
#include <memory>

#include "engine/core/GroupNotifications.h"
#include "engine/groups/Group.h"
#include "engine/groups/TxBeginNotification.h"
#include "engine/rtp/BlobDatagrams.h"
#include "engine/rtp/BlobPacket.h"
#include "engine/rtp/GroupDatagrams.h"
#include "engine/rtp/RtpPacket.h"
#include "shared/log/Logger.h"


namespace {

// The caller's buffer, freed (as an array) when the operation ends if the
// group took it over.
class CallerBuffer {
 public:
  CallerBuffer(const uint8_t* data, bool owned) : m_data(data), m_owned(owned) {}
  ~CallerBuffer() {
    if (m_owned) {
      delete[] m_data;
    }
  }
  CallerBuffer(const CallerBuffer&) = delete;
  CallerBuffer& operator=(const CallerBuffer&) = delete;

 private:
  const uint8_t* const m_data;
  const bool m_owned;
};

// A pooled packet that goes back to its pool unless it was handed on.
template <typename Packet>
class PacketHold {
 public:
  explicit PacketHold(Packet* packet) : m_packet(packet) {}
  ~PacketHold() {
    if (m_packet != nullptr) {
      m_packet->release();
    }
  }
  PacketHold(const PacketHold&) = delete;
  PacketHold& operator=(const PacketHold&) = delete;

  Packet* get() const { return m_packet; }
  Packet* handOver() {
    Packet* const packet = m_packet;
    m_packet = nullptr;
    return packet;
  }

 private:
  Packet* m_packet;
};

}  // namespace

// --- blobs -------------------------------------------------------------------------

bool Group::sendBlob(const uint8_t* data, size_t size, const char* blobInfoJson, bool owned, bool suppressEvents) {
  const CallerBuffer caller(data, owned);
  if (m_config.type != ConfigurationObjects::Group::gtAudio && m_config.type != ConfigurationObjects::Group::gtPresence) {
    g_logger->e(kLogTag, "failed to send blob  - not an audio or presence group");
    if (!suppressEvents) {
      raiseDataEvent(&IGroupNotifications::onGroupBlobSendFailed);
    }
    return false;
  }
  ConfigurationObjects::BlobInfo info;
  if (blobInfoJson == nullptr || !info.deserialize(blobInfoJson)) {
    info.clear();  // what the application did not describe takes the defaults
  }
  if (!sendDescribedBlob(data, size, info, suppressEvents) && !suppressEvents) {
    raiseDataEvent(&IGroupNotifications::onGroupBlobSendFailed);
  }
  return true;
}

// False, with its line, when the blob did not reach the send routine; the
// sent event is raised only for a blob that did, when suppressEvents is clear.
bool Group::sendDescribedBlob(const uint8_t* data, size_t size, const ConfigurationObjects::BlobInfo& info,
                              bool suppressEvents) {
  if (!m_joined) {
    g_logger->e(kLogTag, "failed to send blob - not joined");
    return false;
  }
  if (data == nullptr && size != 0) {
    g_logger->e(kLogTag, "failed to send blob - no data");
    return false;
  }
  BlobDatagrams::BlobHeader_t header;
  if (!BlobDatagrams::blobHeaderFor(info, m_engine->getNodeId(), &header)) {
    // Sent with a null target it would reach every node.
    g_logger->e(kLogTag, "failed to send blob - invalid target node id '%s'", info.target.c_str());
    return false;
  }

  const bool audio = m_config.type == ConfigurationObjects::Group::gtAudio;
  IPooledPacket* packet = nullptr;
  if (audio) {
    if (info.rtpHeader.pt < 0) {
      g_logger->e(kLogTag, "invalid payload type");
      return false;
    }
    PacketHold<RtpPacket> rtp(m_engine->allocateRtpPacket());
    if (rtp.get() == nullptr) {
      g_logger->f(kLogTag, "cannot allocate outbound rtp packet");
      return false;
    }
    if (!BlobDatagrams::buildAudioGroupBlob(rtp.get(), header, info.rtpHeader, data, size)) {
      g_logger->e(kLogTag, "blob buildHeader failure");
      return false;
    }
    packet = rtp.handOver();
  } else {
    PacketHold<BlobPacket> blob(m_engine->allocateBlobPacket());
    if (blob.get() == nullptr) {
      g_logger->f(kLogTag, "cannot allocate outbound blob packet");
      return false;
    }
    if (!BlobDatagrams::buildPresenceGroupBlob(blob.get(), header, data, size)) {
      g_logger->e(kLogTag, "blob data load failure");
      return false;
    }
    packet = blob.handOver();
  }
  return dispatchDatagram(packet, "blob", audio, true,
                          suppressEvents ? nullptr : &IGroupNotifications::onGroupBlobSent);
}

// --- application RTP ---------------------------------------------------------------

bool Group::sendRtp(const uint8_t* payload, size_t size, const char* rtpHeaderJson, bool owned) {
  const CallerBuffer caller(payload, owned);
  if (m_config.type != ConfigurationObjects::Group::gtAudio) {
    g_logger->e(kLogTag, "failed to send rtp - not an audio group");
    raiseDataEvent(&IGroupNotifications::onGroupRtpSendFailed);
    return false;
  }
  ConfigurationObjects::RtpHeader rtpHeader;
  if (rtpHeaderJson == nullptr || !rtpHeader.deserialize(rtpHeaderJson)) {
    g_logger->e(kLogTag, "failed to send rtp - cannot deserialize json");
    raiseDataEvent(&IGroupNotifications::onGroupRtpSendFailed);
    return false;
  }
  if (!sendRtpPacket(payload, size, rtpHeader)) {
    raiseDataEvent(&IGroupNotifications::onGroupRtpSendFailed);
  }
  return true;
}

bool Group::sendRtpPacket(const uint8_t* payload, size_t size, const ConfigurationObjects::RtpHeader& rtpHeader) {
  if (rtpHeader.pt < 0) {
    g_logger->e(kLogTag, "invalid payload type");
    return false;
  }
  if (!m_joined) {
    g_logger->e(kLogTag, "failed to send rtp - not joined");
    return false;
  }
  if (payload == nullptr && size != 0) {
    g_logger->e(kLogTag, "failed to send rtp - no payload");
    return false;
  }
  PacketHold<RtpPacket> rtp(m_engine->allocateRtpPacket());
  if (rtp.get() == nullptr) {
    g_logger->f(kLogTag, "cannot allocate outbound rtp packet");
    return false;
  }
  if (!rtp.get()->buildSkeleton(nullptr, 0, payload, size)) {
    g_logger->e(kLogTag, "send rtp buildSkeleton failure");
    return false;
  }
  if (!rtp.get()->buildHeader(static_cast<uint16_t>(rtpHeader.pt), rtpHeader.marker, rtpHeader.ssrc, rtpHeader.seq,
                              rtpHeader.ts, nullptr, 0, 0)) {
    g_logger->e(kLogTag, "send rtp buildHeader failure");
    return false;
  }
  return dispatchDatagram(rtp.handOver(), "rtp", true, true, &IGroupNotifications::onGroupRtpSent);
}

// --- raw datagrams -----------------------------------------------------------------

bool Group::sendRaw(const uint8_t* data, size_t size, const char*, bool owned, bool anyGroup) {
  const CallerBuffer caller(data, owned);
  if (!anyGroup && m_config.type != ConfigurationObjects::Group::gtRaw) {
    g_logger->e(kLogTag, "failed to send raw  - not a raw group");
    raiseDataEvent(&IGroupNotifications::onGroupRawSendFailed);
    return false;
  }
  if (!sendRawPacket(data, size)) {
    raiseDataEvent(&IGroupNotifications::onGroupRawSendFailed);
  }
  return true;
}

bool Group::forwardRawBuffer(const uint8_t* data, size_t size) { return sendRaw(data, size, nullptr, false, true); }

bool Group::sendRawPacket(const uint8_t* data, size_t size) {
  if (!m_joined) {
    g_logger->e(kLogTag, "failed to send raw - not joined");
    return false;
  }
  PacketHold<BlobPacket> blob(m_engine->allocateBlobPacket());
  if (blob.get() == nullptr) {
    g_logger->f(kLogTag, "cannot allocate outbound packet");
    return false;
  }
  if (!GroupDatagrams::buildRawDatagram(blob.get(), data, size)) {
    g_logger->e(kLogTag, "raw data load failure");
    return false;
  }
  return dispatchDatagram(blob.handOver(), "raw", false, false, &IGroupNotifications::onGroupRawSent);
}

// --- the common end of every send --------------------------------------------------

bool Group::dispatchDatagram(IPooledPacket* packet, const char* what, bool allowUdp, bool allowRangers,
                             void (IGroupNotifications::*sentEvent)(const char*, const char*)) {
  PacketHold<IPooledPacket> hold(packet);
  if (m_encryptor != nullptr && !packet->encrypt(m_encryptor.get(), &m_dataOutScratch)) {
    g_logger->e(kLogTag, "encryption failure");
    return false;
  }
  // A receiving connection reads this much of a datagram and cuts the rest.
  if (packet->getSize() > kMaxDatagramSize) {
    g_logger->e(kLogTag, "{%p} %s datagram of %zu bytes refused - over the limit of %zu bytes",
                static_cast<void*>(this), what, packet->getSize(), kMaxDatagramSize);
    return false;
  }
  if (sentEvent != nullptr) {
    raiseDataEvent(sentEvent);
  }
  _internal_sendToNetwork(hold.handOver(), allowUdp, allowRangers);
  return true;
}

void Group::raiseDataEvent(void (IGroupNotifications::*event)(const char*, const char*)) const {
  if (m_config.disablePacketEvents) {
    return;
  }
  IGroupNotifications* const target = notifications();
  if (target != nullptr) {
    (target->*event)(m_id.c_str(), nullptr);
  }
}

// --- RTP handlers ------------------------------------------------------------------

bool Group::registerRtpHandler(uint16_t payloadId) {
  if (m_config.type != ConfigurationObjects::Group::gtAudio) {
    g_logger->w(kLogTag, "failed to register payload id - not an audio group");
    return false;
  }
  m_rtpHandlers.insert(payloadId);
  return true;
}

bool Group::unregisterRtpHandler(uint16_t payloadId) {
  if (m_config.type != ConfigurationObjects::Group::gtAudio) {
    g_logger->w(kLogTag, "failed to unregister payload id - not an audio group");
    return false;
  }
  m_rtpHandlers.erase(payloadId);
  return true;
}

// --- transmit-begin notifications --------------------------------------------------

// Ahead of a transmission's first voice packet: its talker header with the
// begin flag, its SSRC and payload type, so that receivers know the talker
// at once.
void Group::sendTxBeginNotifications() {
  const uint8_t* const header = m_txNotifyHeader;
  const size_t headerSize = m_txNotifyHeaderSize;
  const int32_t count = m_config.txAudio.startTxNotifications;
  if (m_config.txAudio.noHdrExt || count < 1 || headerSize == 0) {
    return;
  }
  g_logger->d(kLogTag, "{%p} %s sending %d TX begin notifications", static_cast<void*>(this), m_id.c_str(), count);
  uint8_t payload[BlobDatagrams::kMaxTransmitBegin];
  const size_t size =
      TxBeginNotification::build(header, headerSize, m_rtp.ssrc, m_rtp.payloadType, payload, sizeof(payload));
  if (size == 0) {
    g_logger->e(kLogTag, "{%p} %s talker header of %zu bytes does not fit a TX begin notification",
                static_cast<void*>(this), m_id.c_str(), headerSize);
    return;
  }
  ConfigurationObjects::BlobInfo info;
  info.size = size;
  info.payloadType = BlobDatagrams::kTransmitBeginPayloadType;
  info.rtpHeader.pt = m_config.blobRtpPayloadType;
  for (int32_t i = 0; i < count; ++i) {
    sendDescribedBlob(payload, size, info, true);
  }
}
