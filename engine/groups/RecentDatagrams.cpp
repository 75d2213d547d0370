#include "engine/groups/RecentDatagrams.h"

bool RecentDatagrams::isRepeatElseNote(const uint8_t* data, size_t length, uint64_t now) {
  const uint64_t digest = digestOf(data, length);
  for (const Entry_t& entry : m_entries) {
    if (entry.used && entry.digest == digest && entry.length == length && now - entry.atMs < kWindowMs) {
      return true;
    }
  }
  m_entries[m_next] = Entry_t{digest, length, now, true};
  m_next = (m_next + 1) % kCapacity;
  return false;
}

// 64-bit FNV-1a: a loop repeats the bytes exactly, so a fast digest is enough.
uint64_t RecentDatagrams::digestOf(const uint8_t* data, size_t length) {
  uint64_t hash = 14695981039346656037ull;
  for (size_t i = 0; i < length; ++i) {
    hash ^= data[i];
    hash *= 1099511628211ull;
  }
  return hash;
}
