// Pooled packets: objects that groups recycle through free-list pools and
// hand to datagram connections, which give each back exactly once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Crypto {
class Transformer;
}  // namespace Crypto

template <typename T>
class SmartBuffer;

// The bytes of a packet.
class IBuffer {
 public:
  virtual ~IBuffer() = default;
  virtual const uint8_t* getBuffer() = 0;
  // 0 means empty.
  virtual size_t getSize() = 0;
  // Copies the bytes into the packet.
  virtual void assignBuffer(const uint8_t* bytes, size_t count) = 0;
};

class IPooledObject;

class IObjectPool {
 public:
  virtual ~IObjectPool() = default;
  virtual void clear() = 0;
  virtual IPooledObject* allocatePooledObject() = 0;
  virtual void releasePooledObject(IPooledObject* object) = 0;
};

// Membership of one pool.
class IPooledObject {
 public:
  virtual ~IPooledObject() = default;
  // Makes a recycled object ready for use; pools call it on every allocation.
  virtual void initForUse() {}
  virtual void setPool(IObjectPool* pool) { m_pool = pool; }
  // Back to the pool, or deleted when the object belongs to none. The caller
  // must not touch the object afterwards.
  virtual void release();

 private:
  IObjectPool* m_pool = nullptr;
};

class IPooledPacket : public IBuffer, public IPooledObject {
 public:
  // What an allocator is asked for; other values yield no packet.
  enum PooledPacketType_t : int32_t { pptRtp = 0, pptBlob = 1 };

  // Replaces the whole datagram by its cipher text, made in scratch (which
  // is given room for the size plus the transformer's expansion). False,
  // with the bytes unchanged, without a transformer, when the transform
  // yields nothing, or for a packet that cannot be encrypted.
  virtual bool encrypt(Crypto::Transformer* transformer, SmartBuffer<unsigned char>* scratch) { return false; }

  // Hands out pooled packets; the caller owns one until it calls release.
  class IAllocator {
   public:
    virtual ~IAllocator() = default;
    // Null for an unknown type or when no packet can be had.
    virtual IPooledPacket* allocatePooledPacket(PooledPacketType_t type) = 0;
  };
};
