// The engine services that audio devices and their pipelines use. Engine
// implements it; audio tests hand the devices a fake instead of a whole
// engine. Called on "engineMainQ", except allocateInputAudioReferencedBuffer
// and getTaskExecutor, which capture threads call too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "shared/config/EnginePolicyAudio.h"
#include "shared/config/EnginePolicyInternals.h"

class IEncoder;
class ReferencedBuffer;
class TaskExecutor;

class IAudioEngine {
 public:
  virtual ~IAudioEngine() = default;

  // "engineMainQ": every audio task runs there.
  virtual TaskExecutor* getTaskExecutor() const = 0;

  // A pooled copy of count captured samples, holding one reference for the
  // caller; null when none can be had.
  virtual ReferencedBuffer* allocateInputAudioReferencedBuffer(const int16_t* samples, size_t count) = 0;

  // The policy's "audio" and "internals" sections, as the engine applied them.
  virtual const ConfigurationObjects::EnginePolicyAudio& getAudioPolicy() const = 0;
  virtual const ConfigurationObjects::EnginePolicyInternals& getInternalsPolicy() const = 0;

  // A new, unstarted encoder for the payload map's codec key, set to the
  // pipeline format; null when the key names no codec that can be made.
  virtual std::unique_ptr<IEncoder> createEncoderForKey(uint32_t codecKey, bool allowDtx) = 0;
};
