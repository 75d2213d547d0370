// The bare decode floor: the signal's frames decoded with opus_decode, one
// decoder per talker, without network or cipher, timed by this process's
// CPU clock.
//
//   e2e_opus_decode TALKERS FRAMES_PER_TALKER
//
// Prints "DECODE|<talker-frames>|<CPU microseconds>".
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "E2eSignal.h"

namespace {

struct DecoderDeleter {
  void operator()(OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }
};

double cpuMicros() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  const int talkers = argc > 1 ? std::atoi(argv[1]) : 1;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2000;
  const auto frames = E2eSignal::encodedFrames();
  std::vector<std::unique_ptr<OpusDecoder, DecoderDeleter>> decoders;
  for (int t = 0; t < talkers; ++t) {
    int error = OPUS_OK;
    decoders.emplace_back(opus_decoder_create(E2eSignal::kRate, 1, &error));
  }
  int16_t pcm[E2eSignal::kFrameSamples * 2];
  long samples = 0;
  const double start = cpuMicros();
  for (int round = 0; round < rounds; ++round) {
    const std::vector<uint8_t>& frame = frames[static_cast<size_t>(round) % frames.size()];
    for (auto& decoder : decoders) {
      samples += opus_decode(decoder.get(), frame.data(), static_cast<opus_int32>(frame.size()), pcm,
                             E2eSignal::kFrameSamples * 2, 0);
    }
  }
  const double spent = cpuMicros() - start;
  std::printf("DECODE|%ld|%.0f|%ld\n", static_cast<long>(rounds) * talkers, spent, samples);
  return 0;
}
