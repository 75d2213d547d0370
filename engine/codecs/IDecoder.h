// The base of every voice decoder. It takes one RTP payload and yields PCM
// in the pipeline format, decoding in the codec's own format into the
// caller's buffer and converting there with the entity's resampler. It never
// writes more than the caller's capacity, before or after the conversion.
//
// Used on "engineMainQ" only, by one user at a time (each talker's inbound
// processor owns one).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/audio/AudioEntity.h"

class IDecoder : public AudioEntity {
 public:
  // What the last decode did.
  enum Status_t : int32_t {
    dsDecoded = 0,
    dsRefused = 1,          // the codec refused the payload, or has no state
    dsConversionEmpty = 2,  // the conversion to the pipeline format yielded nothing
  };

  IDecoder();
  ~IDecoder() override;

  // Creates the library state and, when it exists and the codec works in
  // another format, the resampler from it to the pipeline format.
  bool start() override;
  // Frees the library state; the resampler stays.
  bool stop() override;
  void reset() override {}

  // Decodes one payload into out, at most capacity samples; returns the
  // samples written (pipeline format, all channels), 0 or less for none.
  virtual int decode(const uint8_t* payload, size_t length, int16_t* out, size_t capacity);
  int32_t getLastStatus() const { return m_lastStatus; }

  virtual int getImplementationSamplingRate() const = 0;
  virtual int getImplementationChannels() const = 0;

  bool hasLibraryState() const { return m_hasState; }

 protected:
  // The wrapper's class name, the tag of its log lines.
  virtual const char* logTag() const = 0;
  virtual bool createLibraryState() { return true; }
  virtual void destroyLibraryState() {}
  virtual bool logsStateRelease() const { return true; }
  // Whether start makes the resampler when the formats differ; a codec that
  // is handed the pipeline format whatever it declares needs none.
  virtual bool convertsFormat() const { return true; }
  // Frees the state if present; the wrappers' destructors call it.
  void releaseLibraryState();
  // The status a decode without state reports.
  virtual Status_t statusWithoutState() const { return dsDecoded; }

  // Decodes the payload from its start into out, at most maxSamples in the
  // codec's format; may set the last status to dsRefused.
  virtual int decodePayload(const uint8_t* payload, size_t length, int16_t* out, size_t maxSamples) = 0;

  void setLastStatus(Status_t status) { m_lastStatus = status; }

 private:
  // The most codec-format samples whose conversion still fits capacity.
  size_t maxDecodedSamples(size_t capacity) const;

  int32_t m_lastStatus = dsDecoded;
  bool m_hasState = false;
};
