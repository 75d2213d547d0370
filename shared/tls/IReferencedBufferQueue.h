// An outbound queue of relay frames: the TLS writer of a relay session and
// the shared-key UDP streamer both take frames through it.
#pragma once

class ReferencedBuffer;

class IReferencedBufferQueue {
 public:
  virtual ~IReferencedBufferQueue() = default;

  // Takes a reference of its own and queues the frame (true); a queue that is
  // not running does not take it (false). The caller's reference stays the
  // caller's either way. Any thread.
  virtual bool enqueue(ReferencedBuffer* frame) = 0;
  // True while not running, or when nothing is queued. Any thread.
  virtual bool isQueueEmpty() = 0;
};
