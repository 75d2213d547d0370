// Declarations of the voice activity detector exported by
// libwebrtc-audio-processing (the same detector libfvad packages). The library
// ships no header for it; each prototype was checked against the installed
// library's code (frame length is a 64-bit size_t, Create takes no argument).
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
typedef struct WebRtcVadInst VadInst;

VadInst* WebRtcVad_Create(void);
void WebRtcVad_Free(VadInst* handle);
// 0 on success, -1 on a null or bad handle.
int WebRtcVad_Init(VadInst* handle);
// Mode 0 (least aggressive) to 3; -1 when out of range or not initialised.
int WebRtcVad_set_mode(VadInst* handle, int mode);
// 1 voice, 0 no voice, -1 error. Rates 8000/16000/32000/48000, frames of 10, 20 or 30 ms.
int WebRtcVad_Process(VadInst* handle, int fs, const int16_t* audio_frame, size_t frame_length);
// 0 when the pair is valid, -1 otherwise.
int WebRtcVad_ValidRateAndFrameLength(int rate, size_t frame_length);
}
