// 16-bit PCM WAVE files in a RIFF container, optionally carrying a JSON
// metadata chunk ("json") and a signature ("sig ") over the file with the
// signer's certificate ("cert"). Chunks are written in the order json, fmt,
// data, cert, sig; every size is even (it counts the pad byte of odd data);
// all numbers are little-endian. The signature covers every byte from offset 8
// to the end of the "cert" chunk, as stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "shared/riff/SignatureSinks.h"

class RiffUtils {
 public:
  // Writes the file, signed when a signer (initialised by the caller) is
  // given. On any failure the partial file is removed and false returned.
  static bool writePcm16BitWaveFile(const char* path, int channels, int rate, const int16_t* samples,
                                    size_t sampleCount, const char* metadata, ISigner* signer);

  // Rewrites the 8-byte RIFF header at offset 0.
  static bool writeRiffHeader(FILE* file, uint32_t size);

  // One chunk (header, data, pad byte), fed to the signer as written; adds
  // the bytes written to *total when given.
  static bool writeChunk(FILE* file, const char* id, const uint8_t* data, size_t length, size_t* total,
                         ISigner* signer);

  // Reads the file; every output may be null. Texts (terminated) and samples
  // are new[] arrays the caller frees with delete[]; set them to null before
  // the call. Metadata, certificate and signature are handed over as soon as
  // read, even when the read fails later; samples only on success. With a
  // verifier the file must carry a certificate the verifier accepts and a
  // signature that matches. With `describe`, a file without metadata gets a
  // built description of itself as an audio event (file name = event id,
  // directory name = group id).
  static bool readPcm16BitWaveFile(const char* path, int* channels, int* rate, int16_t** samples,
                                   size_t* sampleCount, char** metadata, IVerifier* verifier, bool describe,
                                   char** certificate, char** signature);
};
