// Threat model: every datagram is outside input, and without a MAC a
// decryption proves nothing about it. Each reader below checks the length of
// what it reads (RtpUtils, BlobDatagrams, RtcpReader); the RTCP name cache
// is bounded, so hostile RTCP cannot grow it without limit.
#include "engine/groups/GroupReceiver.h"

#include <cstring>

#include "engine/groups/GroupNotifications.h"
#include "engine/groups/RxStatus.h"
#include "engine/rtp/BlobDatagrams.h"
#include "engine/rtp/GroupDatagrams.h"
#include "engine/rtp/RtcpReader.h"
#include "engine/rtp/RtpPacket.h"
#include "engine/rtp/RtpPayloadManager.h"
#include "shared/crypto/Transformer.h"
#include "shared/log/Logger.h"
#include "shared/memory/ReferencedBuffer.h"

using namespace GroupRx;

namespace {

using Doc = ConfigurationObjects::Group;

constexpr const char* kLogTag = "Group";
// The receive context that marks a datagram as RTCP; processAudio treats other contexts as audio.
constexpr uint64_t kRtcpContext = 1;
constexpr uint8_t kCiscoCasPayloadType = 123;
// Extra scratch bytes beyond the datagram's length, reserved before the transform writes its
// output there.
constexpr size_t kDecryptionHeadroom = 32;
// One event record: event code, then a byte of flags and volume, then two bytes of duration.
constexpr size_t kRfc4733EventBytes = 4;

// The releases of a datagram's buffer happen in one place: when the holder
// goes.
struct BufferHold {
  // Takes over a reference the caller already holds and adds none. Copying is deleted because a
  // second holder would release the same reference again.
  explicit BufferHold(ReferencedBuffer* buffer) : buffer(buffer) {}
  BufferHold(const BufferHold&) = delete;
  BufferHold& operator=(const BufferHold&) = delete;
  ~BufferHold() {
    if (buffer != nullptr) {
      buffer->__release_a_reference();
    }
  }
  ReferencedBuffer* buffer;
};

// Codes 0 to 9 are the digits, 10 is '*', 11 is '#', and 12 to 15 are A to D. The test against 16
// also keeps the index inside the table and off its terminating zero.
char rfc4733Character(uint8_t event) {
  static const char kEvents[] = "0123456789*#ABCD";
  return event < 16 ? kEvents[event] : '?';
}

}  // namespace

// --- the receive task ("engineMainQ") --------------------------------------------

void GroupReceiver::onPacketTask(uint64_t ctx, ReferencedBuffer* received) {
  // Covers each return below, so no path needs a release of its own. The datagram may point into
  // this buffer, which therefore has to live until the dispatch is done.
  BufferHold hold(received);
  const uint64_t now = m_owner.nowMs();
  const uint8_t* datagram = received->data.data;
  size_t length = received->data.count;
  // Arrivals and shed datagrams are accounted before the receiving test, so the health figures
  // include traffic that the group then discards.
  m_health.countArrival(length);
  m_arrival.accountShed(now, m_health);
  if (!m_owner.isReceiving()) {
    g_logger->d(kLogTag, "{%p} packet received but we're not processing it", const_cast<void*>(m_self));
    return;
  }
  if (!decrypt(datagram, length)) {
    handleRxStatus(rxDecryptionFailed, now, length);
    return;
  }
  // Filled by a step that has more to say about its status, such as the payload type that has no
  // decoder; 0 otherwise.
  uint64_t detail = 0;
  const uint32_t status = dispatchByKind(ctx, received, datagram, length, now, &detail);
  handleRxStatus(status, now, detail);
}

// On success with a decryptor, datagram and length are pointed at the clear text in m_rxScratch,
// which the next decryption overwrites; nothing may keep the pointer past this task. Without a
// decryptor the datagram passes as it came. A transform result of 0 bytes counts as failure.
bool GroupReceiver::decrypt(const uint8_t*& datagram, size_t& length) {
  Crypto::Transformer* const decryptor = m_owner.rxDecryptor();
  if (decryptor == nullptr) {
    return true;
  }
  m_rxScratch.reserve(length + kDecryptionHeadroom);
  const size_t clear = decryptor->transform(datagram, length, 0, m_rxScratch.data);
  if (clear == 0) {
    return false;
  }
  datagram = m_rxScratch.data;
  length = clear;
  return true;
}

// The datagram and length are references because the audio path can replace both when it converts
// a transmit-begin notification.
uint32_t GroupReceiver::dispatchByKind(uint64_t ctx, ReferencedBuffer* buffer, const uint8_t*& datagram, size_t& length,
                                       uint64_t now, uint64_t* detail) {
  switch (m_owner.getConfiguration().type) {
    case Doc::gtRaw:
      processRaw(datagram, length, now);
      return rxOk;
    case Doc::gtPresence:
      return processPresence(datagram, length, now);
    case Doc::gtAudio:
      return processAudio(ctx, buffer, datagram, length, now, detail);
    default:
      g_logger->f(kLogTag, "received a packet but don't know what type of group this is");
      return rxOk;
  }
}

void GroupReceiver::processRaw(const uint8_t* datagram, size_t length, uint64_t now) {
  // Disabling packet events silences the application only; bridging below goes on.
  if (!m_owner.getConfiguration().disablePacketEvents) {
    if (IGroupNotifications* const target = m_owner.notifications()) {
      target->onGroupRawReceived(m_owner.getGroupId().c_str(), datagram, length, nullptr);
    }
  }
  // A datagram forwarded moments ago that arrives again came back through
  // the bridge's own sends: forwarding it again would feed on itself.
  if (m_owner.hasBridgingTargets() && !m_forwardedRaw.isRepeatElseNote(datagram, length, now)) {
    m_owner.forwardRawToBridges(datagram, length);
  }
}

// Anyone on the segment can send a presence group datagrams that do not
// read: each is counted in the health report, the line comes once per
// interval so that such a flood cannot fill the log.
uint32_t GroupReceiver::processPresence(const uint8_t* datagram, size_t length, uint64_t now) {
  if (m_owner.hasBridgingTargets()) {
    g_logger->w(kLogTag, "need eatForwardPresenceToBridges");
    return rxOk;
  }
  // Blobs are tried first, so the descriptor reader sees only what is not one. A false answer from
  // it is the sole case counted as unreadable.
  if (processAsBlob(datagram, length)) {
    return rxOk;
  }
  if (!m_owner.onPresenceDescriptorReceived(datagram, length)) {
    if (m_unreadablePresenceLine.isDue(now)) {
      g_logger->w(kLogTag, "not a valid presence descriptor - %zu bytes", length);
    }
    return rxPresenceUnreadable;
  }
  return rxOk;
}

// --- audio: the checks in the order of the wire contract -----------------------------

uint32_t GroupReceiver::processAudio(uint64_t ctx, ReferencedBuffer* buffer, const uint8_t*& datagram, size_t& length,
                                     uint64_t now, uint64_t* detail) {
  RtpUtils::RtpHeaderFields_t fields;
  // Each step below either takes the packet, which ends the work with rxOk, or lets it through to
  // the next. So rxOk means handled or deliberately dropped, not necessarily played.
  if (!RtpUtils::readHeader(datagram, length, &fields)) {
    return rxNotRtp;
  }
  // Runs before the steps below because takeTransmitBegin may replace datagram, length and fields,
  // and the rest must see the converted packet.
  if (isCiscoCasOrOwn(fields) || !takeTransmitBegin(buffer, datagram, length, fields)) {
    return rxOk;
  }
  if (ctx == kRtcpContext) {
    processRtcpPacket(datagram, length, fields.ssrc, now);
    return rxOk;
  }
  if (isTakenByBridging(ctx, datagram, length) || isTakenBeforeTalkers(datagram, length, fields)) {
    return rxOk;
  }
  return processVoice(ctx, fields, datagram, length, now, detail);
}

bool GroupReceiver::isCiscoCasOrOwn(const RtpUtils::RtpHeaderFields_t& fields) const {
  // All three conditions are needed: payload type 123 with a nonzero SSRC or timestamp goes on as
  // ordinary traffic.
  if (fields.payloadType == kCiscoCasPayloadType && fields.ssrc == 0 && fields.timestamp == 0) {
    g_logger->d(kLogTag, "{%p} discarding what seems to be Cisco CAS", const_cast<void*>(m_self));
    return true;
  }
  // With loopback not allowed, a packet carrying this group's own SSRC is its own transmission
  // coming back and must not become a talker.
  return !m_owner.getConfiguration().allowLoopback && fields.ssrc == m_owner.ownSsrc();
}

// True lets the packet continue, converted or not; false drops it. The header is read again after
// a conversion because fields still describes the notification, not the packet it stands for.
bool GroupReceiver::takeTransmitBegin(ReferencedBuffer* buffer, const uint8_t*& datagram, size_t& length,
                                      RtpUtils::RtpHeaderFields_t& fields) {
  const Doc& config = m_owner.getConfiguration();
  if (!BlobDatagrams::isTransmitBeginBlob(datagram, length, static_cast<uint8_t>(config.blobRtpPayloadType))) {
    return true;
  }
  if (!convertTransmitBegin(buffer, datagram, length) || !RtpUtils::readHeader(datagram, length, &fields)) {
    return false;
  }
  // The notification names its stream: our own, looped back, is no talker.
  return config.allowLoopback || fields.ssrc != m_owner.ownSsrc();
}

// The notification stands for the header-only packet that starts the
// talker's transmission: the buffer takes that packet's bytes, and the
// datagram (which may have been the decryption scratch) follows them.
bool GroupReceiver::convertTransmitBegin(ReferencedBuffer* buffer, const uint8_t*& datagram, size_t& length) {
  BlobDatagrams::ReceivedBlob_t blob;
  // Not readable as a blob: the datagram stays as it is and continues as ordinary audio.
  if (!BlobDatagrams::readAudioGroupBlob(datagram, length, &blob)) {
    return true;
  }
  // Without a packet from the pool there is nothing to convert into, and the notification is
  // dropped.
  IPooledPacket* const pooled = m_owner.allocatePooledPacket(IPooledPacket::pptRtp);
  if (pooled == nullptr) {
    return false;
  }
  RtpPacket* const packet = static_cast<RtpPacket*>(pooled);
  const BlobDatagrams::TransmitBeginRead_t read = BlobDatagrams::readTransmitBeginData(blob.data, blob.length, packet);
  // Only an accepted notification replaces the datagram; a result that is neither accepted nor
  // refused leaves it unchanged and lets it continue.
  if (read == BlobDatagrams::tbAccepted) {
    // Has to come before the release below, after which the packet's bytes belong to the pool
    // again. Both datagram and length are then taken from the buffer, since the old pointer may no
    // longer be valid.
    buffer->allocate(packet->getBuffer(), packet->getSize());
    datagram = buffer->data.data;
    length = buffer->data.count;
  }
  packet->release();
  return read != BlobDatagrams::tbRefused;
}

// Bridging modes: 1 drops, 2 plays locally as without targets; any other
// mode decodes and forwards and does not play.
bool GroupReceiver::isTakenByBridging(uint64_t ctx, const uint8_t* datagram, size_t length) {
  if (!m_owner.hasBridgingTargets()) {
    return false;
  }
  const auto mode = m_owner.getConfiguration().bom;
  if (mode == 1) {
    return true;
  }
  if (mode != 2) {
    m_owner.forwardAudioToBridges(ctx, datagram, length);
    return true;
  }
  return false;
}

// Application payload types, blobs, ignored audio and telephone events.
bool GroupReceiver::isTakenBeforeTalkers(const uint8_t* datagram, size_t length,
                                         const RtpUtils::RtpHeaderFields_t& fields) {
  // The order sets the precedence: a payload type the application handles is not looked at as a
  // blob, and both still reach the application when audio is ignored. Telephone events come after
  // that test, so an ignoring group does not log them.
  if (processAsHandledRtp(datagram, length) || processAsBlob(datagram, length) ||
      m_owner.getConfiguration().ignoreAudioTraffic) {
    return true;
  }
  if (!logRfc4733Events(datagram, length, fields)) {
    return false;
  }
  if (m_owner.hasBridgingTargets()) {
    g_logger->w(kLogTag, "need eatForwardAudioToBridgesWithRfc4733");
  }
  return true;
}

uint32_t GroupReceiver::processVoice(uint64_t ctx, const RtpUtils::RtpHeaderFields_t& fields, const uint8_t* datagram,
                                     size_t length, uint64_t now, uint64_t* detail) {
  // The translated type serves the decoder check only. The talker gets the fields as read from the
  // wire, and the failure detail names the wire's type, which is the one a sender can be matched
  // by.
  const uint16_t payloadType = translatedRtpPayloadTypeForInbound(fields.payloadType);
  const RtpPayloadManager* const payloads = m_owner.rtpPayloadManager();
  if (payloads == nullptr || !payloads->isSupportedPayloadType(payloadType)) {
    *detail = fields.payloadType;
    return rxNoDecoder;
  }
  return m_owner.passToTalker(ctx, fields, datagram, length, now);
}

// True means the datagram was a blob, not that it was delivered: an empty one or one for another
// node is consumed too, and so goes no further as a descriptor or as voice.
bool GroupReceiver::processAsBlob(const uint8_t* datagram, size_t length) {
  BlobDatagrams::ReceivedBlob_t blob;
  const bool audio = m_owner.getConfiguration().type == Doc::gtAudio;
  const bool read = audio ? BlobDatagrams::readAudioGroupBlob(datagram, length, &blob)
                          : BlobDatagrams::readPresenceGroupBlob(datagram, length, &blob);
  if (!read) {
    return false;
  }
  if (blob.length == 0) {
    g_logger->w(kLogTag, "{%p} no blob bytes in processAsBlob", const_cast<void*>(m_self));
    return true;
  }
  if (!BlobDatagrams::isForNode(blob.header, m_owner.getNodeId())) {
    return true;
  }
  ConfigurationObjects::BlobInfo info;
  BlobDatagrams::describeBlob(blob, audio, &info);
  if (IGroupNotifications* const target = m_owner.notifications()) {
    target->onGroupBlobReceived(m_owner.getGroupId().c_str(), info.serialize().c_str(), blob.data, blob.length,
                                nullptr);
  }
  return true;
}

bool GroupReceiver::processAsHandledRtp(const uint8_t* datagram, size_t length) {
  RtpUtils::RtpHeaderFields_t fields;
  // Cheapest test first: without handlers the header is not read again for each packet.
  if (!m_owner.hasRtpHandlers() || !RtpUtils::readHeader(datagram, length, &fields) ||
      !m_owner.takesRtpPayloadType(fields.payloadType)) {
    return false;
  }
  ConfigurationObjects::RtpHeader header;
  header.pt = fields.payloadType;
  header.marker = fields.marker;
  header.seq = fields.sequence;
  header.ssrc = fields.ssrc;
  header.ts = fields.timestamp;
  if (IGroupNotifications* const target = m_owner.notifications()) {
    // The application gets the header as text and the bytes after it separately, so the pointer
    // and the length both move by headerLength.
    target->onGroupRtpReceived(m_owner.getGroupId().c_str(), header.serialize().c_str(), datagram + fields.headerLength,
                               length - fields.headerLength, nullptr);
  }
  return true;
}

// The name goes to the cache and to that talker.
void GroupReceiver::processRtcpPacket(const uint8_t* datagram, size_t length, uint32_t datagramSsrc, uint64_t now) {
  RtcpReader::RtcpCompound_t compound;
  // A compound that does not read is dropped with a debug line only; processAudio reports rxOk for
  // it, so it does not enter the error counts.
  if (!RtcpReader::readCompound(datagram, length, &compound)) {
    g_logger->d(kLogTag, "{%p} failed to process rtcp packet", const_cast<void*>(m_self));
    return;
  }
  uint32_t ssrc = 0;
  // A null alias means there is no name to pass on. Otherwise ssrc has been set to the stream the
  // name belongs to, which is why the call below uses it and not datagramSsrc.
  const char* const alias = m_rtcpNames.takeCompound(compound, datagramSsrc, now, &ssrc);
  if (alias == nullptr) {
    return;
  }
  g_logger->d(kLogTag, "{%p} rtcp caused cname to change to [%s] for ssrc %u", const_cast<void*>(m_self), alias, ssrc);
  m_owner.onRtcpNameChanged(ssrc, alias);
}

bool GroupReceiver::logRfc4733Events(const uint8_t* datagram, size_t length,
                                     const RtpUtils::RtpHeaderFields_t& fields) {
  const int32_t eventPayloadType = m_owner.getConfiguration().rfc4733RtpPayloadId;
  // A configured type of 0 turns event logging off. A packet of the event type too short for one
  // record is not claimed here and goes on to the voice path.
  if (eventPayloadType == 0 || fields.payloadType != eventPayloadType ||
      length < fields.headerLength + kRfc4733EventBytes) {
    return false;
  }
  // With a 12-byte header and 20 bytes in all, records are read at 12 and 16; a rest shorter than
  // 4 bytes is left unread.
  for (size_t at = fields.headerLength; at + kRfc4733EventBytes <= length; at += kRfc4733EventBytes) {
    const uint8_t* const event = datagram + at;
    // A second byte of 0x8A reads as end flag 1, reserved 0 and volume 10; duration bytes 0x03
    // 0x20 read as 800, high byte first.
    g_logger->i(kLogTag,
                "RFC4733: ssrc=%u, ts=%u, eventId:%u ('%c'), endOfEventFlag:%u, reserved:%u, volume:%u, duration=%u\n",
                fields.ssrc, fields.timestamp, static_cast<unsigned>(event[0]), rfc4733Character(event[0]),
                static_cast<unsigned>((event[1] >> 7) & 1), static_cast<unsigned>((event[1] >> 6) & 1),
                static_cast<unsigned>(event[1] & 0x3F), static_cast<unsigned>((event[2] << 8) | event[3]));
  }
  return true;
}

// --- failures and what the processors ask ---------------------------------------------

void GroupReceiver::handleRxStatus(uint32_t status, uint64_t now, uint64_t detail) {
  // The health object decides which statuses count as errors; one that does not count neither asks
  // for a report nor moves the time of the last error.
  const RxHealth::Counted_t counted = m_health.count(status, now, detail, m_self);
  if (counted == RxHealth::notCounted) {
    return;
  }
  if (counted == RxHealth::countedReportDue) {
    m_owner.onHealthReportDue();
  }
  m_health.stampError(now);
}

// The first matching entry wins and its result is not looked up again: with 96 to 97 and 97 to 98
// configured, 96 gives 97. An unlisted type passes unchanged.
uint16_t GroupReceiver::translatedRtpPayloadTypeForInbound(uint16_t payloadType) const {
  for (const ConfigurationObjects::RtpPayloadTypeTranslation& translation :
       m_owner.getConfiguration().inboundRtpPayloadTypeTranslations) {
    if (translation.external == payloadType) {
      return translation.halvex;
    }
  }
  return payloadType;
}

void GroupReceiver::expireRtcpPresence(uint64_t now) {
  const int32_t timeout = m_owner.getConfiguration().rtpProfile.rtcpPresenceTimeoutMs;
  // A timeout of 0 or less is passed on as 0, since a negative value cast to unsigned would become
  // a huge one. Each expired name is cleared at its talker by a null alias.
  m_rtcpNames.expire(now, static_cast<uint64_t>(timeout > 0 ? timeout : 0),
                     [this](uint32_t ssrc) { m_owner.onRtcpNameChanged(ssrc, nullptr); });
}
