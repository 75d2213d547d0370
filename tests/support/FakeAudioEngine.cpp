/*
 * Runs the queue from constructor to destructor, unless a test stops it earlier, and answers the
 * audio code's buffer and encoder requests.
 */
#include "FakeAudioEngine.h"

FakeAudioEngine::FakeAudioEngine() : m_queue(std::make_unique<TaskExecutor>()) {
  m_queue->name = "engineMainQ";
  m_queue->start();
}

// The queue goes first: its discarded tasks may still hold pooled buffers.
FakeAudioEngine::~FakeAudioEngine() {
  m_queue->stop();
  m_queue.reset();
}

ReferencedBuffer* FakeAudioEngine::allocateInputAudioReferencedBuffer(const int16_t* samples, size_t count) {
  ++buffersAllocated;
  // The pool takes bytes: 160 samples ask for 320.
  return m_pool.allocate(reinterpret_cast<const unsigned char*>(samples), count * sizeof(int16_t));
}

std::unique_ptr<IEncoder> FakeAudioEngine::createEncoderForKey(uint32_t codecKey, bool allowDtx) {
  // Calling an empty std::function would throw.
  return encoderFactory ? encoderFactory(codecKey, allowDtx) : nullptr;
}
