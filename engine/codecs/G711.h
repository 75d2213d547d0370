// G.711 A-law and µ-law conversion tables, built once per process.
#pragma once

#include <cstdint>

namespace G711 {

// Builds the four tables on the first call; later calls (from any thread)
// return at once. The library's load routine calls it, and so may codecs.
void initializeTables();

// Valid after initializeTables.
uint8_t linearToAlaw(int16_t sample);
uint8_t linearToUlaw(int16_t sample);
int16_t alawToLinear(uint8_t code);
int16_t ulawToLinear(uint8_t code);

}  // namespace G711

// Run converters over the tables (valid after initializeTables): count items
// from in to out; a count below 1 converts nothing.
void pcm16_to_ulaw(int count, const int16_t* in, uint8_t* out);
void pcm16_to_alaw(int count, const int16_t* in, uint8_t* out);
void ulaw_to_pcm16(int count, const uint8_t* in, int16_t* out);
void alaw_to_pcm16(int count, const uint8_t* in, int16_t* out);

// The table builders, in the order the load routine runs them.
void pcm16_alaw_tableinit();
void pcm16_ulaw_tableinit();
void alaw_pcm16_tableinit();
void ulaw_pcm16_tableinit();
