/*
 * Works out the G.711 codes and samples arithmetically, stores them in four tables, and from then
 * on converts by indexing alone. The encode and decode functions of the unnamed namespace serve
 * the table builders, which initializeTables runs under a once flag. The lookups and run
 * converters don't check that the tables are filled, so initializeTables has to come first.
 */
#include "engine/codecs/G711.h"

#include <mutex>

namespace {

constexpr int kSignBit = 0x80;
constexpr int kQuantMask = 0x0F;
constexpr int kSegShift = 4;
constexpr int kSegMask = 0x70;
constexpr int kUlawBias = 0x84;
constexpr int kUlawClip = 8159;

constexpr int16_t kAlawSegmentEnds[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
constexpr int16_t kUlawSegmentEnds[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};

// Indexed by the sample's 16 bits.
uint8_t g_linearToAlaw[65536];
uint8_t g_linearToUlaw[65536];
int16_t g_alawToLinear[256];
int16_t g_ulawToLinear[256];

// Yields 8 for a value above the last end; the encoders answer that with the code of greatest
// magnitude.
int segmentOf(int value, const int16_t (&ends)[8]) {
  for (int segment = 0; segment < 8; ++segment) {
    if (value <= ends[segment]) {
      return segment;
    }
  }
  return 8;
}

uint8_t encodeAlaw(int sample) {
  int value = sample >> 3;  // A-law works on 13 bits
  int mask = 0xD5;
  if (value < 0) {
    mask = 0x55;
    // Maps -1 to 0 and -4096 to 4095, so the lowest sample still falls in the last segment.
    value = -value - 1;
  }
  const int segment = segmentOf(value, kAlawSegmentEnds);
  if (segment >= 8) {
    return static_cast<uint8_t>(0x7F ^ mask);
  }
  int code = segment << kSegShift;
  // Segments 0 and 1 share a step of 2. Sample 1000 gives value 125, segment 2 and code 0x2F,
  // which the mask turns into 0xFA.
  code |= segment < 2 ? (value >> 1) & kQuantMask : (value >> segment) & kQuantMask;
  return static_cast<uint8_t>(code ^ mask);
}

uint8_t encodeUlaw(int sample) {
  int value = sample >> 2;  // µ-law works on 14 bits
  int mask = 0xFF;
  if (value < 0) {
    value = -value;
    mask = 0x7F;
  }
  if (value > kUlawClip) {
    value = kUlawClip;
  }
  // The bias is on the 16-bit scale, so it is 33 here. Sample 1000 gives 250 + 33 = 283, segment 3
  // and code 0x31, stored as 0xCE. A clipped 8159 becomes 8192, which is past the last end.
  value += kUlawBias >> 2;
  const int segment = segmentOf(value, kUlawSegmentEnds);
  if (segment >= 8) {
    return static_cast<uint8_t>(0x7F ^ mask);
  }
  const int code = (segment << kSegShift) | ((value >> (segment + 1)) & kQuantMask);
  return static_cast<uint8_t>(code ^ mask);
}

int16_t decodeAlaw(uint8_t code) {
  const int value = code ^ 0x55;
  int linear = (value & kQuantMask) << 4;
  const int segment = (value & kSegMask) >> kSegShift;
  if (segment == 0) {
    linear += 8;
  } else {
    // 0x108 is the implied leading bit plus half a step: 0xFA returns as (240 + 264) << 1 = 1008.
    linear = (linear + 0x108) << (segment - 1);
  }
  return static_cast<int16_t>((value & kSignBit) ? linear : -linear);
}

int16_t decodeUlaw(uint8_t code) {
  const int value = ~code & 0xFF;
  int linear = ((value & kQuantMask) << 3) + kUlawBias;
  linear <<= (value & kSegMask) >> kSegShift;
  // After the complement a set sign bit means negative, the reverse of decodeAlaw. 0xCE gives 1120
  // - 132 = 988.
  return static_cast<int16_t>((value & kSignBit) ? kUlawBias - linear : linear - kUlawBias);
}

}  // namespace

void pcm16_alaw_tableinit() {
  for (int i = 0; i < 65536; ++i) {
    // The casts make index 65535 stand for sample -1, matching the uint16_t cast in the lookups.
    g_linearToAlaw[i] = encodeAlaw(static_cast<int16_t>(static_cast<uint16_t>(i)));
  }
}

void pcm16_ulaw_tableinit() {
  for (int i = 0; i < 65536; ++i) {
    g_linearToUlaw[i] = encodeUlaw(static_cast<int16_t>(static_cast<uint16_t>(i)));
  }
}

void alaw_pcm16_tableinit() {
  for (int i = 0; i < 256; ++i) {
    g_alawToLinear[i] = decodeAlaw(static_cast<uint8_t>(i));
  }
}

void ulaw_pcm16_tableinit() {
  for (int i = 0; i < 256; ++i) {
    g_ulawToLinear[i] = decodeUlaw(static_cast<uint8_t>(i));
  }
}

namespace G711 {

void initializeTables() {
  static std::once_flag once;
  std::call_once(once, [] {
    pcm16_alaw_tableinit();
    pcm16_ulaw_tableinit();
    alaw_pcm16_tableinit();
    ulaw_pcm16_tableinit();
  });
}

uint8_t linearToAlaw(int16_t sample) { return g_linearToAlaw[static_cast<uint16_t>(sample)]; }
uint8_t linearToUlaw(int16_t sample) { return g_linearToUlaw[static_cast<uint16_t>(sample)]; }
int16_t alawToLinear(uint8_t code) { return g_alawToLinear[code]; }
int16_t ulawToLinear(uint8_t code) { return g_ulawToLinear[code]; }

}  // namespace G711

void pcm16_to_ulaw(int count, const int16_t* in, uint8_t* out) {
  for (int i = 0; i < count; ++i) {
    out[i] = g_linearToUlaw[static_cast<uint16_t>(in[i])];
  }
}

void pcm16_to_alaw(int count, const int16_t* in, uint8_t* out) {
  for (int i = 0; i < count; ++i) {
    out[i] = g_linearToAlaw[static_cast<uint16_t>(in[i])];
  }
}

// The output is twice as wide as the input, so converting in place would overwrite codes not yet
// read.
void ulaw_to_pcm16(int count, const uint8_t* in, int16_t* out) {
  for (int i = 0; i < count; ++i) {
    out[i] = g_ulawToLinear[in[i]];
  }
}

void alaw_to_pcm16(int count, const uint8_t* in, int16_t* out) {
  for (int i = 0; i < count; ++i) {
    out[i] = g_alawToLinear[in[i]];
  }
}
