// The receive path of a group: the arrival stage on the reading thread, then
// one task per datagram on "engineMainQ" that decrypts and dispatches by
// group kind (raw to the application, presence to the node tracking, audio
// through the RTP checks to blobs, application payloads, RTCP names and the
// talkers), and the rate-limited health reporting of every failure.
//
// Threat model: every datagram is outside input, and without a MAC a
// decryption proves nothing about it. Each reader below checks the length of
// what it reads (RtpUtils, BlobDatagrams, RtcpReader); the RTCP name cache
// is bounded, so hostile RTCP cannot grow it without limit.
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <thread>

#include "engine/groups/GroupNotifications.h"
#include "engine/groups/Group.h"
#include "engine/rtp/BlobDatagrams.h"
#include "engine/rtp/GroupDatagrams.h"
#include "engine/rtp/RtcpReader.h"
#include "engine/rtp/RtpPacket.h"
#include "engine/rtp/RtpPayloadManager.h"
#include "engine/rtp/RtpUtils.h"
#include "shared/crypto/Random.h"
#include "shared/crypto/Transformer.h"
#include "shared/log/Logger.h"
#include "shared/memory/ReferencedBuffer.h"

namespace {

using ConfigurationObjects::TransportImpairment;

constexpr uint8_t kCiscoCasPayloadType = 123;
constexpr size_t kDecryptionHeadroom = 32;
// SSRCs whose RTCP names the group keeps at once; far more than talk on a
// group, few enough that a flood of made-up SSRCs stays small.
constexpr size_t kMaxRtcpNames = 1024;
constexpr size_t kRtcpAliasChars = 16;
constexpr size_t kRfc4733EventBytes = 4;

// The releases of a datagram's buffer happen in one place: when the holder
// goes.
struct BufferHold {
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

char rfc4733Character(uint8_t event) {
  static const char kEvents[] = "0123456789*#ABCD";
  return event < 16 ? kEvents[event] : '?';
}

}  // namespace

// --- arrival (reader threads) ---------------------------------------------------

ReferencedBuffer* Group::onPacketReceiverAllocateReferencedBuffer(uint64_t, const uint8_t* data, size_t length) {
  return m_engine != nullptr ? m_engine->allocateInboundReferencedBuffer(data, length) : nullptr;
}

bool Group::onPacketReceived(uint64_t ctx, ReferencedBuffer* buffer) {
  if (buffer == nullptr) {
    return true;
  }
  const TransportImpairment& impairment = m_config.rxImpairment;
  if (impairment.applicationPercentage > 0 &&
      TransportImpairment::isDrawBelow(Crypto::random32() % 100, impairment.applicationPercentage)) {
    if (impairment.lossPercentage > 0 &&
        TransportImpairment::isDrawBelow(Crypto::random32() % 100, impairment.lossPercentage)) {
      g_logger->w(kLogTag, "enforced rx loss impairment - dropping packet");
      buffer->__release_a_reference();
      return true;
    }
    if (impairment.jitterMs > 0) {
      const uint32_t delayMs = Crypto::random32() % static_cast<uint32_t>(impairment.jitterMs);
      if (delayMs != 0) {
        // The impairment delays the reader itself, as a slow network would.
        g_logger->w(kLogTag, "enforced rx jitter impairment - delay for %ums", delayMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      }
    }
  }
  const uint8_t* const data = buffer->data.data;
  const size_t length = buffer->data.count;
  writeRxCapture(data, length);
  if (data == nullptr || length == 0) {
    buffer->__release_a_reference();
    g_logger->w(kLogTag, "{%p} no data in inbound packet", static_cast<void*>(this));
    return true;
  }
  if (GroupDatagrams::isRanger(data, length)) {
    buffer->__release_a_reference();
    g_logger->d(kLogTag, "{%p} not processing inbound ranger packet", static_cast<void*>(this));
    return true;
  }
  // The task owns the buffer's reference from here: run, refused or
  // discarded unrun, the handle gives it back once.
  ReferenceHandle<ReferencedBuffer> held = ReferenceHandle<ReferencedBuffer>::adopt(buffer);
  TaskExecutor* const queue = workQueue();
  if (queue == nullptr) {
    return true;
  }
  auto task = [self = ReferenceHandle<Group>(this), ctx, held = std::move(held)]() mutable {
    self->_internal_onPacketReceived(ctx, held.detach());
  };
  static_assert(TaskFunction::isStoredInline<decltype(task)>(), "a datagram's task must not allocate");
  queue->submit("onPacketReceived", std::move(task));
  return true;
}

void Group::writeRxCapture(const uint8_t* data, size_t length) {
  MutexLock lock(m_rxCaptureLock);
  if (m_rxCapture != nullptr && data != nullptr && length != 0) {
    m_rxCapture->writeRecord(data, length);
  }
}

// --- the receive task ("engineMainQ") --------------------------------------------

bool Group::isReceiving() const { return m_joined && !m_leaving && isConnected(); }

void Group::_internal_onPacketReceived(uint64_t ctx, ReferencedBuffer* received) {
  BufferHold hold(received);
  const uint64_t now = nowMs();
  const uint8_t* datagram = received->data.data;
  size_t length = received->data.count;
  ++m_rxTraffic.packets;
  m_rxTraffic.bytes += length;
  if (!isReceiving()) {
    g_logger->d(kLogTag, "{%p} packet received but we're not processing it", static_cast<void*>(this));
    return;
  }
  if (getDecryptor() != nullptr) {
    m_rxScratch.reserve(length + kDecryptionHeadroom);
    const size_t clear = getDecryptor()->transform(datagram, length, 0, m_rxScratch.data);
    if (clear == 0) {
      handleRxStatus(rxDecryptionFailed, now, length);
      return;
    }
    datagram = m_rxScratch.data;
    length = clear;
  }
  uint32_t status = rxOk;
  uint64_t detail = 0;
  switch (m_config.type) {
    case ConfigurationObjects::Group::gtRaw:
      processRaw(datagram, length);
      break;
    case ConfigurationObjects::Group::gtPresence:
      status = processPresence(datagram, length);
      break;
    case ConfigurationObjects::Group::gtAudio:
      status = processAudio(ctx, received, datagram, length, now, &detail);
      break;
    default:
      g_logger->f(kLogTag, "received a packet but don't know what type of group this is");
      return;
  }
  handleRxStatus(status, now, detail);
}

void Group::processRaw(const uint8_t* datagram, size_t length) {
  if (!m_config.disablePacketEvents) {
    if (IGroupNotifications* const target = notifications()) {
      target->onGroupRawReceived(m_id.c_str(), datagram, length, nullptr);
    }
  }
  for (Group* target : m_bridgingTargets) {
    target->sendRaw(datagram, length, nullptr, false, true);
  }
}

uint32_t Group::processPresence(const uint8_t* datagram, size_t length) {
  if (hasBridgingTargets()) {
    g_logger->w(kLogTag, "need eatForwardPresenceToBridges");
    return rxOk;
  }
  if (processAsBlob(datagram, length)) {
    return rxOk;
  }
  if (!onPresenceDescriptorReceived(datagram, length)) {
    g_logger->w(kLogTag, "not a valid presence descriptor - %zu bytes", length);
    return rxPresenceUnreadable;
  }
  return rxOk;
}

// The order of the checks is the wire contract: each step may consume the
// datagram.
uint32_t Group::processAudio(uint64_t ctx, ReferencedBuffer* buffer, const uint8_t*& datagram, size_t& length,
                             uint64_t now, uint64_t* detail) {
  RtpUtils::RtpHeaderFields_t fields;
  if (!RtpUtils::readHeader(datagram, length, &fields)) {
    return rxNotRtp;
  }
  if (fields.payloadType == kCiscoCasPayloadType && fields.ssrc == 0 && fields.timestamp == 0) {
    g_logger->d(kLogTag, "{%p} discarding what seems to be Cisco CAS", static_cast<void*>(this));
    return rxOk;
  }
  if (!m_config.allowLoopback && fields.ssrc == m_rtp.ssrc) {
    return rxOk;
  }
  if (BlobDatagrams::isTransmitBeginBlob(datagram, length, static_cast<uint8_t>(m_config.blobRtpPayloadType))) {
    if (!convertTransmitBegin(buffer, datagram, length) || !RtpUtils::readHeader(datagram, length, &fields)) {
      return rxOk;
    }
    // The notification names its stream: our own, looped back, is no talker.
    if (!m_config.allowLoopback && fields.ssrc == m_rtp.ssrc) {
      return rxOk;
    }
  }
  if (ctx == kRtcpContext) {
    processRtcpPacket(datagram, length, fields.ssrc, now);
    return rxOk;
  }
  if (hasBridgingTargets()) {
    // Bridging modes: 1 drops, 2 plays locally as without targets; any other
    // mode decodes and forwards and does not play.
    if (m_config.bom == 1) {
      return rxOk;
    }
    if (m_config.bom != 2) {
      decodeAndForwardToBridges(ctx, datagram, length);
      return rxOk;
    }
  }
  if (processAsHandledRtp(datagram, length)) {
    return rxOk;
  }
  if (processAsBlob(datagram, length)) {
    return rxOk;
  }
  if (m_config.ignoreAudioTraffic) {
    return rxOk;
  }
  if (logRfc4733Events(datagram, length, fields)) {
    if (hasBridgingTargets()) {
      g_logger->w(kLogTag, "need eatForwardAudioToBridgesWithRfc4733");
    }
    return rxOk;
  }
  const uint16_t payloadType = translatedRtpPayloadTypeForInbound(fields.payloadType);
  const RtpPayloadManager* const payloads = m_engine->getRtpPayloadManager();
  if (payloads == nullptr || !payloads->isSupportedPayloadType(payloadType)) {
    *detail = fields.payloadType;
    return rxNoDecoder;
  }
  return processTalker(ctx, fields, datagram, length, now);
}

// The notification stands for the header-only packet that starts the
// talker's transmission: the buffer takes that packet's bytes, and the
// datagram (which may have been the decryption scratch) follows them.
bool Group::convertTransmitBegin(ReferencedBuffer* buffer, const uint8_t*& datagram, size_t& length) {
  BlobDatagrams::ReceivedBlob_t blob;
  if (!BlobDatagrams::readAudioGroupBlob(datagram, length, &blob)) {
    return true;
  }
  IPooledPacket* const pooled = m_engine->allocatePooledPacket(IPooledPacket::pptRtp);
  if (pooled == nullptr) {
    return false;
  }
  RtpPacket* const packet = static_cast<RtpPacket*>(pooled);
  const BlobDatagrams::TransmitBeginRead_t read = BlobDatagrams::readTransmitBeginData(blob.data, blob.length, packet);
  if (read == BlobDatagrams::tbAccepted) {
    buffer->allocate(packet->getBuffer(), packet->getSize());
    datagram = buffer->data.data;
    length = buffer->data.count;
  }
  packet->release();
  return read != BlobDatagrams::tbRefused;
}

bool Group::processAsBlob(const uint8_t* datagram, size_t length) {
  BlobDatagrams::ReceivedBlob_t blob;
  const bool audio = m_config.type == ConfigurationObjects::Group::gtAudio;
  const bool read = audio ? BlobDatagrams::readAudioGroupBlob(datagram, length, &blob)
                          : BlobDatagrams::readPresenceGroupBlob(datagram, length, &blob);
  if (!read) {
    return false;
  }
  if (blob.length == 0) {
    g_logger->w(kLogTag, "{%p} no blob bytes in processAsBlob", static_cast<void*>(this));
    return true;
  }
  if (!BlobDatagrams::isForNode(blob.header, m_engine->getNodeId())) {
    return true;
  }
  ConfigurationObjects::BlobInfo info;
  BlobDatagrams::describeBlob(blob, audio, &info);
  if (IGroupNotifications* const target = notifications()) {
    target->onGroupBlobReceived(m_id.c_str(), info.serialize().c_str(), blob.data, blob.length, nullptr);
  }
  return true;
}

bool Group::processAsHandledRtp(const uint8_t* datagram, size_t length) {
  RtpUtils::RtpHeaderFields_t fields;
  if (!hasRtpHandlers() || !RtpUtils::readHeader(datagram, length, &fields) ||
      !isRtpHandlerRegistered(fields.payloadType)) {
    return false;
  }
  ConfigurationObjects::RtpHeader header;
  header.pt = fields.payloadType;
  header.marker = fields.marker;
  header.seq = fields.sequence;
  header.ssrc = fields.ssrc;
  header.ts = fields.timestamp;
  if (IGroupNotifications* const target = notifications()) {
    target->onGroupRtpReceived(m_id.c_str(), header.serialize().c_str(), datagram + fields.headerLength,
                               length - fields.headerLength, nullptr);
  }
  return true;
}

// The name of the last SDES packet (or, without one, the datagram's own SSRC
// and the name of an earlier datagram) goes to the cache and to that
// talker.
bool Group::processRtcpPacket(const uint8_t* datagram, size_t length, uint32_t datagramSsrc, uint64_t now) {
  RtcpReader::RtcpCompound_t compound;
  if (!RtcpReader::readCompound(datagram, length, &compound)) {
    g_logger->d(kLogTag, "{%p} failed to process rtcp packet", static_cast<void*>(this));
    return false;
  }
  const uint32_t ssrc = compound.hasSdes ? compound.ssrc : datagramSsrc;
  if (compound.hasCname) {
    m_rtcpCname.assign(compound.cname, std::min<size_t>(compound.cnameLength, kRtcpAliasChars));
  }
  const size_t n = m_rtcpCname.size();
  auto entry = m_rtcpCnames.find(ssrc);
  if (entry == m_rtcpCnames.end()) {
    // Nothing to remember of a talker without a name, and no room for more.
    if (n == 0 || m_rtcpCnames.size() >= kMaxRtcpNames) {
      return true;
    }
    entry = m_rtcpCnames.emplace(ssrc, _RtcpCnameCacheEntry_t{}).first;
    entry->second.ssrc = ssrc;
  }
  _RtcpCnameCacheEntry_t& cached = entry->second;
  cached.lastSeen = now;
  if (std::strlen(cached.alias) >= n && std::memcmp(cached.alias, m_rtcpCname.data(), n) == 0) {
    return true;
  }
  std::memset(cached.alias, 0, sizeof(cached.alias));
  std::memcpy(cached.alias, m_rtcpCname.data(), n);
  g_logger->d(kLogTag, "{%p} rtcp caused cname to change to [%s] for ssrc %u", static_cast<void*>(this), cached.alias,
              ssrc);
  if (InboundRtpProcessor* const processor = getInboundProcessor(ssrc, true)) {
    processor->setCachedAlias(cached.alias);
  }
  return true;
}

// Telephone events are only logged; true when the datagram carried them.
bool Group::logRfc4733Events(const uint8_t* datagram, size_t length, const RtpUtils::RtpHeaderFields_t& fields) {
  if (m_config.rfc4733RtpPayloadId == 0 || fields.payloadType != m_config.rfc4733RtpPayloadId ||
      length < fields.headerLength + kRfc4733EventBytes) {
    return false;
  }
  for (size_t at = fields.headerLength; at + kRfc4733EventBytes <= length; at += kRfc4733EventBytes) {
    const uint8_t* const event = datagram + at;
    g_logger->i(kLogTag,
                "RFC4733: ssrc=%u, ts=%u, eventId:%u ('%c'), endOfEventFlag:%u, reserved:%u, volume:%u, duration=%u\n",
                fields.ssrc, fields.timestamp, static_cast<unsigned>(event[0]), rfc4733Character(event[0]),
                static_cast<unsigned>((event[1] >> 7) & 1), static_cast<unsigned>((event[1] >> 6) & 1),
                static_cast<unsigned>(event[1] & 0x3F), static_cast<unsigned>((event[2] << 8) | event[3]));
  }
  return true;
}

// --- failures ---------------------------------------------------------------------

// Every failure is counted; its line and a health report go out together at
// most once per interval, and the report shows the new count but the
// previous error time.
void Group::handleRxStatus(uint32_t status, uint64_t now, uint64_t detail) {
  uint64_t* counter = nullptr;
  char message[96];
  void* const self = static_cast<void*>(this);
  switch (status) {
    case rxNotRtp:
      counter = &m_health.notRtpErrors;
      std::snprintf(message, sizeof(message), "{%p} not RTP", self);
      break;
    case rxDecryptionFailed:
      counter = &m_health.decryptionErrors;
      std::snprintf(message, sizeof(message), "{%p} failed to decrypt inbound packet of %zu bytes", self,
                    static_cast<size_t>(detail));
      break;
    case rxNoDecoder:
      counter = &m_health.unsupportDecoderErrors;
      std::snprintf(message, sizeof(message), "{%p} cannot locate decoder for payload type %u", self,
                    static_cast<unsigned>(detail));
      break;
    case rxDecodeFailed:
      counter = &m_health.decoderFailures;
      std::snprintf(message, sizeof(message), "{%p} cannot decode payload", self);
      break;
    case rxNoPacket:
      counter = &m_health.inboundRtpPacketAllocationFailures;
      std::snprintf(message, sizeof(message), "{%p} cannot allocate RTP packet", self);
      break;
    case rxLoadFailed:
      counter = &m_health.inboundRtpPacketLoadFailures;
      std::snprintf(message, sizeof(message), "{%p} cannot load RTP packet", self);
      break;
    case rxDecoderStartFailed:
      counter = &m_health.decoderStartFailures;
      std::snprintf(message, sizeof(message), "{%p} cannot start decoder", self);
      break;
    case rxLatePacket:
      counter = &m_health.latePacketsDiscarded;
      std::snprintf(message, sizeof(message), "{%p} late packet discarded", self);
      break;
    case rxInsertionFailed:
      counter = &m_health.jitterBufferInsertionFailures;
      std::snprintf(message, sizeof(message), "{%p} jitter buffer insertion failure", self);
      break;
    case rxPresenceUnreadable:
      counter = &m_health.presenceDeserializationFailures;
      std::snprintf(message, sizeof(message), "{%p} failed to deserialize presence data", self);
      break;
    case rxGeneralError:
    case rxGeneralError2:
      counter = &m_health.generalErrors;
      std::snprintf(message, sizeof(message), "{%p} general error", self);
      break;
    default:
      return;
  }
  ++*counter;
  if (!m_healthReportSent || now - m_lastHealthReportMs >= kHealthReportIntervalMs) {
    g_logger->e(kLogTag, "%s", message);
    m_healthReportSent = true;
    m_lastHealthReportMs = now;
    generateHealthReport();
  }
  m_health.lastErrorTs = now;
}

// --- what the processors ask of the group ------------------------------------------

uint16_t Group::translatedRtpPayloadTypeForInbound(uint16_t payloadType) {
  for (const ConfigurationObjects::RtpPayloadTypeTranslation& translation : m_config.inboundRtpPayloadTypeTranslations) {
    if (translation.external == payloadType) {
      return translation.halvex;
    }
  }
  return payloadType;
}

bool Group::shouldIgnoreBasedOnHeaderExtension(const RtpUtils::_ExtendedParsedHalvexRtpHeaderExtension_t* header) {
  if (header == nullptr) {
    return false;
  }
  for (const ConfigurationObjects::Source& source : m_config.ignoreSources) {
    if (!Utils::isNullNodeId(&source.nodeIdBytes)) {
      if (Utils::compareNodeId(&source.nodeIdBytes, &header->nodeId) == 0) {
        return true;
      }
    } else if (source.aliasBytes.text[0] != 0 &&
               std::memcmp(source.aliasBytes.text, header->alias.text, sizeof(header->alias.text)) == 0) {
      return true;
    }
  }
  return false;
}
