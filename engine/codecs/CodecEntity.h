// What every encoder and decoder shares over its audio entity: the wrapper's
// library state, made at start and freed at stop (and by the wrapper's
// destructor, since the base destructor cannot reach it), and the resampler
// that start makes when the codec works in another format than the
// pipeline. IEncoder and IDecoder say which way that resampler converts.
//
// Used on "engineMainQ" only, by one user at a time.
#pragma once

#include "engine/audio/AudioEntity.h"

class CodecEntity : public AudioEntity {
 public:
  // Creates the library state and, when it exists and the codec works in
  // another format, the resampler between it and the pipeline format. False
  // when the state could not be made; the codec then yields nothing.
  bool start() override;
  // Frees the library state; the resampler stays.
  bool stop() override;

  virtual int getImplementationSamplingRate() const = 0;
  virtual int getImplementationChannels() const = 0;

  bool hasLibraryState() const { return m_hasState; }

 protected:
  // kind names the codec in the release line: "encoder" or "decoder".
  explicit CodecEntity(const char* kind) : m_kind(kind) {}

  // The wrapper's class name, the tag of its log lines.
  virtual const char* logTag() const = 0;
  // The wrapper's library state; wrappers without one keep the defaults.
  virtual bool createLibraryState() { return true; }
  virtual void destroyLibraryState() {}
  // Whether stop and destruction log "destroyed encoder" or "destroyed
  // decoder" (wrappers without library state log it from their destructors
  // instead).
  virtual bool logsStateRelease() const { return true; }
  // Whether start makes the resampler when the formats differ; a codec that
  // is handed the pipeline format whatever it declares needs none.
  virtual bool convertsFormat() const { return true; }
  // The resampler of start, in the codec's direction.
  virtual void createFormatResampler() = 0;
  // Frees the state if present; the wrappers' destructors call it.
  void releaseLibraryState();

 private:
  const char* const m_kind;
  bool m_hasState = false;
};
