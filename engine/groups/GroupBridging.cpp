// Bridging on the group side: where a bridged group's traffic goes, and the
// two ways its audio reaches the other groups of its bridge.
// - Forwarding (every mode but 1 and 2): each received talker packet is
//   decoded with a cached decoder of the source group and re-encoded by each
//   target with a cached encoder per talker, keeping the talker's SSRC, in
//   the target's codec and under its password.
// - Mixing (mode 2): every 10 ms the source mixes one block of its talkers
//   and adds it into each target's bridging buffer; after the pass each
//   target encodes what it was given as a transmission of its own, keeps it
//   alive with silence through its hang time and ends it with trailers.
//
// Threads: "engineMainQ" only (the receive task and the engine's tick
// passes: every pre-tick, then every tick, then every post-tick). Targets
// are the engine's groups, cleared before any of them goes. Once the
// encoders and buffers have grown nothing here allocates per packet or
// block.
#include <algorithm>
#include <cstring>

#include "engine/audio/AudioGate.h"
#include "engine/audio/AudioUtils.h"
#include "engine/groups/Group.h"
#include "engine/groups/TalkerHeaderSchedule.h"
#include "engine/groups/RxStatus.h"
#include "engine/rtp/RtpPacket.h"
#include "engine/rtp/RtpPayloadManager.h"
#include "engine/rtp/RtpUtils.h"
#include "shared/log/Logger.h"

namespace {

constexpr uint8_t kExtensionBit = 0x10;
// A header of this many words or more is not passed on.
constexpr uint16_t kMaxForwardedHeaderWords = 12;

}  // namespace

// --- wiring ---------------------------------------------------------------------------

void Group::addBridgingTarget(Group* target) {
  if (target == nullptr || target == this ||
      std::find(m_bridgingTargets.begin(), m_bridgingTargets.end(), target) != m_bridgingTargets.end()) {
    return;
  }
  m_bridgingTargets.push_back(target);
  if (m_config.type == ConfigurationObjects::Group::gtAudio && !m_bridgingTickRegistered && m_engine != nullptr) {
    m_bridgingTickRegistered = true;
    m_engine->registerForCoreTimer(&m_bridgingNotification, kBridgingTickNs);
  }
}

// A running mixed transmission ends here with its trailers: without the
// tick nothing else would end it, and receivers would never see its end.
// The encoder belongs to the wiring that goes with it.
void Group::clearBridgingTargets() {
  if (m_bridgingTxRunning) {
    endMixedBridgingTx();
  }
  m_bridgingTargets.clear();
  if (m_bridgingTickRegistered) {
    m_bridgingTickRegistered = false;
    if (m_engine != nullptr) {
      m_engine->unregisterFromHigResTimer(&m_bridgingNotification, kBridgingTickNs);
    }
  }
  deleteBridgingEncoder();
  m_bridgingEncoderRefused = false;
}

// At leave: a transmission still running ends while the connection is
// there to carry its trailers.
void Group::deleteBridgingEncoder() {
  if (m_bridgingTxRunning && isJoined()) {
    endMixedBridgingTx();
  }
  m_bridgingTxRunning = false;
  m_bridgingHangRunning = false;
  m_bridgingHangStartMs = 0;
  m_bridgingSamples.count = 0;
  if (m_bridgingEncoder) {
    m_bridgingEncoder->stop();
    m_bridgingEncoder.reset();
  }
}

// --- forwarding ---------------------------------------------------------------------------

void Group::decodeAndForwardToBridges(uint64_t, const uint8_t* datagram, size_t length) {
  RtpUtils::RtpHeaderFields_t fields;
  if (!RtpUtils::readHeader(datagram, length, &fields) || length <= fields.headerLength) {
    return;  // nothing to decode
  }
  const uint64_t now = nowMs();
  const uint16_t payloadType = translatedRtpPayloadTypeForInbound(fields.payloadType);
  const uint64_t key = (static_cast<uint64_t>(fields.ssrc) << 32) | payloadType;
  _CachedDecoder_t* decoder = m_talkers->codecs().findCachedDecoder(key);
  if (decoder == nullptr) {
    decoder = addCachedDecoder(fields.ssrc, payloadType);
  }
  // Both failures follow what outside senders put on the wire: counted, and
  // their line rate-limited like every receive failure.
  if (decoder == nullptr) {
    handleRxStatus(GroupRx::rxNoDecoder, now, fields.payloadType);
    return;
  }
  decoder->lastUsed = now;

  RtpPacket* const packet = m_engine->allocateRtpPacket();
  if (packet == nullptr) {
    g_logger->e(kLogTag, "cannot allocate RTP packet in onPacketReceived");
    return;
  }
  packet->loadFrom(datagram, length);
  if (packet->decodeToPcm(decoder->decoder.get()) == 0) {
    handleRxStatus(GroupRx::rxDecodeFailed, now);
    packet->release();
    return;
  }
  const bool anonymous = !m_config.anonymousAlias.empty();
  const _HalvexAlias_t alias = anonymous ? aliasFromString(m_config.anonymousAlias) : RtpUtils::EMPTY_ALIAS_SPACES;
  for (Group* target : m_bridgingTargets) {
    target->forwardRtpPacket(packet, anonymous ? &alias : nullptr);
  }
  packet->release();
}

void Group::forwardRtpPacket(RtpPacket* packet, const _HalvexAlias_t* alias) {
  if (m_config.type != ConfigurationObjects::Group::gtAudio) {
    g_logger->w(kLogTag, "failed forward RTP packet - not an audio group");
    return;
  }
  const uint8_t* const bytes = packet->getBuffer();
  const size_t size = packet->getSize();
  RtpUtils::RtpHeaderFields_t fields;
  if (!RtpUtils::readHeader(bytes, size, &fields)) {
    return;
  }
  const uint32_t ssrc = fields.ssrc;
  _CachedOutput_t* output = m_talkers->codecs().findCachedOutput(ssrc);
  if (output == nullptr) {
    output = addCachedOutput(ssrc);
    if (output == nullptr) {
      g_logger->e(kLogTag, "cannot create encoder for bridging");
      return;
    }
  }
  const uint64_t now = nowMs();
  output->lastUsed = now;

  // The talker's own header goes on once; an anonymous alias replaces it
  // for good and is repeated on the transmit schedule.
  if (alias == nullptr && !output->aliasMode) {
    if (size > RtpPacket::kFixedHeaderSize && (bytes[0] & kExtensionBit) != 0) {
      const size_t bodyBytes = 4u * fields.extensionWords;
      if (fields.profile == RtpUtils::kTalkerHeaderProfile && fields.extensionWords < kMaxForwardedHeaderWords &&
          bodyBytes <= sizeof(output->header)) {
        std::memcpy(output->header, bytes + RtpPacket::kFixedHeaderSize + RtpPacket::kExtensionHeaderSize, bodyBytes);
        output->headerLength = bodyBytes;
      } else {
        output->headerLength = 0;
      }
    }
  } else if (alias != nullptr && !output->aliasMode) {
    output->aliasMode = true;
    output->headerCountdown = 0;
    output->headerLength = RtpUtils::buildHalvexHeader(0, 0, RtpUtils::kContentAlias, output->header, alias,
                                                       nullptr, 0, 0);
  }

  IEncoder& encoder = *output->encoder;
  encoder.feed(packet->getPcmReadPosition(), packet->getPcmRemaining(), AudioUtils::Vad::VadResult_t{});
  const ConfigurationObjects::TxAudio& tx = m_config.txAudio;
  const ConfigurationObjects::EnginePolicyAudio& audio = m_engine->getPolicy().audio;
  size_t samples = 0;
  size_t frame;
  while ((frame = encoder.extract(m_bridgingFrame, sizeof(m_bridgingFrame), &samples)) != 0) {
    RtpPacket* const out = m_engine->allocateRtpPacket();
    if (out == nullptr) {
      g_logger->f(kLogTag, "cannot allocate outbound rtp packet");
      continue;
    }
    bool withHeader = false;
    if (!tx.noHdrExt) {
      if (output->aliasMode) {
        withHeader = output->headerCountdown-- <= 1;
        if (withHeader) {
          output->headerCountdown = tx.extensionSendInterval;
        }
      } else if (output->headerLength != 0) {
        withHeader = true;
      }
    }
    const uint8_t* const header = withHeader ? output->header : nullptr;
    const size_t headerLength = withHeader ? static_cast<size_t>(output->headerLength) : 0;
    if (withHeader && !output->aliasMode) {
      output->headerLength = 0;  // sent once; the bytes stay until the next packet's header
    }
    out->buildSkeleton(header, headerLength, m_bridgingFrame, frame);
    out->buildHeader(getRtpTxState().payloadType, output->marker != 0, ssrc, output->sequence, output->timestamp, header,
                     headerLength, RtpUtils::kTalkerHeaderProfile);
    const bool encrypted = !getEncryptor() || out->encrypt(getEncryptor(), &m_transmitter->encryptionScratch());
    output->marker = 0;
    ++output->sequence;
    output->timestamp += TalkerHeaderSchedule::timestampAdvance(getRtpTxState().tsMultiplier, static_cast<uint32_t>(samples),
                                                                static_cast<uint32_t>(audio.internalRate),
                                                                static_cast<uint32_t>(audio.internalChannels));
    if (!encrypted) {
      g_logger->e(kLogTag, "encryption failure");
      out->release();
      continue;
    }
    _internal_sendToNetwork(out, true, true);
  }
}

// --- mixing -------------------------------------------------------------------------------

void Group::BridgingTimerNotification::onHighResTimerPreTick(uint64_t intervalNs, uint64_t tickCount) {
  m_group->onHighResTimerPreTick_Bridging(intervalNs, tickCount);
}
void Group::BridgingTimerNotification::onHighResTimerTick(uint64_t intervalNs, uint64_t tickCount) {
  m_group->onHighResTimerTick_Bridging(intervalNs, tickCount);
}
void Group::BridgingTimerNotification::onHighResTimerPostTick(uint64_t intervalNs, uint64_t tickCount) {
  m_group->onHighResTimerPostTick_Bridging(intervalNs, tickCount);
}

size_t Group::bridgingBlockSamples() const {
  if (m_engine == nullptr) {
    return 0;
  }
  const ConfigurationObjects::EnginePolicyAudio& audio = m_engine->getPolicy().audio;
  return static_cast<size_t>(std::max(0, audio.internalRate / 100) * std::max(0, audio.internalChannels));
}

void Group::onHighResTimerPreTick_Bridging(uint64_t, uint64_t) {
  m_bridgingMixedThisTick = false;
  m_hasBridgedAudio = false;
}

void Group::onHighResTimerTick_Bridging(uint64_t, uint64_t) {
  if (m_config.bom == 2 && !m_bridgingTargets.empty() && !m_talkers->processors().empty()) {
    mixTalkersIntoTargets();
  }
}

// One block of every talker, in SSRC order, mixed with saturation. A tick in
// which no talker had anything to play bridges nothing, so the targets'
// hang time covers the gap rather than frames of nothing.
void Group::mixTalkersIntoTargets() {
  const size_t block = bridgingBlockSamples();
  if (block == 0) {
    return;
  }
  if (m_bridgingMix.capacity < block) {
    m_bridgingMix.reserve(block);
  }
  int16_t* const mix = m_bridgingMix.data;
  std::fill_n(mix, block, 0);
  size_t produced = 0;
  for (const auto& entry : m_talkers->processors()) {
    produced = std::max(produced, entry.second->pollSourceAudio(mix, block, true));
  }
  if (produced == 0) {
    return;
  }
  if (m_gate) {
    const bool open = m_gate->process(mix, block);
    if (open != m_bridgingGateOpen) {
      m_bridgingGateOpen = open;
      g_logger->d(kLogTag, open ? "{%p} - audio detected, will bridge" : "{%p} - no audio, not bridging",
                  static_cast<void*>(this));
    }
    if (!open) {
      return;
    }
  }
  for (Group* target : m_bridgingTargets) {
    target->takeBridgedBlock(mix, block);
  }
}

// The first source of the tick copies, the others add with saturation.
void Group::takeBridgedBlock(const int16_t* mix, size_t count) {
  if (m_bridgingSamples.capacity < count) {
    m_bridgingSamples.reserve(count);
    m_bridgingMixedThisTick = false;
  }
  if (m_bridgingMixedThisTick) {
    AudioUtils::mixMonoAudio(mix, m_bridgingSamples.data, std::min(count, m_bridgingSamples.count));
  } else {
    std::copy_n(mix, count, m_bridgingSamples.data);
    m_bridgingSamples.count = count;
    m_bridgingMixedThisTick = true;
  }
  m_hasBridgedAudio = true;
}

void Group::onHighResTimerPostTick_Bridging(uint64_t, uint64_t) {
  if (m_hasBridgedAudio) {
    if (m_bridgingHangRunning) {
      g_logger->d(kLogTag, "hang time reset");
    }
    m_bridgingHangRunning = false;
    m_bridgingHangStartMs = 0;
    encodeAndSendBridged(m_bridgingSamples.data, m_bridgingSamples.count);
    m_bridgingSamples.count = 0;
    return;
  }
  if (!m_bridgingTxRunning) {
    return;
  }
  const int32_t hangMs = m_config.txAudio.smoothedHangTimeMs;
  if (hangMs < 1) {
    endMixedBridgingTx();
    return;
  }
  const uint64_t now = nowMs();
  if (!m_bridgingHangRunning) {
    g_logger->d(kLogTag, "{%p} %s hang time starting", static_cast<void*>(this), m_id.c_str());
    m_bridgingHangRunning = true;
    m_bridgingHangStartMs = now;
  } else if (now - m_bridgingHangStartMs >= static_cast<uint64_t>(hangMs)) {
    g_logger->d(kLogTag, "{%p} %s hang time expired - ending tx", static_cast<void*>(this), m_id.c_str());
    endMixedBridgingTx();
    return;
  }
  // Silence in place of the missing block, from the buffer's own storage.
  const size_t block = bridgingBlockSamples();
  if (m_bridgingSamples.capacity < block) {
    m_bridgingSamples.reserve(block);
  }
  std::fill_n(m_bridgingSamples.data, block, 0);
  encodeAndSendBridged(m_bridgingSamples.data, block);
}

bool Group::createBridgingEncoder() {
  const RtpPayloadManager* const payloads = m_engine->getRtpPayloadManager();
  std::unique_ptr<IEncoder> encoder =
      payloads != nullptr ? payloads->getEncoderByKey(m_config.txAudio.encoderKey, m_config.txAudio.dtx) : nullptr;
  if (encoder) {
    encoder->setFramingMs(static_cast<uint16_t>(m_config.txAudio.framingMs));
    encoder->setBlockCount(static_cast<uint16_t>(m_config.txAudio.blockCount));
    if (!encoder->start()) {
      encoder->stop();
      encoder.reset();
    }
  }
  if (!encoder) {
    // Once per wiring: the tick would repeat it a hundred times a second.
    if (!m_bridgingEncoderRefused) {
      g_logger->e(kLogTag, "cannot create encoder for bridging");
      m_bridgingEncoderRefused = true;
    }
    return false;
  }
  onAudioCaptureProvidedInfo(encoder->getRtpPayloadType(), encoder->getRtpTsMultiplier(), encoder->getFramingMs(),
                             encoder->getBlockCount(), encoder->getSmoothingTxMs());
  m_bridgingEncoder = std::move(encoder);
  return true;
}

// The bridged audio is this group's own transmission: its SSRC, numbering
// and payload type, smoothed like its voice.
void Group::encodeAndSendBridged(const int16_t* samples, size_t count) {
  if (!m_bridgingEncoder && !createBridgingEncoder()) {
    return;
  }
  m_bridgingEncoder->feed(samples, count, AudioUtils::Vad::VadResult_t{});
  size_t encoded = 0;
  const size_t frame = m_bridgingEncoder->extract(m_bridgingFrame, sizeof(m_bridgingFrame), &encoded);
  if (frame == 0) {
    return;
  }
  RtpPacket* const packet = m_engine->allocateRtpPacket();
  if (packet == nullptr) {
    g_logger->f(kLogTag, "cannot allocate outbound rtp packet");
    return;
  }
  m_bridgingTxRunning = true;
  packet->buildSkeleton(nullptr, 0, m_bridgingFrame, frame);
  m_transmitter->rtp().writeHeader(*packet, nullptr, 0);
  if (getEncryptor() && !packet->encrypt(getEncryptor(), &m_transmitter->encryptionScratch())) {
    g_logger->e(kLogTag, "encryption failure");
    packet->release();
    return;
  }
  const ConfigurationObjects::EnginePolicyAudio& audio = m_engine->getPolicy().audio;
  m_transmitter->rtp().advance(encoded, audio);
  sendToNetwork(packet, true, true, true);
}

// The next mixed frame starts a new stream.
void Group::endMixedBridgingTx() {
  if (m_engine != nullptr && !m_config.txAudio.noHdrExt) {
    sendTrailer(m_config.txAudio.trailingHeaderBurst, true);
  }
  rtpReset();
  g_logger->d(kLogTag, "{%p} %s ended TX", static_cast<void*>(this), m_id.c_str());
  endSmoothingTxTimer();
  flushTxSmoothingQueue();
  // A transmission of the group's own keeps its parameters.
  m_transmitter->onBridgedStreamEnded();
  m_bridgingTxRunning = false;
  m_bridgingHangRunning = false;
  m_bridgingHangStartMs = 0;
}
