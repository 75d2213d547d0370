// Measures and drivers for codec tests: the share of a channel's energy at
// one frequency, and a round trip through an encoder and a decoder the way
// the capture pipeline and the inbound processor drive them.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/codecs/IDecoder.h"
#include "engine/codecs/IEncoder.h"
#include "support/AudioSignals.h"

namespace CodecHarness {

// The share (0..1) of one channel's energy over `frames` frames that lies at
// hz; 1 for a pure tone of whole cycles.
inline double toneShare(const int16_t* samples, size_t frames, int channels, int channel, int rate, double hz) {
  std::vector<int16_t> mono(frames);
  double energy = 0;
  for (size_t i = 0; i < frames; ++i) {
    mono[i] = samples[i * static_cast<size_t>(channels) + static_cast<size_t>(channel)];
    energy += static_cast<double>(mono[i]) * mono[i];
  }
  if (energy <= 0) {
    return 0;
  }
  // goertzelPower is |X|^2 / N^2; a tone's |X|^2 is N/2 of its energy.
  return 2 * AudioSignals::goertzelPower(mono, hz, rate) * static_cast<double>(frames) / energy;
}

// Feeds the signal in blocks of blockSamples, extracts every packet into a
// buffer of packetCapacity bytes and decodes each into decoderCapacity
// samples. Returns the decoded samples in order.
inline std::vector<int16_t> roundTrip(IEncoder& encoder, IDecoder& decoder, const std::vector<int16_t>& signal,
                                      size_t blockSamples, size_t packetCapacity = 4096,
                                      size_t decoderCapacity = 40000) {
  std::vector<uint8_t> packet(packetCapacity);
  std::vector<int16_t> decoded(decoderCapacity);
  std::vector<int16_t> result;
  for (size_t at = 0; at + blockSamples <= signal.size(); at += blockSamples) {
    encoder.feed(signal.data() + at, blockSamples, AudioUtils::Vad::vrNoDetector);
    size_t samples = 0;
    while (const size_t bytes = encoder.extract(packet.data(), packet.size(), &samples)) {
      const int count = decoder.decode(packet.data(), bytes, decoded.data(), decoded.size());
      if (count > 0) {
        result.insert(result.end(), decoded.begin(), decoded.begin() + count);
      }
    }
  }
  return result;
}

}  // namespace CodecHarness
