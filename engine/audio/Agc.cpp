/*
 * Levels 16-bit audio with one WebRTC gain control instance per channel. Samples of any block size
 * go in through feed(), which splits stereo into a cache per channel, processes whole frames and
 * joins the results in an output buffer that extract() empties. Samples short of a frame wait in
 * the caches for the next feed. initialize() must have succeeded first; until then, and after a
 * failed attempt, feed() ignores its input.
 */
#include "engine/audio/Agc.h"

#include <cstring>

#include "shared/deps/WebRtcAgc.h"
#include "shared/log/Logger.h"

namespace AudioUtils {

namespace {

bool supportedRate(int rate) { return rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000; }

// Moves the samples after the first n to the front.
void dropLeading(SmartBuffer<short>& buffer, size_t n) {
  // Covers the exact fit as well, and keeps the unsigned subtraction below from wrapping.
  if (n >= buffer.count) {
    buffer.count = 0;
    return;
  }
  // The two ranges may overlap, which memcpy does not allow.
  std::memmove(buffer.data, buffer.data + n, (buffer.count - n) * sizeof(short));
  buffer.count -= n;
}

}  // namespace

Agc::~Agc() { _internal_release(); }

// May be called again on a live object: the old instances and all buffered audio are discarded
// first, even if the new settings are then refused.
bool Agc::initialize(int rate, int channels, AgcMode_t mode, int minLevel, int maxLevel, int compressionGainDb,
                     bool limiter, int targetLevelDb) {
  _internal_release();
  // The library refuses every frame at other rates, which would leave the
  // caches growing with each block; other channel counts would yield nothing.
  if (!supportedRate(rate) || (channels != 1 && channels != 2)) {
    if (g_logger->proceedAtLevel(ILogger::error)) {
      g_logger->e(kLogTag, "{%p} cannot level %d Hz, %d channels: unsupported format", static_cast<void*>(this),
                  rate, channels);
    }
    return false;
  }
  m_channels = channels;
  // Frames last 10 ms at the two lower rates: 80 samples at 8000 Hz and 160 at 16000 Hz.
  m_frameSamples = rate == 8000 ? 80 : 160;
  for (int index = 0; index < channels; ++index) {
    if (!_internal_createInstance(index, rate, mode, minLevel, maxLevel, compressionGainDb, limiter, targetLevelDb)) {
      // Frees the first channel's instance too when the second one fails, so no half-initialised
      // stereo state remains.
      _internal_release();
      return false;
    }
  }
  // Room for the processed frame of each channel and their interleaving.
  m_scratch.reserve(4 * m_frameSamples);
  return true;
}

bool Agc::_internal_createInstance(int index, int rate, AgcMode_t mode, int minLevel, int maxLevel,
                                   int compressionGainDb, bool limiter, int targetLevelDb) {
  // Stored in the member before it is initialised, so that _internal_release() can free it
  // whichever later step fails.
  m_instance[index] = WebRtcAgc_Create();
  const char* failure = nullptr;
  if (m_instance[index] == nullptr) {
    failure = "no instance could be made";
  } else if (WebRtcAgc_Init(m_instance[index], minLevel, maxLevel, mode, static_cast<uint32_t>(rate)) != 0) {
    failure = "the mode or level range was refused";
  } else {
    WebRtcAgcConfig config;
    // The casts are checked by comparing back: a target of 65539 would become 3 here, and the
    // comparison below catches the difference.
    config.targetLevelDbfs = static_cast<int16_t>(targetLevelDb);
    config.compressionGaindB = static_cast<int16_t>(compressionGainDb);
    config.limiterEnable = limiter ? 1 : 0;
    // A target that does not fit 16 bits must not wrap into the valid range.
    if (targetLevelDb != config.targetLevelDbfs || compressionGainDb != config.compressionGaindB ||
        WebRtcAgc_set_config(m_instance[index], config) != 0) {
      failure = "the target level, compression gain or limiter was refused";
    }
  }
  if (failure != nullptr && g_logger->proceedAtLevel(ILogger::error)) {
    g_logger->e(kLogTag,
                "{%p} cannot initialise gain control (mode %d, levels %d..%d, gain %d dB, limiter %d, target %d dB): %s",
                static_cast<void*>(this), static_cast<int>(mode), minLevel, maxLevel, compressionGainDb,
                limiter ? 1 : 0, targetLevelDb, failure);
  }
  return failure == nullptr;
}

void Agc::_internal_release() {
  for (void*& instance : m_instance) {
    if (instance != nullptr) {
      WebRtcAgc_Free(instance);
      instance = nullptr;
    }
  }
  m_channels = 0;
  m_cache[0].free();
  m_cache[1].free();
  m_output.free();
}

void Agc::feed(const int16_t* samples, size_t count) {
  if (samples == nullptr || count == 0 || m_instance[0] == nullptr) {
    return;
  }
  _internal_cache(samples, count);
  // Both caches always receive and lose the same number of samples, so the first speaks for both.
  // Mono at 8000 Hz with 200 samples gives 2 frames and leaves 40 waiting.
  const size_t frames = m_cache[0].count / m_frameSamples;
  for (size_t frame = 0; frame < frames; ++frame) {
    if (!_internal_processFrame(frame * m_frameSamples)) {
      // A refused frame ends the feed; its samples and the rest of the
      // frames go too, so the caches stay within one frame.
      break;
    }
  }
  _internal_dropFrames(frames);
}

void Agc::_internal_cache(const int16_t* samples, size_t count) {
  if (m_channels == 1) {
    m_cache[0].append(samples, count);
    return;
  }
  // A last sample without a partner is ignored: of five samples, 0 and 2 go to the first channel,
  // 1 and 3 to the second.
  const size_t pairs = count / 2;
  if (pairs == 0) {
    return;
  }
  m_scratch.reserve(pairs);
  for (int channel = 0; channel < 2; ++channel) {
    for (size_t i = 0; i < pairs; ++i) {
      m_scratch.data[i] = samples[2 * i + static_cast<size_t>(channel)];
    }
    m_cache[channel].append(m_scratch.data, pairs);
  }
}

bool Agc::_internal_processFrame(size_t offset) {
  const size_t frame = m_frameSamples;
  for (int channel = 0; channel < m_channels; ++channel) {
    const int16_t* const in[1] = {m_cache[channel].data + offset};
    int16_t* const out[1] = {m_scratch.data + static_cast<size_t>(channel) * frame};
    int32_t recommendedLevel = 0;
    uint8_t saturation = 0;
    // Output is appended only after each channel has succeeded, so a refusal on the second never
    // leaves half a stereo frame behind.
    if (WebRtcAgc_Process(m_instance[channel], in, 1, frame, out, 0, &recommendedLevel, 0, &saturation) != 0) {
      return false;
    }
  }
  if (m_channels == 1) {
    m_output.append(m_scratch.data, frame);
    return true;
  }
  // The interleaved frame lies behind both channels' results. With 160 samples per frame they
  // occupy 0 to 159 and 160 to 319, and the joined frame 320 to 639.
  short* const joined = m_scratch.data + 2 * frame;
  for (size_t i = 0; i < frame; ++i) {
    joined[2 * i] = m_scratch.data[i];
    joined[2 * i + 1] = m_scratch.data[frame + i];
  }
  m_output.append(joined, 2 * frame);
  return true;
}

void Agc::_internal_dropFrames(size_t frames) {
  for (int channel = 0; channel < m_channels; ++channel) {
    dropLeading(m_cache[channel], frames * m_frameSamples);
  }
}

// Here max counts single samples, so a stereo caller should ask for an even number to keep pairs
// together. What does not fit stays for the next call.
size_t Agc::extract(int16_t* out, size_t max) {
  if (out == nullptr || max == 0 || m_output.count == 0) {
    return 0;
  }
  const size_t n = m_output.count < max ? m_output.count : max;
  std::memcpy(out, m_output.data, n * sizeof(int16_t));
  dropLeading(m_output, n);
  return n;
}

}  // namespace AudioUtils
