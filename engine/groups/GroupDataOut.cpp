/*
 * Turns the application's blobs, RTP payloads and raw data into pooled packets and passes them to
 * the owner for sending. Each public send checks the kind of group, then a private step checks
 * that the group is joined, builds the packet and ends in dispatchDatagram(), which encrypts it,
 * enforces the size limit and raises the sent event. The wrong kind of group or an unreadable RTP
 * header returns false; later failures return true and reach the application only as a failed
 * event. Transmit-begin notifications take the blob route with events suppressed.
 */
#include "engine/groups/GroupDataOut.h"

#include "engine/groups/GroupNotifications.h"
#include "engine/groups/IGroupEngine.h"
#include "engine/groups/TxBeginNotification.h"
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
    // An owned buffer must come from new[]; a null one is harmless, since delete[] ignores it.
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
  // Emptying the hold is what stops the destructor from releasing a packet that now belongs to
  // someone else. A second call would return null.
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

bool GroupDataOut::sendBlob(const uint8_t* data, size_t size, const char* blobInfoJson, bool owned,
                            bool suppressEvents) {
  // Built before the first check, so a refused blob frees an owned buffer too. The data may be
  // gone once sendBlob() returns, so the packet needs its own copy by then.
  const CallerBuffer caller(data, owned);
  if (!isKind(ConfigurationObjects::Group::gtAudio) && !isKind(ConfigurationObjects::Group::gtPresence)) {
    g_logger->e(kLogTag, "failed to send blob  - not an audio or presence group");
    if (!suppressEvents) {
      raiseDataEvent(&IGroupNotifications::onGroupBlobSendFailed);
    }
    return false;
  }
  ConfigurationObjects::BlobInfo info;
  if (blobInfoJson == nullptr || !info.deserialize(blobInfoJson)) {
    // Also wipes fields that a failed deserialize may already have filled in.
    info.clear();  // what the application did not describe takes the defaults
  }
  // From here on the result is true even when the blob is not sent; onGroupBlobSendFailed is the
  // caller's only sign of it, and suppressEvents removes that as well.
  if (!sendDescribedBlob(data, size, info, suppressEvents) && !suppressEvents) {
    raiseDataEvent(&IGroupNotifications::onGroupBlobSendFailed);
  }
  return true;
}

// False, with its line, when the blob did not reach the send routine; the
// sent event is raised only for a blob that did, when suppressEvents is clear.
bool GroupDataOut::sendDescribedBlob(const uint8_t* data, size_t size, const ConfigurationObjects::BlobInfo& info,
                                     bool suppressEvents) {
  if (!m_owner.isJoined()) {
    g_logger->e(kLogTag, "failed to send blob - not joined");
    return false;
  }
  // A null pointer with size 0 passes as an empty blob; only a null pointer that claims to have
  // bytes is refused.
  if (data == nullptr && size != 0) {
    g_logger->e(kLogTag, "failed to send blob - no data");
    return false;
  }
  BlobDatagrams::BlobHeader_t header;
  if (!BlobDatagrams::blobHeaderFor(info, m_owner.getEngine()->getNodeId(), &header)) {
    // Sent with a null target it would reach every node.
    g_logger->e(kLogTag, "failed to send blob - invalid target node id '%s'", info.target.c_str());
    return false;
  }
  // Picks the packet format and also serves as allowUdp below, so presence blobs are dispatched
  // with allowUdp false.
  const bool audio = isKind(ConfigurationObjects::Group::gtAudio);
  IPooledPacket* const packet =
      audio ? buildAudioBlob(data, size, info, header) : buildPresenceBlob(data, size, header);
  if (packet == nullptr) {
    return false;
  }
  return dispatchDatagram(packet, "blob", audio, true,
                          suppressEvents ? nullptr : &IGroupNotifications::onGroupBlobSent);
}

IPooledPacket* GroupDataOut::buildAudioBlob(const uint8_t* data, size_t size,
                                            const ConfigurationObjects::BlobInfo& info,
                                            const BlobDatagrams::BlobHeader_t& header) {
  // Tested before a packet is taken from the engine, so this refusal has nothing to give back.
  if (info.rtpHeader.pt < 0) {
    g_logger->e(kLogTag, "invalid payload type");
    return nullptr;
  }
  PacketHold<RtpPacket> rtp(m_owner.getEngine()->allocateRtpPacket());
  if (rtp.get() == nullptr) {
    g_logger->f(kLogTag, "cannot allocate outbound rtp packet");
    return nullptr;
  }
  // On failure the hold returns the packet to its pool as the function exits; only handOver()
  // below passes it to the caller.
  if (!BlobDatagrams::buildAudioGroupBlob(rtp.get(), header, info.rtpHeader, data, size)) {
    g_logger->e(kLogTag, "blob buildHeader failure");
    return nullptr;
  }
  return rtp.handOver();
}

IPooledPacket* GroupDataOut::buildPresenceBlob(const uint8_t* data, size_t size,
                                               const BlobDatagrams::BlobHeader_t& header) {
  // Presence blobs travel in a BlobPacket with no RTP header, which is why no payload type is
  // checked here.
  PacketHold<BlobPacket> blob(m_owner.getEngine()->allocateBlobPacket());
  if (blob.get() == nullptr) {
    g_logger->f(kLogTag, "cannot allocate outbound blob packet");
    return nullptr;
  }
  if (!BlobDatagrams::buildPresenceGroupBlob(blob.get(), header, data, size)) {
    g_logger->e(kLogTag, "blob data load failure");
    return nullptr;
  }
  return blob.handOver();
}

// --- application RTP ---------------------------------------------------------------

bool GroupDataOut::sendRtp(const uint8_t* payload, size_t size, const char* rtpHeaderJson, bool owned) {
  const CallerBuffer caller(payload, owned);
  if (!isKind(ConfigurationObjects::Group::gtAudio)) {
    g_logger->e(kLogTag, "failed to send rtp - not an audio group");
    raiseDataEvent(&IGroupNotifications::onGroupRtpSendFailed);
    return false;
  }
  ConfigurationObjects::RtpHeader rtpHeader;
  // Blobs fall back to defaults, but RTP cannot: the header supplies the ssrc, sequence number and
  // timestamp that go into the packet.
  if (rtpHeaderJson == nullptr || !rtpHeader.deserialize(rtpHeaderJson)) {
    g_logger->e(kLogTag, "failed to send rtp - cannot deserialize json");
    raiseDataEvent(&IGroupNotifications::onGroupRtpSendFailed);
    return false;
  }
  // As with blobs, a failure past this point is told by event, and the result stays true.
  if (!sendRtpPacket(payload, size, rtpHeader)) {
    raiseDataEvent(&IGroupNotifications::onGroupRtpSendFailed);
  }
  return true;
}

bool GroupDataOut::sendRtpPacket(const uint8_t* payload, size_t size,
                                 const ConfigurationObjects::RtpHeader& rtpHeader) {
  // Must come before the cast to uint16_t further down, which would turn -1 into 65535.
  if (rtpHeader.pt < 0) {
    g_logger->e(kLogTag, "invalid payload type");
    return false;
  }
  if (!m_owner.isJoined()) {
    g_logger->e(kLogTag, "failed to send rtp - not joined");
    return false;
  }
  if (payload == nullptr && size != 0) {
    g_logger->e(kLogTag, "failed to send rtp - no payload");
    return false;
  }
  PacketHold<RtpPacket> rtp(m_owner.getEngine()->allocateRtpPacket());
  if (rtp.get() == nullptr) {
    g_logger->f(kLogTag, "cannot allocate outbound rtp packet");
    return false;
  }
  if (!rtp.get()->buildSkeleton(nullptr, 0, payload, size)) {
    g_logger->e(kLogTag, "send rtp buildSkeleton failure");
    return false;
  }
  // ssrc, seq and ts go in exactly as the application gave them, so keeping the stream's numbering
  // continuous is the application's job.
  if (!rtp.get()->buildHeader(static_cast<uint16_t>(rtpHeader.pt), rtpHeader.marker, rtpHeader.ssrc, rtpHeader.seq,
                              rtpHeader.ts, nullptr, 0, 0)) {
    g_logger->e(kLogTag, "send rtp buildHeader failure");
    return false;
  }
  return dispatchDatagram(rtp.handOver(), "rtp", true, true, &IGroupNotifications::onGroupRtpSent);
}

// --- raw datagrams -----------------------------------------------------------------

bool GroupDataOut::sendRaw(const uint8_t* data, size_t size, bool owned, bool anyGroup) {
  const CallerBuffer caller(data, owned);
  // anyGroup lifts only the test of the group's kind; the group must still be joined.
  if (!anyGroup && !isKind(ConfigurationObjects::Group::gtRaw)) {
    g_logger->e(kLogTag, "failed to send raw  - not a raw group");
    raiseDataEvent(&IGroupNotifications::onGroupRawSendFailed);
    return false;
  }
  if (!sendRawPacket(data, size)) {
    raiseDataEvent(&IGroupNotifications::onGroupRawSendFailed);
  }
  return true;
}

bool GroupDataOut::sendRawPacket(const uint8_t* data, size_t size) {
  if (!m_owner.isJoined()) {
    g_logger->e(kLogTag, "failed to send raw - not joined");
    return false;
  }
  PacketHold<BlobPacket> blob(m_owner.getEngine()->allocateBlobPacket());
  if (blob.get() == nullptr) {
    g_logger->f(kLogTag, "cannot allocate outbound packet");
    return false;
  }
  if (!GroupDatagrams::buildRawDatagram(blob.get(), data, size)) {
    g_logger->e(kLogTag, "raw data load failure");
    return false;
  }
  // Raw datagrams go out with both permissions off, unlike application RTP, which has both on.
  return dispatchDatagram(blob.handOver(), "raw", false, false, &IGroupNotifications::onGroupRawSent);
}

// --- the common end of every send --------------------------------------------------

bool GroupDataOut::dispatchDatagram(IPooledPacket* packet, const char* what, bool allowUdp, bool allowRangers,
                                    SentEvent sentEvent) {
  // Takes the packet over at once, so a failed encryption or an oversized datagram returns it to
  // its pool. The plain pointer stays usable until the hand-over at the end.
  PacketHold<IPooledPacket> hold(packet);
  Crypto::Transformer* const encryptor = m_owner.getEncryptor();
  // Without an encryptor the packet goes out as built; with one, a failure drops it rather than
  // sending it unencrypted. m_scratch is one buffer shared by every send of this object, so two
  // sends must not run at the same time.
  if (encryptor != nullptr && !packet->encrypt(encryptor, &m_scratch)) {
    g_logger->e(kLogTag, "encryption failure");
    return false;
  }
  // A receiving connection reads this much of a datagram and cuts the rest.
  if (packet->getSize() > kMaxDatagramSize) {
    g_logger->e(kLogTag, "{%p} %s datagram of %zu bytes refused - over the limit of %zu bytes", m_owner.logIdentity(),
                what, packet->getSize(), kMaxDatagramSize);
    return false;
  }
  // Raised before the owner gets the packet, so the event means the datagram was accepted for
  // sending, not that it left or arrived. Null is how blob sends with suppressed events skip it.
  if (sentEvent != nullptr) {
    raiseDataEvent(sentEvent);
  }
  m_owner.sendDatagram(hold.handOver(), allowUdp, allowRangers);
  return true;
}

void GroupDataOut::raiseDataEvent(SentEvent event) const {
  // Silences the failed events as well as the sent ones, so with this setting a send that fails
  // after returning true shows only in the log.
  if (m_owner.getConfiguration().disablePacketEvents) {
    return;
  }
  IGroupNotifications* const target = m_owner.notifications();
  if (target != nullptr) {
    (target->*event)(m_owner.getId().c_str(), nullptr);
  }
}

// --- RTP handlers ------------------------------------------------------------------

bool GroupDataOut::registerRtpHandler(uint16_t payloadId) {
  if (!isKind(ConfigurationObjects::Group::gtAudio)) {
    g_logger->w(kLogTag, "failed to register payload id - not an audio group");
    return false;
  }
  m_rtpHandlers.insert(payloadId);
  return true;
}

// The result tells only whether this is an audio group; removing an id that was never registered
// also returns true.
bool GroupDataOut::unregisterRtpHandler(uint16_t payloadId) {
  if (!isKind(ConfigurationObjects::Group::gtAudio)) {
    g_logger->w(kLogTag, "failed to unregister payload id - not an audio group");
    return false;
  }
  m_rtpHandlers.erase(payloadId);
  return true;
}

// --- transmit-begin notifications --------------------------------------------------

// Ahead of a transmission's first voice packet, so that receivers know the
// talker at once.
void GroupDataOut::sendTxBeginNotifications(const uint8_t* header, size_t headerSize, uint32_t ssrc,
                                            uint16_t payloadType) {
  const ConfigurationObjects::Group& config = m_owner.getConfiguration();
  const int32_t count = config.txAudio.startTxNotifications;
  // The notification carries the talker header, so there is nothing to send when header extensions
  // are off or the header is empty. A count of zero or below turns the feature off.
  if (config.txAudio.noHdrExt || count < 1 || headerSize == 0) {
    return;
  }
  g_logger->d(kLogTag, "{%p} %s sending %d TX begin notifications", m_owner.logIdentity(), m_owner.getId().c_str(),
              count);
  uint8_t payload[BlobDatagrams::kMaxTransmitBegin];
  const size_t size = TxBeginNotification::build(header, headerSize, ssrc, payloadType, payload, sizeof(payload));
  // Zero means the header does not fit the fixed buffer; the notifications are skipped, and
  // nothing is cut short to make it fit.
  if (size == 0) {
    g_logger->e(kLogTag, "{%p} %s talker header of %zu bytes does not fit a TX begin notification",
                m_owner.logIdentity(), m_owner.getId().c_str(), headerSize);
    return;
  }
  ConfigurationObjects::BlobInfo info;
  info.size = size;
  info.payloadType = BlobDatagrams::kTransmitBeginPayloadType;
  // buildAudioBlob() refuses a negative pt, so the group's configured blob payload type has to be
  // set here.
  info.rtpHeader.pt = config.blobRtpPayloadType;
  for (int32_t i = 0; i < count; ++i) {
    // Each round builds a fresh packet, since dispatching gives the last one away: a count of 3
    // sends three blobs with the same payload. The result is ignored, so one failure does not stop
    // the rest, and the application gets no events for them.
    sendDescribedBlob(payload, size, info, true);
  }
}
