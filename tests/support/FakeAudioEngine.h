// The engine services of IAudioEngine without an engine: a running queue
// named like the engine's, a buffer pool, the policy sections a test sets,
// and an encoder factory the test can replace.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "engine/audio/IAudioEngine.h"
#include "engine/codecs/IEncoder.h"
#include "shared/memory/BufferPool.h"
#include "shared/runtime/TaskExecutor.h"

class FakeAudioEngine : public IAudioEngine {
 public:
  using EncoderFactory = std::function<std::unique_ptr<IEncoder>(uint32_t codecKey, bool allowDtx)>;

  FakeAudioEngine();
  ~FakeAudioEngine() override;

  TaskExecutor* getTaskExecutor() const override { return m_queue.get(); }
  ReferencedBuffer* allocateInputAudioReferencedBuffer(const int16_t* samples, size_t count) override;
  const ConfigurationObjects::EnginePolicyAudio& getAudioPolicy() const override { return audioPolicy; }
  const ConfigurationObjects::EnginePolicyInternals& getInternalsPolicy() const override { return internalsPolicy; }
  std::unique_ptr<IEncoder> createEncoderForKey(uint32_t codecKey, bool allowDtx) override;

  // Runs nothing more: later submissions are refused.
  void stopQueue() { m_queue->stop(); }

  ConfigurationObjects::EnginePolicyAudio audioPolicy;
  ConfigurationObjects::EnginePolicyInternals internalsPolicy;
  EncoderFactory encoderFactory;  // unset: no encoder for any key
  std::atomic<size_t> buffersAllocated{0};
  // Pooled buffers handed out and not yet released.
  size_t buffersOutstanding() const { return buffersAllocated.load() - m_pool.released.load(); }

 private:
  // Counts what comes back, so a test sees every buffer released.
  class CountingPool : public BufferPool {
   public:
    std::atomic<size_t> released{0};

   protected:
    void release(ReferencedBuffer* buffer) override {
      ++released;
      BufferPool::release(buffer);
    }
  };

  std::unique_ptr<TaskExecutor> m_queue;
  CountingPool m_pool;
};
