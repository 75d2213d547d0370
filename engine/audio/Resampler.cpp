/*
 * Turns blocks of interleaved 16-bit samples from one rate and channel count into another. The
 * constructor settles whether the pair of formats can be served, and process then takes one of two
 * paths: equal rates need integer channel mapping alone, while different rates go through floats
 * and a libsamplerate converter. That converter carries the stream's history from block to block,
 * so blocks must come in order, and restart is needed before an unrelated stream.
 */
#include "engine/audio/Resampler.h"

#include <samplerate.h>

#include <cmath>

#include "shared/log/Logger.h"

namespace AudioUtils {

namespace {

// Frames of output room beyond the exact ratio, for the converter's rounding.
constexpr size_t kOutputSlackFrames = 16;

bool supportedChannels(int channels) { return channels == 1 || channels == 2; }

}  // namespace

Resampler::Resampler(int inRate, int inChannels, int outRate, int outChannels)
    : m_inRate(inRate),
      m_inChannels(inChannels),
      m_outRate(outRate),
      m_outChannels(outChannels),
      m_ratio(inRate > 0 ? static_cast<double>(outRate) / inRate : 0.0) {
  if (!supportedChannels(inChannels) || !supportedChannels(outChannels) || inRate <= 0 || outRate <= 0) {
    if (g_logger->proceedAtLevel(ILogger::error)) {
      g_logger->e(kLogTag, "{%p} cannot convert %d Hz, %d channels to %d Hz, %d channels: unsupported format",
                  static_cast<void*>(this), inRate, inChannels, outRate, outChannels);
    }
    return;
  }
  // Equal rates need no converter, so m_converter stays null for them and restart has nothing to
  // reset.
  m_usable = inRate == outRate || _internal_createConverter();
}

Resampler::~Resampler() {
  if (m_converter != nullptr) {
    src_delete(m_converter);
  }
}

// The converter always works on one channel: stereo input is averaged first
// and mono output duplicated afterwards.
bool Resampler::_internal_createConverter() {
  const char* reason = "ratio out of range";
  if (src_is_valid_ratio(m_ratio)) {
    int error = 0;
    m_converter = src_new(SRC_SINC_BEST_QUALITY, 1, &error);
    if (m_converter != nullptr) {
      error = src_set_ratio(m_converter, m_ratio);
    }
    // When setting the ratio fails, the converter stays allocated but m_usable stays false; the
    // destructor deletes it.
    if (error == 0 && m_converter != nullptr) {
      return true;
    }
    reason = src_strerror(error);
  }
  if (g_logger->proceedAtLevel(ILogger::error)) {
    g_logger->e(kLogTag, "{%p} cannot convert %d Hz to %d Hz: %s", static_cast<void*>(this), m_inRate, m_outRate,
                reason);
  }
  return false;
}

size_t Resampler::process(const int16_t* in, size_t inCount, int16_t* out, size_t outCapacity) {
  if (!m_usable || in == nullptr || out == nullptr || inCount == 0 || outCapacity == 0) {
    return 0;
  }
  if (m_inRate == m_outRate) {
    return _internal_convertChannels(in, inCount, out, outCapacity);
  }
  return _internal_convertRate(in, inCount, out, outCapacity);
}

void Resampler::restart() {
  if (m_converter != nullptr) {
    src_reset(m_converter);
  }
}

size_t Resampler::_internal_convertRate(const int16_t* in, size_t inCount, int16_t* out, size_t outCapacity) {
  // Counts whole frames, so an odd last sample of a stereo block is dropped.
  const size_t inFrames = m_inChannels == 2 ? inCount / 2 : inCount;
  if (inFrames == 0) {
    return 0;
  }
  m_floatIn.reserve(inCount);
  // For 480 mono frames from 16000 to 48000 Hz the ratio is 3, giving 1440 + 16 = 1456 frames, or
  // 2912 floats of scratch for stereo output.
  const size_t outFrames = static_cast<size_t>(std::ceil(static_cast<double>(inFrames) * m_ratio)) + kOutputSlackFrames;
  m_floatOut.reserve(outFrames * static_cast<size_t>(m_outChannels));

  float* const floats = m_floatIn.data;
  src_short_to_float_array(in, floats, static_cast<int>(inFrames * static_cast<size_t>(m_inChannels)));
  if (m_inChannels == 2) {
    // Averaging in place works going forward: frame k is written at k, never beyond the pair at 2k
    // and 2k + 1 being read.
    for (size_t k = 0; k < inFrames; ++k) {
      floats[k] = (floats[2 * k] + floats[2 * k + 1]) * 0.5f;
    }
  }

  SRC_DATA data{};
  data.data_in = floats;
  data.input_frames = static_cast<long>(inFrames);
  data.data_out = m_floatOut.data;
  // Duplication into stereo happens in place, so only a half of the scratch
  // may be filled by the converter when the output has two channels.
  data.output_frames = static_cast<long>(m_floatOut.capacity / static_cast<size_t>(m_outChannels));
  data.src_ratio = m_ratio;
  // More blocks follow, so the converter may hold back its tail. A first short block can therefore
  // generate no frame, while its samples still count towards later output.
  data.end_of_input = 0;
  if (src_process(m_converter, &data) != 0 || data.output_frames_gen < 1) {
    return 0;
  }

  size_t generated = static_cast<size_t>(data.output_frames_gen);
  float* const converted = m_floatOut.data;
  if (m_outChannels == 2) {
    // Runs from the end so that no mono sample is overwritten before it is copied: with three
    // frames, sample 2 goes to 5 and 4, then sample 1 to 3 and 2.
    for (size_t i = generated; i-- > 0;) {
      converted[2 * i + 1] = converted[i];
      converted[2 * i] = converted[i];
    }
  }
  const size_t channels = static_cast<size_t>(m_outChannels);
  // Cuts to whole frames: 60 stereo frames into room for 101 samples become 50 frames, and 100
  // samples are written.
  if (generated * channels > outCapacity) {
    generated = outCapacity / channels;
  }
  src_float_to_short_array(converted, out, static_cast<int>(generated * channels));
  return generated * channels;
}

// Equal rates: only the channel count changes. Both directions work in place
// (out may be in), the widening one from the end.
size_t Resampler::_internal_convertChannels(const int16_t* in, size_t inCount, int16_t* out,
                                            size_t outCapacity) const {
  if (m_inChannels == 2 && m_outChannels == 1) {
    const size_t frames = inCount / 2 < outCapacity ? inCount / 2 : outCapacity;
    for (size_t k = 0; k < frames; ++k) {
      // The sum is taken as int, so two samples of 32767 do not overflow; the division rounds
      // towards zero.
      out[k] = static_cast<int16_t>((in[2 * k] + in[2 * k + 1]) / 2);
    }
    return frames;
  }
  if (m_inChannels == 1 && m_outChannels == 2) {
    const size_t frames = inCount < outCapacity / 2 ? inCount : outCapacity / 2;
    for (size_t i = frames; i-- > 0;) {
      const int16_t sample = in[i];
      out[2 * i + 1] = sample;
      out[2 * i] = sample;
    }
    return frames * 2;
  }
  return 0;
}

}  // namespace AudioUtils
