// The pooled packet of every datagram that is not RTP: blobs, presence,
// raw data, rangers and discovery adverts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/memory/IPooledPacket.h"

class BlobPacket : public IPooledPacket {
 public:
  BlobPacket() = default;
  BlobPacket(const uint8_t* data, size_t length);
  BlobPacket(const BlobPacket&) = delete;
  BlobPacket& operator=(const BlobPacket&) = delete;
  ~BlobPacket() override;

  // Copies the datagram in, growing the array when it is too small (its old
  // contents are not kept). Always true.
  bool loadFrom(const uint8_t* data, size_t length);
  // Room for length bytes that the caller writes next (the old contents are
  // not kept); the size becomes length.
  uint8_t* prepareForWrite(size_t length);

  const uint8_t* getBuffer() override { return m_data; }
  size_t getSize() override { return m_size; }
  // Nothing for null data or a length of 0; otherwise as loadFrom.
  void assignBuffer(const uint8_t* data, size_t length) override;
  bool encrypt(Crypto::Transformer* transformer, SmartBuffer<unsigned char>* scratch) override;
  // A reused packet keeps its bytes until the next load.
  void initForUse() override {}

  size_t getCapacity() const { return m_capacity; }

 private:
  // Room for the length plus this much, so small changes in size reuse it.
  static constexpr size_t kGrowthMargin = 512;

  void ensureCapacity(size_t length);

  uint8_t* m_data = nullptr;
  size_t m_size = 0;
  size_t m_capacity = 0;
};
