/*
 * Holds one datagram in an array that grows when needed and is kept from one use to the next.
 * Loading and prepareForWrite() both go through ensureCapacity() and then set the size, which may
 * be well below the capacity.
 */
#include "engine/rtp/BlobPacket.h"

#include <cstring>

#include "shared/crypto/Transformer.h"
#include "shared/memory/SmartBuffer.h"

BlobPacket::BlobPacket(const uint8_t* data, size_t length) {
  if (data != nullptr && length > 0) {
    loadFrom(data, length);
  }
}

BlobPacket::~BlobPacket() { delete[] m_data; }

void BlobPacket::ensureCapacity(size_t length) {
  if (m_capacity >= length) {
    return;
  }
  delete[] m_data;
  // An empty packet loaded with 100 bytes gets 612; it then takes up to 612 without a new array,
  // and 613 bytes lead to one of 1125.
  m_capacity = length + kGrowthMargin;
  m_data = new uint8_t[m_capacity];
}

bool BlobPacket::loadFrom(const uint8_t* data, size_t length) {
  if (data == nullptr) {
    length = 0;
  }
  // Can free the old array, so data must not point into this packet.
  ensureCapacity(length);
  if (length > 0) {
    std::memcpy(m_data, data, length);
  }
  m_size = length;
  return true;
}

uint8_t* BlobPacket::prepareForWrite(size_t length) {
  ensureCapacity(length);
  m_size = length;
  return m_data;
}

void BlobPacket::assignBuffer(const uint8_t* data, size_t length) {
  if (data == nullptr || length == 0) {
    return;
  }
  loadFrom(data, length);
}

bool BlobPacket::encrypt(Crypto::Transformer* transformer, SmartBuffer<unsigned char>* scratch) {
  if (transformer == nullptr || scratch == nullptr || m_size == 0) {
    return false;
  }
  // The result may be longer than the input, so it is written to scratch and then copied back. A
  // failure before that copy leaves the packet's bytes as they were.
  scratch->reserve(m_size + Crypto::Transformer::kMaxExpansion);
  const size_t out = transformer->transform(m_data, m_size, 0, scratch->data);
  if (out == 0) {
    return false;
  }
  loadFrom(scratch->data, out);
  return true;
}
