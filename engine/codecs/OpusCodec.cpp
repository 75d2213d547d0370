/*
 * Wraps the Opus encoder and decoder for 16-bit mono audio at the pipeline's rate. Each class
 * supplies the hooks that create and destroy its library state and one function that handles a
 * packet. The framing is held both in the base and as an Opus duration, which reaches the library
 * when the encoder state is created. encodePacket takes converted samples and shifts the cache
 * once a packet has come out, while decodePayload hands over one payload and records a refusal as
 * a status.
 */
#include "engine/codecs/OpusCodec.h"

#include <opus/opus.h>

#include <algorithm>
#include <climits>

#include "shared/log/Logger.h"

namespace {

constexpr uint16_t kFallbackFramingMs = 60;

// The expert frame-duration setting for a framing; 0 when Opus has none.
int frameDurationFor(uint16_t framingMs) {
  switch (framingMs) {
    case 20:
      return OPUS_FRAMESIZE_20_MS;
    case 40:
      return OPUS_FRAMESIZE_40_MS;
    case 60:
      return OPUS_FRAMESIZE_60_MS;
    case 80:
      return OPUS_FRAMESIZE_80_MS;
    case 100:
      return OPUS_FRAMESIZE_100_MS;
    case 120:
      return OPUS_FRAMESIZE_120_MS;
    default:
      return 0;
  }
}

}  // namespace

OpusCodecEncoder::OpusCodecEncoder(int bitRate) : m_bitRate(bitRate), m_frameDuration(OPUS_FRAMESIZE_60_MS) {
  // The multiplier is RTP ticks per millisecond, so a 20-ms packet spans 20 * 48 = 960 ticks
  // whatever the pipeline's rate.
  setRtpTsMultiplier(48);
}

// Released here because a virtual call made from a base destructor would no longer reach this
// class's destroyLibraryState().
OpusCodecEncoder::~OpusCodecEncoder() { releaseLibraryState(); }

void OpusCodecEncoder::setFramingMs(uint16_t ms) {
  // The base's framing and m_frameDuration change together, since the samples gathered for a
  // packet must match the duration the library was told. A framing of 30 gives 0 here and becomes
  // 60 in both.
  const int duration = frameDurationFor(ms);
  if (duration == 0) {
    g_logger->w(kLogTag, "framing rate of %ums is not supported by Opus - selected 60ms", static_cast<unsigned>(ms));
    IEncoder::setFramingMs(kFallbackFramingMs);
    m_frameDuration = OPUS_FRAMESIZE_60_MS;
    return;
  }
  IEncoder::setFramingMs(ms);
  m_frameDuration = duration;
}

bool OpusCodecEncoder::createLibraryState() {
  int error = OPUS_OK;
  // The rate is passed on unconverted, so a pipeline rate that Opus does not support, such as
  // 44100, ends in the error branch below.
  m_encoder = opus_encoder_create(getPipelineSamplingRate(), 1, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
  if (error != OPUS_OK || m_encoder == nullptr) {
    g_logger->e(kLogTag, "failed to create encoder err=%d, (%s)", error, opus_strerror(error));
    if (m_encoder != nullptr) {
      opus_encoder_destroy(m_encoder);
      m_encoder = nullptr;
    }
    return false;
  }
  // Refused settings are logged inside and do not fail the creation.
  configureEncoder();
  return true;
}

// Steps after creation; a refused bit rate leaves the library's defaults for
// everything that follows it.
void OpusCodecEncoder::configureEncoder() {
  int result = opus_encoder_ctl(m_encoder, OPUS_SET_APPLICATION(OPUS_APPLICATION_RESTRICTED_LOWDELAY));
  if (result != OPUS_OK) {
    g_logger->f(kLogTag, "OPUS_SET_APPLICATION failed, err=%d, (%s)", result, opus_strerror(result));
  }
  result = opus_encoder_ctl(m_encoder, OPUS_SET_BITRATE(m_bitRate));
  if (result != OPUS_OK) {
    g_logger->e(kLogTag, "failed to create encoder - OPUS_SET_BITRATE failed err=%d, (%s)", result,
                opus_strerror(result));
    return;
  }
  if (opus_encoder_ctl(m_encoder, OPUS_SET_EXPERT_FRAME_DURATION(m_frameDuration)) != OPUS_OK) {
    g_logger->e(kLogTag, "opus_encoder_ctl(OPUS_SET_EXPERT_FRAME_DURATION) failed - defaulting to 60ms");
    // The base's framing falls back along with the library's setting, so that later packets are
    // gathered at 60 ms too.
    IEncoder::setFramingMs(kFallbackFramingMs);
    m_frameDuration = OPUS_FRAMESIZE_60_MS;
    opus_encoder_ctl(m_encoder, OPUS_SET_EXPERT_FRAME_DURATION(m_frameDuration));
  }
  result = opus_encoder_ctl(m_encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  if (result != OPUS_OK) {
    g_logger->w(kLogTag, "opus_encoder_ctl(OPUS_SET_SIGNAL) failed err=%d, (%s)", result, opus_strerror(result));
  }
  g_logger->d(kLogTag, "{%p} created encoder", static_cast<void*>(this));
}

void OpusCodecEncoder::destroyLibraryState() {
  opus_encoder_destroy(m_encoder);
  m_encoder = nullptr;
}

size_t OpusCodecEncoder::encodePacket(size_t needed, uint8_t* out, size_t capacity, size_t* sampleCount) {
  // needed counts samples in the cache with all channels, frameSamples the mono samples for Opus:
  // 20 ms of stereo at 48000 Hz is 1920 against 960.
  const size_t frameSamples = expectedConvertedSamples();
  size_t available = 0;
  const int16_t* const source = sourceSamples(needed, &available);
  if (available < frameSamples) {
    return 0;  // the same samples are converted again next time
  }
  // The cap of 2048 also keeps the cast to opus_int32 in range for a capacity of any size.
  const auto maxBytes = static_cast<opus_int32>(std::min(capacity, kMaxPacketBytes));
  const opus_int32 bytes = opus_encode(m_encoder, source, static_cast<int>(frameSamples), out, maxBytes);
  if (bytes > 0) {
    shiftCache(needed);
    *sampleCount = needed;
    return static_cast<size_t>(bytes);
  }
  // Only a negative result resets. Zero goes straight to the warning with the cache unshifted, so
  // the same samples are offered again.
  if (bytes < 0) {
    reset();  // the next packet starts from fresh audio
  }
  g_logger->w(kLogTag, "encoder error %d", static_cast<int>(bytes));
  return 0;
}

OpusCodecDecoder::OpusCodecDecoder() = default;

OpusCodecDecoder::~OpusCodecDecoder() { releaseLibraryState(); }

bool OpusCodecDecoder::createLibraryState() {
  int error = OPUS_OK;
  m_decoder = opus_decoder_create(getPipelineSamplingRate(), 1, &error);
  if (error != OPUS_OK || m_decoder == nullptr) {
    g_logger->e(kLogTag, "failed to create decoder");
    if (m_decoder != nullptr) {
      opus_decoder_destroy(m_decoder);
      m_decoder = nullptr;
    }
    return false;
  }
  g_logger->d(kLogTag, "{%p} created decoder", static_cast<void*>(this));
  return true;
}

void OpusCodecDecoder::destroyLibraryState() {
  opus_decoder_destroy(m_decoder);
  m_decoder = nullptr;
}

int OpusCodecDecoder::decodePayload(const uint8_t* payload, size_t length, int16_t* out, size_t maxSamples) {
  // Opus takes a signed 32-bit length, and a larger value would not survive the cast.
  if (length > static_cast<size_t>(INT32_MAX)) {
    setLastStatus(dsRefused);
    return 0;
  }
  // With one channel, samples per channel and samples in total are the same number, so maxSamples
  // passes unscaled. A packet that lasts longer than the room given is refused by the library, not
  // cut.
  const int decoded = opus_decode(m_decoder, payload, static_cast<opus_int32>(length), out,
                                  static_cast<int>(std::min(maxSamples, static_cast<size_t>(INT_MAX))), 0);
  // Zero counts as a refusal too, and a negative library code is returned unchanged, so the result
  // can be below zero.
  if (decoded <= 0) {
    setLastStatus(dsRefused);
  }
  return decoded;
}
