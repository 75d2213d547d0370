// The signing and verifying sinks through which signed files are written and
// checked, so that file code never sees a key. Implementations keep a sticky
// error: after one failed step every later step does nothing, verify returns
// false and the text queries return null.
#pragma once

#include <cstddef>
#include <cstdint>

class ISigner {
 public:
  virtual ~ISigner() = default;
  virtual bool init(const char* certificatePem, const char* privateKeyPem) = 0;
  virtual void deinit() = 0;
  virtual void addData(const uint8_t* data, size_t length) = 0;
  virtual void finalize() = 0;
  // True once any step has failed.
  virtual bool getErrorEncountered() = 0;
  // Null when unavailable.
  virtual const char* getCertificatePem() = 0;
  // Upper-case hexadecimal; null when unavailable.
  virtual const char* getSignatureHexString() = 0;
};

class IVerifier {
 public:
  virtual ~IVerifier() = default;
  virtual bool init(const char* certificatePem) = 0;
  virtual void deinit() = 0;
  virtual void addData(const uint8_t* data, size_t length) = 0;
  virtual bool verify(const uint8_t* signature, size_t length) = 0;
  virtual bool getErrorEncountered() = 0;
};
