#include "engine/rtp/BlobPacket.h"

#include <cstring>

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
  m_capacity = length + kGrowthMargin;
  m_data = new uint8_t[m_capacity];
}

bool BlobPacket::loadFrom(const uint8_t* data, size_t length) {
  if (data == nullptr) {
    length = 0;
  }
  ensureCapacity(length);
  if (length > 0) {
    std::memcpy(m_data, data, length);
  }
  m_size = length;
  return true;
}

void BlobPacket::assignBuffer(const uint8_t* data, size_t length) {
  if (data == nullptr || length == 0) {
    return;
  }
  loadFrom(data, length);
}
