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

#include "engine/codecs/CodecEntity.h"

class IDecoder : public CodecEntity {
 public:
  // What the last decode did.
  enum Status_t : int32_t {
    dsDecoded = 0,
    dsRefused = 1,          // the codec refused the payload, or has no state
    dsConversionEmpty = 2,  // the conversion to the pipeline format yielded nothing
  };

  IDecoder();
  ~IDecoder() override;

  // start and stop as CodecEntity tells; the resampler converts to the
  // pipeline format.
  void reset() override {}

  // Decodes one payload into out, at most capacity samples; returns the
  // samples written (pipeline format, all channels), 0 or less for none.
  virtual int decode(const uint8_t* payload, size_t length, int16_t* out, size_t capacity);
  int32_t getLastStatus() const { return m_lastStatus; }

 protected:
  // From the codec's format to the pipeline's.
  void createFormatResampler() override;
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
};
