/*
 * Decodes a payload into the caller's buffer and, when there is a resampler, converts it in place
 * to the pipeline format. The codec is first given a sample limit small enough for the converted
 * result to fit. The last status describes the latest decode alone.
 */
#include "engine/codecs/IDecoder.h"

#include <algorithm>
#include <climits>

#include "shared/log/Logger.h"

IDecoder::IDecoder() : CodecEntity("decoder") {}

IDecoder::~IDecoder() = default;

void IDecoder::createFormatResampler() {
  createResampler(getImplementationSamplingRate(), getImplementationChannels(), getPipelineSamplingRate(),
                  getPipelineChannels());
}

int IDecoder::decode(const uint8_t* payload, size_t length, int16_t* out, size_t capacity) {
  // Reset first, so an earlier refusal doesn't linger; an empty payload therefore reports
  // dsDecoded with 0 samples.
  m_lastStatus = dsDecoded;
  if (!hasLibraryState()) {
    m_lastStatus = statusWithoutState();
    return 0;
  }
  if (payload == nullptr || length == 0 || out == nullptr || capacity == 0) {
    return 0;
  }
  // The count is returned as int, hence the INT_MAX bound.
  const size_t limit = std::min(maxDecodedSamples(capacity), static_cast<size_t>(INT_MAX));
  const int decoded = decodePayload(payload, length, out, limit);
  if (decoded <= 0 || getResampler() == nullptr) {
    return decoded;
  }
  const size_t converted = resample(out, static_cast<size_t>(decoded), out, capacity);
  if (converted == 0) {
    m_lastStatus = dsConversionEmpty;
    return 0;
  }
  return static_cast<int>(converted);
}

size_t IDecoder::maxDecodedSamples(size_t capacity) const {
  if (getResampler() == nullptr) {
    return capacity;
  }
  // Conversion multiplies the count by the ratio of the formats' sample
  // rates (all channels); a decode that could not convert within capacity is
  // cut before it is made.
  const uint64_t codecRate =
      static_cast<uint64_t>(getImplementationSamplingRate()) * static_cast<uint64_t>(getImplementationChannels());
  const uint64_t pipelineRate =
      static_cast<uint64_t>(getPipelineSamplingRate()) * static_cast<uint64_t>(getPipelineChannels());
  // A conversion that doesn't raise the count needs no cut, and a zero codec rate has no usable
  // ratio.
  if (codecRate == 0 || pipelineRate <= codecRate) {
    return capacity;
  }
  // From 8000 Hz mono to 48000 Hz stereo, a capacity of 1920 allows 1920 x 8000 / 96000 = 160
  // codec samples.
  return static_cast<size_t>(static_cast<uint64_t>(capacity) * codecRate / pipelineRate);
}
