/*
 * Carries audio between groups in two ways. Per-packet forwarding takes a talker's decoded PCM,
 * encodes it again with an output kept for that SSRC and sends it through this group's owner.
 * Mixing runs on a timer: m_source mixes this group's talkers into the targets, while blocks mixed
 * for this group gather in m_samples and go out as one transmission of its own. That path needs
 * the order onPreTick, onTick, onPostTick, with blocks taken before onPostTick encodes them. Both
 * paths share m_frame as scratch space for one encoded frame.
 */
#include "engine/groups/GroupBridging.h"

#include <algorithm>
#include <cstring>

#include "engine/audio/AudioUtils.h"
#include "engine/groups/GroupBridgingMix.h"
#include "engine/groups/OutboundRtpPacket.h"
#include "engine/groups/IGroupEngine.h"
#include "engine/groups/TalkerHeaderSchedule.h"
#include "engine/groups/TxRtpStream.h"
#include "engine/rtp/RtpPacket.h"
#include "engine/rtp/RtpPayloadManager.h"
#include "shared/log/Logger.h"

namespace {

// The X flag in the first byte of an RTP header, set when a header extension follows the fixed
// part.
constexpr uint8_t kExtensionBit = 0x10;
// A header of this many words or more is not passed on.
constexpr uint16_t kMaxForwardedHeaderWords = 12;

}  // namespace

GroupBridging::GroupBridging(IGroupBridgingOwner& owner)
    : m_owner(owner), m_source(std::make_unique<GroupBridgingMix>(owner)) {}

GroupBridging::~GroupBridging() = default;

// --- wiring ---------------------------------------------------------------------------

void GroupBridging::addTarget(IGroupBridgingOwner* target) {
  // Linking the owner to itself would feed its audio back into it, and a duplicate would get every
  // packet twice, so both are ignored like null.
  if (target == nullptr || target == &m_owner ||
      std::find(m_targets.begin(), m_targets.end(), target) != m_targets.end()) {
    return;
  }
  m_targets.push_back(target);
  IGroupEngine* const engine = m_owner.getEngine();
  // The first target starts the timer, and m_tickRegistered keeps later ones from registering it
  // again. With a null engine the flag stays clear, so the next new target tries once more.
  if (m_owner.getConfiguration().type == ConfigurationObjects::Group::gtAudio && !m_tickRegistered &&
      engine != nullptr) {
    m_tickRegistered = true;
    engine->registerForCoreTimer(&m_tick, kTickNs);
  }
}

// Without the tick nothing else would end a running mixed transmission, and
// receivers would never see its end.
void GroupBridging::clearTargets() {
  if (m_txRunning) {
    endMixedTx();
  }
  m_targets.clear();
  m_source->stopLocalPlayout();
  if (m_tickRegistered) {
    m_tickRegistered = false;
    if (IGroupEngine* const engine = m_owner.getEngine()) {
      engine->unregisterFromHigResTimer(&m_tick, kTickNs);
    }
  }
  // m_txRunning is already false here, so deleteEncoder does not end the transmission a second
  // time.
  deleteEncoder();
  m_encoderRefused = false;
}

// Ends a running transmission while the encoder still exists, but only if the group is joined;
// otherwise the state is dropped with no trailer. The sample buffer keeps its capacity, and
// encodeAndSend creates a new encoder when the next block arrives.
void GroupBridging::deleteEncoder() {
  if (m_txRunning && m_owner.isJoined()) {
    endMixedTx();
  }
  m_txRunning = false;
  m_hangRunning = false;
  m_hangStartMs = 0;
  m_samples.count = 0;
  if (m_encoder) {
    m_encoder->stop();
    m_encoder.reset();
  }
}

// --- forwarding ---------------------------------------------------------------------------

void GroupBridging::forwardToTargets(RtpPacket* packet, const _HalvexAlias_t* alias) {
  for (IGroupBridgingOwner* target : m_targets) {
    target->forwardRtpPacket(packet, alias);
  }
}

void GroupBridging::forwardRaw(const uint8_t* data, size_t size) {
  for (IGroupBridgingOwner* target : m_targets) {
    target->forwardRawBuffer(data, size);
  }
}

// Encodes the packet's PCM again instead of copying its payload; from the original bytes only the
// SSRC and the header extension are used.
void GroupBridging::forwardRtpPacket(RtpPacket* packet, const _HalvexAlias_t* alias) {
  if (m_owner.getConfiguration().type != ConfigurationObjects::Group::gtAudio) {
    g_logger->w(kLogTag, "failed forward RTP packet - not an audio group");
    return;
  }
  const uint8_t* const bytes = packet->getBuffer();
  const size_t size = packet->getSize();
  RtpUtils::RtpHeaderFields_t fields;
  if (!RtpUtils::readHeader(bytes, size, &fields)) {
    return;
  }
  BridgedTalkerOutput_t* const output = m_owner.bridgingOutputFor(fields.ssrc);
  if (output == nullptr) {
    g_logger->e(kLogTag, "cannot create encoder for bridging");
    return;
  }
  output->lastUsed = m_owner.nowMs();
  // Has to come before the frames are extracted, so that the first of them can already carry the
  // new header.
  adoptTalkerHeader(*output, bytes, size, fields, alias);

  IEncoder& encoder = *output->encoder;
  encoder.feed(packet->getPcmReadPosition(), packet->getPcmRemaining(), AudioUtils::Vad::VadResult_t{});
  size_t samples = 0;
  size_t frame;
  // One packet's PCM may complete no frame, one or several, and each becomes a packet of its own.
  // m_frame is overwritten on every pass, so a frame is sent before the next is extracted.
  while ((frame = encoder.extract(m_frame, sizeof(m_frame), &samples)) != 0) {
    sendForwardedFrame(*output, fields.ssrc, frame, samples);
  }
}

// The talker's own header goes on once; an anonymous alias replaces it for
// good and is repeated on the transmit schedule.
void GroupBridging::adoptTalkerHeader(BridgedTalkerOutput_t& output, const uint8_t* bytes, size_t size,
                                      const RtpUtils::RtpHeaderFields_t& fields, const _HalvexAlias_t* alias) {
  // Once an alias is in place, later packets change nothing, even if they bring another alias or
  // none.
  if (output.aliasMode) {
    return;
  }
  if (alias != nullptr) {
    output.aliasMode = true;
    // Zero makes the very next frame carry the alias header.
    output.headerCountdown = 0;
    output.headerLength =
        RtpUtils::buildHalvexHeader(0, 0, RtpUtils::kContentAlias, output.header, alias, nullptr, 0, 0);
    return;
  }
  // A packet without an extension leaves a header that is still waiting to be sent untouched.
  if (size <= RtpPacket::kFixedHeaderSize || (bytes[0] & kExtensionBit) == 0) {
    return;
  }
  // The extension length counts 32-bit words: 3 words are 12 bytes, and the largest accepted
  // count, 11, gives 44.
  const size_t bodyBytes = 4u * fields.extensionWords;
  if (fields.profile == RtpUtils::kTalkerHeaderProfile && fields.extensionWords < kMaxForwardedHeaderWords &&
      bodyBytes <= sizeof(output.header)) {
    std::memcpy(output.header, bytes + RtpPacket::kFixedHeaderSize + RtpPacket::kExtensionHeaderSize, bodyBytes);
    output.headerLength = bodyBytes;
  } else {
    // An extension with another profile or too great a length also discards a header still waiting
    // to be sent.
    output.headerLength = 0;
  }
}

// Call once per frame, since in alias mode it moves the countdown. With an interval of 3 the
// countdown goes 0 (send, set to 3), 3, 2, 1 (send again), so frames 1, 4 and 7 carry the header.
// An interval of 1 or less puts it on every frame.
bool GroupBridging::nextFrameCarriesHeader(BridgedTalkerOutput_t& output) {
  const ConfigurationObjects::TxAudio& tx = m_owner.getConfiguration().txAudio;
  if (tx.noHdrExt) {
    return false;
  }
  if (!output.aliasMode) {
    return output.headerLength != 0;
  }
  const bool withHeader = output.headerCountdown-- <= 1;
  if (withHeader) {
    output.headerCountdown = tx.extensionSendInterval;
  }
  return withHeader;
}

void GroupBridging::sendForwardedFrame(BridgedTalkerOutput_t& output, uint32_t ssrc, size_t frame, size_t samples) {
  IGroupEngine* const engine = m_owner.getEngine();
  RtpPacket* const out = allocateOutboundRtpPacket(*engine);
  // Leaving before the header and counters are touched means a failed allocation loses the frame
  // but neither the waiting header nor a sequence number.
  if (out == nullptr) {
    return;
  }
  const bool withHeader = nextFrameCarriesHeader(output);
  const uint8_t* const header = withHeader ? output.header : nullptr;
  const size_t headerLength = withHeader ? static_cast<size_t>(output.headerLength) : 0;
  if (withHeader && !output.aliasMode) {
    output.headerLength = 0;  // sent once; the bytes stay until the next packet's header
  }
  const TxRtpState_t& stream = m_owner.txRtp().state();
  out->buildSkeleton(header, headerLength, m_frame, frame);
  // The talker's SSRC is kept, while sequence and timestamp come from this output's own counters,
  // because the new frames need not match the incoming packets one to one.
  out->buildHeader(stream.payloadType, output.marker != 0, ssrc, output.sequence, output.timestamp, header,
                   headerLength, RtpUtils::kTalkerHeaderProfile);
  Crypto::Transformer* const encryptor = m_owner.getEncryptor();
  // Without an encryptor this counts as success and the packet goes out as built.
  const bool encrypted = encryptor == nullptr || out->encrypt(encryptor, &m_owner.txEncryptionScratch());
  const ConfigurationObjects::EnginePolicyAudio& audio = engine->getPolicy().audio;
  // The counters move on even when encryption failed, so receivers see a gap of one packet and
  // later timestamps stay in step with the audio.
  output.marker = 0;
  ++output.sequence;
  output.timestamp += TalkerHeaderSchedule::timestampAdvance(stream.tsMultiplier, static_cast<uint32_t>(samples),
                                                             static_cast<uint32_t>(audio.internalRate),
                                                             static_cast<uint32_t>(audio.internalChannels));
  if (!encrypted) {
    g_logger->e(kLogTag, "encryption failure");
    // On failure the packet is released here; otherwise it is handed to sendDatagram and not
    // touched again.
    out->release();
    return;
  }
  m_owner.sendDatagram(out, true, true);
}

// --- mixing -------------------------------------------------------------------------------

void GroupBridging::onPreTick() {
  m_mixedThisTick = false;
  m_hasBridgedAudio = false;
}

// The playout stops with the talkers, or when the group no longer mixes.
void GroupBridging::onTick() {
  if (m_owner.getConfiguration().bom == 2 && !m_targets.empty() && m_owner.hasTalkers()) {
    m_source->mixTalkersInto(m_targets);
  } else {
    m_source->stopLocalPlayout();
  }
}

// The first source of the tick copies, the others add with saturation.
void GroupBridging::takeBridgedBlock(const int16_t* mix, size_t count) {
  // After growing, the block is copied rather than added, so nothing depends on the old samples
  // surviving the reserve.
  if (m_samples.capacity < count) {
    m_samples.reserve(count);
    m_mixedThisTick = false;
  }
  if (m_mixedThisTick) {
    // The first block fixes the length for the tick: after 480 samples, a later block of 960 adds
    // only its first 480, and a shorter one leaves the tail as it was.
    AudioUtils::mixMonoAudio(mix, m_samples.data, std::min(count, m_samples.count));
  } else {
    std::copy_n(mix, count, m_samples.data);
    m_samples.count = count;
    m_mixedThisTick = true;
  }
  m_hasBridgedAudio = true;
}

// Real audio cancels a running hang time, and an empty tick matters only while a transmission is
// running. It relies on onPreTick having cleared m_hasBridgedAudio.
void GroupBridging::onPostTick() {
  if (m_hasBridgedAudio) {
    if (m_hangRunning) {
      g_logger->d(kLogTag, "hang time reset");
    }
    m_hangRunning = false;
    m_hangStartMs = 0;
    encodeAndSend(m_samples.data, m_samples.count);
    m_samples.count = 0;
    return;
  }
  if (m_txRunning) {
    keepAliveThroughHang();
  }
}

// Silence in place of the missing block, from the buffer's own storage,
// until the hang time runs out.
void GroupBridging::keepAliveThroughHang() {
  const int32_t hangMs = m_owner.getConfiguration().txAudio.smoothedHangTimeMs;
  // With no hang time the first empty tick ends the transmission. Past this check the value is
  // positive, so the unsigned cast below cannot wrap.
  if (hangMs < 1) {
    endMixedTx();
    return;
  }
  const uint64_t now = m_owner.nowMs();
  if (!m_hangRunning) {
    g_logger->d(kLogTag, "{%p} %s hang time starting", m_owner.logIdentity(), m_owner.getId().c_str());
    m_hangRunning = true;
    // The first empty tick starts the clock and still sends silence. With a hang time of 500
    // starting at 10000, silence goes out until the first tick at or after 10500, which ends the
    // transmission instead.
    m_hangStartMs = now;
  } else if (now - m_hangStartMs >= static_cast<uint64_t>(hangMs)) {
    g_logger->d(kLogTag, "{%p} %s hang time expired - ending tx", m_owner.logIdentity(), m_owner.getId().c_str());
    endMixedTx();
    return;
  }
  const size_t block = GroupBridgingMix::blockSamples(m_owner.getEngine());
  if (m_samples.capacity < block) {
    m_samples.reserve(block);
  }
  std::fill_n(m_samples.data, block, 0);
  encodeAndSend(m_samples.data, block);
}

bool GroupBridging::createEncoder() {
  const ConfigurationObjects::TxAudio& tx = m_owner.getConfiguration().txAudio;
  const RtpPayloadManager* const payloads = m_owner.getEngine()->getRtpPayloadManager();
  std::unique_ptr<IEncoder> encoder = payloads != nullptr ? payloads->getEncoderByKey(tx.encoderKey, tx.dtx) : nullptr;
  if (encoder) {
    encoder->setFramingMs(static_cast<uint16_t>(tx.framingMs));
    encoder->setBlockCount(static_cast<uint16_t>(tx.blockCount));
    // An encoder that does not start is handled like one that was not found, so the next block
    // tries again.
    if (!encoder->start()) {
      encoder->stop();
      encoder.reset();
    }
  }
  if (!encoder) {
    // Once per wiring: the tick would repeat it a hundred times a second.
    if (!m_encoderRefused) {
      g_logger->e(kLogTag, "cannot create encoder for bridging");
      m_encoderRefused = true;
    }
    return false;
  }
  // The owner learns the payload type and timing before the first frame is extracted and its
  // header written.
  m_owner.onAudioCaptureProvidedInfo(encoder->getRtpPayloadType(), encoder->getRtpTsMultiplier(),
                                     encoder->getFramingMs(), encoder->getBlockCount(), encoder->getSmoothingTxMs());
  m_encoder = std::move(encoder);
  return true;
}

// The bridged audio is this group's own transmission: its SSRC, numbering
// and payload type, smoothed like its voice.
void GroupBridging::encodeAndSend(const int16_t* samples, size_t count) {
  if (!m_encoder && !createEncoder()) {
    return;
  }
  m_encoder->feed(samples, count, AudioUtils::Vad::VadResult_t{});
  size_t encoded = 0;
  // Takes at most one frame per call, unlike the loop in forwardRtpPacket. Zero means the encoder
  // is still collecting: if a frame spans two blocks, every other call ends here.
  const size_t frame = m_encoder->extract(m_frame, sizeof(m_frame), &encoded);
  if (frame == 0) {
    return;
  }
  IGroupEngine* const engine = m_owner.getEngine();
  RtpPacket* const packet = allocateOutboundRtpPacket(*engine);
  if (packet == nullptr) {
    return;
  }
  // Set only once there is a frame and a packet for it, so audio that never got that far causes no
  // hang time or trailer.
  m_txRunning = true;
  TxRtpStream& stream = m_owner.txRtp();
  packet->buildSkeleton(nullptr, 0, m_frame, frame);
  stream.writeHeader(*packet, nullptr, 0);
  Crypto::Transformer* const encryptor = m_owner.getEncryptor();
  if (encryptor != nullptr && !packet->encrypt(encryptor, &m_owner.txEncryptionScratch())) {
    g_logger->e(kLogTag, "encryption failure");
    packet->release();
    return;
  }
  // Reached only after encryption succeeded, so a failed packet does not advance the stream,
  // unlike in sendForwardedFrame.
  stream.advance(encoded, engine->getPolicy().audio);
  m_owner.sendToNetwork(packet, true, true, true);
}

// The next mixed frame starts a new stream.
void GroupBridging::endMixedTx() {
  const ConfigurationObjects::Group& config = m_owner.getConfiguration();
  if (m_owner.getEngine() != nullptr && !config.txAudio.noHdrExt) {
    // The trailer has to precede the reset, while the stream state still belongs to the
    // transmission being ended. The encoder is kept for the next one.
    m_owner.sendTrailer(config.txAudio.trailingHeaderBurst, true);
  }
  m_owner.txRtp().reset(config.rtpProfile);
  g_logger->d(kLogTag, "{%p} %s ended TX", m_owner.logIdentity(), m_owner.getId().c_str());
  m_owner.closeBridgedTransmission();
  m_txRunning = false;
  m_hangRunning = false;
  m_hangStartMs = 0;
}
