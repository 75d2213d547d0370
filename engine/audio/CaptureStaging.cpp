/*
 * Copies blocks into fixed slots under one lock, and judges from a running total of their samples
 * whether they should be taken now.
 */
#include "engine/audio/CaptureStaging.h"

#include <algorithm>

CaptureStaging::StageResult_t CaptureStaging::stage(const int16_t* samples, size_t count) {
  MutexLock lock(m_lock);
  if (m_bypassing > 0 || count > kSlotSamples || m_count == kSlots) {
    ++m_bypassing;
    return srUnfit;
  }
  std::copy_n(samples, count, m_slots[m_count].data());
  m_lengths[m_count] = count;
  ++m_count;
  m_stagedSamples += count;
  // With a wake level of 320, blocks of 160 answer srHeld, then srWake. Only takeAll lowers the
  // total, so further blocks staged before it also answer srWake.
  return m_wakeAt == 0 || m_stagedSamples >= m_wakeAt ? srWake : srHeld;
}

void CaptureStaging::setWakeAt(size_t samples) {
  MutexLock lock(m_lock);
  m_wakeAt = samples;
}

void CaptureStaging::endBypass() {
  MutexLock lock(m_lock);
  if (m_bypassing > 0) {
    --m_bypassing;
  }
}

size_t CaptureStaging::takeAll(int16_t (*out)[kSlotSamples], size_t* lengths) {
  MutexLock lock(m_lock);
  const size_t taken = m_count;
  for (size_t i = 0; i < taken; ++i) {
    std::copy_n(m_slots[i].data(), m_lengths[i], out[i]);
    lengths[i] = m_lengths[i];
  }
  m_count = 0;
  m_stagedSamples = 0;
  return taken;
}
