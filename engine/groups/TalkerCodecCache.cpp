/*
 * Keeps started codecs for talkers between uses: decoders by SSRC and payload type, encoders with
 * their RTP counters by SSRC alone. The find methods only look up; the add methods store an entry
 * once its codec has started, and return null otherwise. The maps own the entries, so a returned
 * pointer is good until a sweep or clear removes its entry. Both sweeps measure idleness from
 * lastUsed, which the add methods do not set.
 */
#include "engine/groups/TalkerCodecCache.h"

#include <algorithm>

#include "engine/rtp/RtpPayloadManager.h"
#include "shared/crypto/Random.h"

TalkerCodecCache::_CachedDecoder_t* TalkerCodecCache::findCachedDecoder(uint64_t key) const {
  const auto found = m_decoders.find(key);
  return found != m_decoders.end() ? found->second.get() : nullptr;
}

TalkerCodecCache::_CachedOutput_t* TalkerCodecCache::findCachedOutput(uint32_t ssrc) const {
  const auto found = m_outputs.find(ssrc);
  return found != m_outputs.end() ? found->second.get() : nullptr;
}

TalkerCodecCache::_CachedDecoder_t* TalkerCodecCache::addCachedDecoder(uint32_t ssrc, uint16_t payloadType) {
  std::unique_ptr<IDecoder> decoder = m_owner.createDecoderForPayloadType(payloadType);
  if (!decoder) {
    return nullptr;
  }
  if (!decoder->start()) {
    decoder->stop();
    return nullptr;
  }
  auto entry = std::make_unique<_CachedDecoder_t>();
  entry->decoder = std::move(decoder);
  _CachedDecoder_t* const result = entry.get();
  // The SSRC is widened before the shift, as shifting a 32-bit value by 32 is undefined. SSRC 2
  // with payload type 96 gives 0x200000060, the form findCachedDecoder expects.
  m_decoders[(static_cast<uint64_t>(ssrc) << 32) | payloadType] = std::move(entry);
  return result;
}

// The group takes the encoder's stream settings as a transmission would.
TalkerCodecCache::_CachedOutput_t* TalkerCodecCache::addCachedOutput(uint32_t ssrc) {
  const RtpPayloadManager* const payloads = m_owner.rtpPayloadManager();
  if (payloads == nullptr) {
    return nullptr;
  }
  const ConfigurationObjects::Group& config = m_owner.getConfiguration();
  std::unique_ptr<IEncoder> encoder = payloads->getEncoderByKey(config.txAudio.encoderKey, config.txAudio.dtx);
  if (!encoder) {
    return nullptr;
  }
  encoder->setFramingMs(static_cast<uint16_t>(config.txAudio.framingMs));
  if (!encoder->start()) {
    encoder->stop();
    return nullptr;
  }
  // Read back from the encoder after framing and start, so the owner gets the encoder's own values
  // rather than the configured ones.
  m_owner.onAudioCaptureProvidedInfo(encoder->getRtpPayloadType(), encoder->getRtpTsMultiplier(),
                                     encoder->getFramingMs(), encoder->getBlockCount(), encoder->getSmoothingTxMs());
  const ConfigurationObjects::RtpProfile& profile = config.rtpProfile;
  auto entry = std::make_unique<_CachedOutput_t>();
  entry->encoder = std::move(encoder);
  entry->timestamp = Crypto::random32() + 8u * static_cast<uint32_t>(profile.latePacketTimestampRangeMs) + 1u;
  // The cast wraps the sum to 16 bits, as RTP sequence numbers do: a draw of 65530 with a range of
  // 10 starts at 5.
  entry->sequence = static_cast<uint16_t>(Crypto::random16() + profile.latePacketSequenceRange + 1);
  entry->marker = 1;
  _CachedOutput_t* const result = entry.get();
  m_outputs[ssrc] = std::move(entry);
  return result;
}

void TalkerCodecCache::removeStaleCachedDecoders(uint64_t now) {
  // A negative setting becomes 0; cast directly, it would be a huge limit that keeps entries
  // practically forever. At 0 every entry goes in the next sweep.
  const uint64_t limit =
      static_cast<uint64_t>(std::max(0, m_owner.getConfiguration().rtpProfile.inboundProcessorInactivityMs));
  for (auto it = m_decoders.begin(); it != m_decoders.end();) {
    if (now - it->second->lastUsed >= limit) {
      it->second->decoder->stop();
      it = m_decoders.erase(it);
    } else {
      ++it;
    }
  }
}

void TalkerCodecCache::removeStaleCachedOutputs(uint64_t now) {
  const uint64_t limit =
      static_cast<uint64_t>(std::max(0, m_owner.getConfiguration().rtpProfile.inboundProcessorInactivityMs));
  for (auto it = m_outputs.begin(); it != m_outputs.end();) {
    // With a limit of 5000, an output last used at 10000 stays at 14999 and goes at 15000. Its
    // counters go with it, so a later addCachedOutput draws new ones.
    if (now - it->second->lastUsed >= limit) {
      it->second->encoder->stop();
      it = m_outputs.erase(it);
    } else {
      ++it;
    }
  }
}

void TalkerCodecCache::clear() {
  for (auto& entry : m_decoders) {
    entry.second->decoder->stop();
  }
  m_decoders.clear();
  for (auto& entry : m_outputs) {
    entry.second->encoder->stop();
  }
  m_outputs.clear();
}
