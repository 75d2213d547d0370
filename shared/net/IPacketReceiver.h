// What a datagram connection reports to: its state and every datagram. Calls
// come on the connection's own threads; receivers re-post to their own queues.
// The bool results are ignored; implementations return true.
#pragma once

#include <cstddef>
#include <cstdint>

class ReferencedBuffer;

class IPacketReceiver {
 public:
  virtual ~IPacketReceiver() = default;

  virtual bool onPacketReceiverConnected(uint64_t ctx) = 0;
  // The connection tries again by itself.
  virtual bool onPacketReceiverConnectFailed(uint64_t ctx) = 0;
  virtual bool onPacketReceiverDisconnected(uint64_t ctx) = 0;
  // The buffer's reference, returned by the allocation, passes to the receiver.
  virtual bool onPacketReceived(uint64_t ctx, ReferencedBuffer* buffer) = 0;
  // The datagrams of one read, in arrival order, each buffer with its
  // reference (no null entry). A receiver that takes them together returns
  // true and owns every reference; false (the default) takes none, and the
  // connection hands them over one by one with onPacketReceived.
  virtual bool onPacketsReceived(uint64_t /*ctx*/, ReferencedBuffer* const* /*buffers*/, size_t /*count*/) {
    return false;
  }
  // A buffer holding a copy of the data and one reference, or null to drop it.
  virtual ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uint64_t ctx, const uint8_t* data,
                                                                     size_t length) = 0;
  // The same for count datagrams read together, into buffers[0..count): a
  // receiver whose buffers come from a pool can take them all at once.
  virtual void onPacketReceiverAllocateReferencedBuffers(uint64_t ctx, const uint8_t* const* data,
                                                         const size_t* lengths, size_t count,
                                                         ReferencedBuffer** buffers) {
    for (size_t i = 0; i < count; ++i) {
      buffers[i] = onPacketReceiverAllocateReferencedBuffer(ctx, data[i], lengths[i]);
    }
  }
};
