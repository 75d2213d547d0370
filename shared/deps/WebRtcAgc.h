// Declarations of the legacy fixed-point gain control exported by
// libwebrtc-audio-processing. The library ships no header for it; each
// prototype was checked against the installed library's code: Create takes no
// argument, the configuration is a 6-byte struct passed by value, and Process
// takes one pointer per band for input and output.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef struct {
  int16_t targetLevelDbfs;    // 0 .. 31, dB below full scale
  int16_t compressionGaindB;  // gain of the digital compressor
  uint8_t limiterEnable;      // 0 or 1
} WebRtcAgcConfig;

void* WebRtcAgc_Create(void);
void WebRtcAgc_Free(void* agcInst);
// Mode 0 unchanged, 1 adaptive analog, 2 adaptive digital, 3 fixed digital.
// 0 on success, -1 for a bad mode, rate or level range.
int WebRtcAgc_Init(void* agcInst, int32_t minLevel, int32_t maxLevel, int16_t agcMode, uint32_t fs);
// -1 for a target outside 0..31, a limiter above 1, or an instance never
// initialised.
int WebRtcAgc_set_config(void* agcInst, WebRtcAgcConfig config);
// Frames of 80 samples at 8000 Hz and 160 at 16000, 32000 and 48000 Hz;
// anything else gives -1.
int WebRtcAgc_Process(void* agcInst, const int16_t* const* inNear, size_t numBands, size_t samples,
                      int16_t* const* out, int32_t inMicLevel, int32_t* outMicLevel, int16_t echo,
                      uint8_t* saturationWarning);
}

static_assert(sizeof(WebRtcAgcConfig) == 6, "the library takes the configuration as 6 bytes");
