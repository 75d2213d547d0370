/*
 * Wraps the Speex narrowband encoder and decoder. Each class pairs a library state with a bit
 * stream; the two are set up together and freed together. A packet is one stream: encodePacket
 * empties it, appends the frames of the framing period and writes it out, and decodePayload loads
 * a payload and takes frames from it until the bits or the output room run out. Speex carries
 * history from frame to frame, so a state must see its packets in order.
 */
#include "engine/codecs/SpeexCodec.h"

#include <speex/speex.h>

#include <algorithm>
#include <climits>

#include "shared/log/Logger.h"

SpeexNbEncoder::SpeexNbEncoder(bool dtx, bool vbr, int bitRate) : m_bitRate(bitRate), m_vbr(vbr), m_dtx(dtx) {
  setFramingMs(20);
  setRtpTsMultiplier(8);
}

SpeexNbEncoder::~SpeexNbEncoder() { releaseLibraryState(); }

bool SpeexNbEncoder::createLibraryState() {
  m_state = speex_encoder_init(&speex_nb_mode);
  if (m_state == nullptr) {
    g_logger->e(kLogTag, "failed to create encoder");
    return false;
  }
  // The stream is set up only once the state exists, so a failed creation leaves nothing to free.
  speex_bits_init(&m_bits);
  // The library takes settings through pointers to spx_int32_t, hence these copies of the int and
  // bool members.
  spx_int32_t rate = SpeexNbBase::kRate, bitRate = m_bitRate, vbr = m_vbr ? 1 : 0, dtx = m_dtx ? 1 : 0;
  speex_encoder_ctl(m_state, SPEEX_SET_SAMPLING_RATE, &rate);
  speex_encoder_ctl(m_state, SPEEX_SET_BITRATE, &bitRate);
  speex_encoder_ctl(m_state, SPEEX_SET_VBR, &vbr);
  speex_encoder_ctl(m_state, SPEEX_SET_DTX, &dtx);
  spx_int32_t complexity = 0;
  // Read back so that the log shows what took effect: Speex moves a requested bit rate to one that
  // its modes offer.
  speex_encoder_ctl(m_state, SPEEX_GET_SAMPLING_RATE, &rate);
  speex_encoder_ctl(m_state, SPEEX_GET_BITRATE, &bitRate);
  speex_encoder_ctl(m_state, SPEEX_GET_VBR, &vbr);
  speex_encoder_ctl(m_state, SPEEX_GET_DTX, &dtx);
  speex_encoder_ctl(m_state, SPEEX_GET_COMPLEXITY, &complexity);
  g_logger->d(kLogTag, "{%p} created encoder sr=%d, br=%d, vbr=%d, dtx=%d, cx=%d", static_cast<void*>(this),
              static_cast<int>(rate), static_cast<int>(bitRate), static_cast<int>(vbr), static_cast<int>(dtx),
              static_cast<int>(complexity));
  return true;
}

void SpeexNbEncoder::destroyLibraryState() {
  speex_encoder_destroy(m_state);
  m_state = nullptr;
  speex_bits_destroy(&m_bits);
}

size_t SpeexNbEncoder::encodePacket(size_t needed, uint8_t* out, size_t capacity, size_t* sampleCount) {
  // A framing of 60 gives 3 frames, so exactly 480 converted samples are required below.
  const size_t frames = getFramingMs() / 20;
  // Without the reset, the new frames would be appended to those of the previous packet.
  speex_bits_reset(&m_bits);
  size_t available = 0;
  const int16_t* const source = sourceSamples(needed, &available);
  if (available != frames * SpeexNbBase::kFrameSamples) {
    return 0;  // the same samples are converted again next time
  }
  for (size_t frame = 0; frame < frames; ++frame) {
    // The library reads the samples only; its prototype lacks the const.
    speex_encode_int(m_state, const_cast<spx_int16_t*>(source + frame * SpeexNbBase::kFrameSamples), &m_bits);
  }
  const size_t bytes = std::min(static_cast<size_t>(speex_bits_nbytes(&m_bits)), SpeexNbBase::kMaxPacketBytes);
  if (bytes > capacity) {
    reportPacketTooLarge(bytes, capacity);
    // The frames have already passed through the encoder's history, so the cache moves on instead
    // of feeding them in a second time.
    shiftCache(needed);
    return 0;
  }
  const int written = speex_bits_write(&m_bits, reinterpret_cast<char*>(out), static_cast<int>(bytes));
  *sampleCount = frames * SpeexNbBase::kFrameSamples;
  shiftCache(needed);
  // The clamp keeps a negative count from turning into a huge size_t.
  return static_cast<size_t>(std::max(written, 0));
}

SpeexNbDecoder::SpeexNbDecoder() = default;

SpeexNbDecoder::~SpeexNbDecoder() { releaseLibraryState(); }

bool SpeexNbDecoder::createLibraryState() {
  m_state = speex_decoder_init(&speex_nb_mode);
  if (m_state == nullptr) {
    g_logger->e(kLogTag, "failed to create decoder");
    return false;
  }
  speex_bits_init(&m_bits);
  g_logger->d(kLogTag, "{%p} created decoder", static_cast<void*>(this));
  spx_int32_t rate = SpeexNbBase::kRate, enhance = 1;
  speex_decoder_ctl(m_state, SPEEX_SET_SAMPLING_RATE, &rate);
  speex_decoder_ctl(m_state, SPEEX_SET_ENH, &enhance);
  return true;
}

void SpeexNbDecoder::destroyLibraryState() {
  speex_decoder_destroy(m_state);
  m_state = nullptr;
  speex_bits_destroy(&m_bits);
}

int SpeexNbDecoder::decodePayload(const uint8_t* payload, size_t length, int16_t* out, size_t maxSamples) {
  if (length > static_cast<size_t>(INT_MAX)) {
    return 0;
  }
  // Replaces whatever the stream still held, so bits left over from the previous payload are not
  // decoded with this one.
  speex_bits_read_from(&m_bits, reinterpret_cast<const char*>(payload), static_cast<int>(length));
  size_t decoded = 0;
  // With maxSamples at 400, two frames fit (320 samples) and a third, which would need 480, is not
  // started.
  while (speex_bits_remaining(&m_bits) > 0 && decoded + SpeexNbBase::kFrameSamples <= maxSamples) {
    // Nonzero covers both the end-of-stream marker and a corrupt stream; frames decoded before it
    // are kept and counted.
    if (speex_decode_int(m_state, &m_bits, out + decoded) != 0) {
      break;
    }
    decoded += SpeexNbBase::kFrameSamples;
  }
  return static_cast<int>(decoded);
}
