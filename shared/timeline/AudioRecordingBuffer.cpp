/*
 * Collects 16-bit samples in a ring and accounts for its memory against a quota. write makes room
 * first, by growing one step or by moving the ring's start past the oldest samples, and then
 * append copies the new ones in at the tail. finalize stops further writes, after which
 * withFinalizedSamples can straighten the ring and hand it out. unload frees the memory and keeps
 * just the sample count; nothing loads a buffer again. The lock guards all this state and is let
 * go around the quota calls of write and unload.
 */
#include "shared/timeline/AudioRecordingBuffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "shared/log/Logger.h"
#include "shared/timeline/IQuotaManager.h"

namespace {

// capacity = (rate / 1000) * ms * channels, or 0 when it does not fit.
size_t windowCapacity(int rate, size_t ms, int channels) {
  const uint64_t perMs = static_cast<uint64_t>(rate / 1000) * static_cast<uint64_t>(channels);
  // The division tests for overflow without causing one, and the extra 2 leaves room for the
  // callers' capacity * 2 bytes. At 48000 Hz, 2 channels and 60 ms this is 96 * 60 = 5760 samples;
  // a rate below 1000 gives 0.
  if (perMs == 0 || ms > std::numeric_limits<size_t>::max() / 2 / perMs) {
    return 0;
  }
  return static_cast<size_t>(perMs * ms);
}

}  // namespace

AudioRecordingBuffer::AudioRecordingBuffer(const IClock& clock) : m_clock(clock) {}

AudioRecordingBuffer::~AudioRecordingBuffer() {
  {
    MutexLock lock(m_lock);
    // A pin left set would make unload return early and keep the quota charged.
    m_pinned = false;
  }
  unload();
}

void AudioRecordingBuffer::setFormat(int rate, int channels) {
  MutexLock lock(m_lock);
  m_rate = std::max(rate, 0);
  m_channels = std::max(channels, 0);
}

void AudioRecordingBuffer::setQuotaManager(IQuotaManager* quotaManager) {
  MutexLock lock(m_lock);
  m_quotaManager = quotaManager;
}

size_t AudioRecordingBuffer::samplesOfGrant(IQuotaManager* quota, size_t grantedBytes) {
  // A grant of 7 bytes gives 1 back and yields 3 samples.
  if (grantedBytes % 2 != 0 && quota != nullptr) {
    // Charged at 2 bytes a sample: a lone byte would never be given back.
    quota->releaseQuotaBytes(1);
  }
  return grantedBytes / 2;
}

void AudioRecordingBuffer::fixSize(size_t ms) {
  MutexLock lock(m_lock);
  if (!m_loaded) {
    return;
  }
  m_fixedWindow = true;
  // The old charge goes back before the new request, so those bytes can be granted again.
  if (m_allocatedCount != 0 && m_quotaManager != nullptr) {
    m_quotaManager->releaseQuotaBytes(m_allocatedCount * 2);
  }
  m_samples.reset();
  m_allocatedCount = 0;
  m_usedCount = 0;
  m_head = 0;
  m_populatedCount = 0;
  size_t capacity = windowCapacity(m_rate, ms, m_channels);
  if (capacity != 0 && m_quotaManager != nullptr) {
    // Before the buffer is shared, so the quota is asked with the lock held.
    capacity = samplesOfGrant(m_quotaManager, m_quotaManager->allocateQuotaBytes(capacity * 2));
  }
  if (capacity != 0) {
    m_samples.reset(new int16_t[capacity]);
  }
  // What the quota granted, so the window may be shorter than ms asks for; at 0 the buffer stays a
  // fixed window that refuses its writes.
  m_allocatedCount = capacity;
}

void AudioRecordingBuffer::write(const int16_t* samples, size_t count) {
  if (samples == nullptr || count == 0) {
    return;
  }
  UniqueMutexLock lock(m_lock);
  if (!m_loaded) {
    return;
  }
  if (m_finalized) {
    g_logger->w(kLogTag, "attempt to write to an already-finalized audio recording");
    return;
  }
  // Logged once per buffer, as each later write would end here too.
  if (m_fixedWindow && m_allocatedCount == 0) {
    if (!m_noSizeWarned) {
      m_noSizeWarned = true;
      g_logger->w(kLogTag, "fixed-size buffer has no size - not saving recording");
    }
    return;
  }
  // Unused room is enough for most writes; otherwise a step at 16000 Hz is 80000 samples, charged
  // as 160000 bytes.
  if (!m_fixedWindow && m_allocatedCount - m_usedCount < count) {
    // One growth step per write, asked of the quota with the lock released.
    size_t step = static_cast<size_t>(m_rate) * kGrowthSeconds;
    IQuotaManager* const quota = m_quotaManager;
    if (step != 0 && quota != nullptr) {
      // Other threads may write, finalize or unload while the lock is free, so the state is
      // checked again afterwards and the new size is worked out from the current m_allocatedCount.
      lock.unlock();
      step = samplesOfGrant(quota, quota->allocateQuotaBytes(step * 2));
      lock.lock();
      if (!m_loaded || m_finalized) {
        // Unloaded or finalized meanwhile: the grant has no buffer to go to.
        lock.unlock();
        if (step != 0) quota->releaseQuotaBytes(step * 2);
        return;
      }
    }
    // With no grant the size stays as it is, and a growing buffer then drops its oldest samples
    // below, just as a window does.
    if (step != 0) {
      reallocate(m_allocatedCount + step);
    }
  }
  const size_t free = m_allocatedCount - m_usedCount;
  if (free < count) {
    // A write larger than the whole ring is refused entirely and the samples held stay. This also
    // catches a capacity of 0, which would otherwise be the divisor of the modulo below and in
    // append.
    if (count > m_allocatedCount) {
      warnTooSmall(count - free);
      return;
    }
    // The oldest samples make room: the ring's start moves, nothing is copied.
    const size_t drop = count - free;
    // With 1000 allocated, 900 used and 300 coming, 100 are free and 200 must go: the start moves
    // from 0 to 200 and 700 stay in use.
    m_head = (m_head + drop) % m_allocatedCount;
    m_usedCount -= drop;
  }
  append(samples, count);
}

void AudioRecordingBuffer::reallocate(size_t capacity) {
  std::unique_ptr<int16_t[]> grown(new int16_t[capacity]);
  // The copy below takes the first m_usedCount samples in a row, so the oldest must be at index 0.
  linearize();
  if (m_usedCount != 0) {
    std::memcpy(grown.get(), m_samples.get(), m_usedCount * sizeof(int16_t));
  }
  m_samples = std::move(grown);
  m_allocatedCount = capacity;
  m_populatedCount = m_usedCount;  // the copy wrote these
}

void AudioRecordingBuffer::append(const int16_t* samples, size_t count) {
  // Continuing that example, the tail is (200 + 700) % 1000 = 900, so 100 samples go to the end
  // and the other 200 to the front, over the dropped ones.
  const size_t tail = (m_head + m_usedCount) % m_allocatedCount;
  const size_t first = std::min(count, m_allocatedCount - tail);
  // A write that wraps reaches the end of the ring here, so the pages at the front are already
  // covered for the second copy.
  populateUpTo(tail + first);
  std::memcpy(m_samples.get() + tail, samples, first * sizeof(int16_t));
  if (first < count) {
    std::memcpy(m_samples.get(), samples + first, (count - first) * sizeof(int16_t));
  }
  m_usedCount += count;
}

void AudioRecordingBuffer::populateUpTo(size_t end) {
  if (end <= m_populatedCount) {
    return;  // a ring past its first lap has all its pages
  }
  // At least 32768 samples ahead, but not past the buffer: a first write of 960 samples moves the
  // mark to 32768, and the next 33 such writes return early above.
  const size_t target = std::min(m_allocatedCount, std::max(end, m_populatedCount + kPopulateBytes / sizeof(int16_t)));
#ifdef MADV_POPULATE_WRITE
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // Whole pages around the range: the first and last are mapped, as they
  // hold samples of the buffer.
  const uintptr_t from = reinterpret_cast<uintptr_t>(m_samples.get() + m_populatedCount) & ~(page - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(m_samples.get() + target) + page - 1) & ~(page - 1);
  // A kernel that refuses leaves the faults to the copies, as before.
  (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#endif
  m_populatedCount = target;
}

void AudioRecordingBuffer::linearize() {
  // The start moves only when a write overflows, and that write then fills the ring, so a start
  // other than 0 means that every slot holds a sample and the whole allocation can be rotated.
  if (m_head != 0) {
    std::rotate(m_samples.get(), m_samples.get() + m_head, m_samples.get() + m_allocatedCount);
    m_head = 0;
  }
}

void AudioRecordingBuffer::warnTooSmall(size_t toThrowAway) {
  const int64_t nowMs = m_clock.nowMs();
  // Refusals at 0, 400, 800 and 1200 ms log the first, count two, and log the fourth as 3
  // abandoned writes, itself included.
  if (m_tooSmallWarned && nowMs - m_tooSmallLoggedMs < 1000) {
    m_tooSmallUnreported++;
    return;
  }
  if (!m_tooSmallWarned) {
    g_logger->w(kLogTag,
                "buffer too small for write - abandoning, _allocatedCount=%zu, _usedCount=%zu, samplesToThrowAway=%zu",
                m_allocatedCount, m_usedCount, toThrowAway);
  } else {
    g_logger->w(kLogTag,
                "buffer too small for write - abandoning, _allocatedCount=%zu, _usedCount=%zu, samplesToThrowAway=%zu "
                "(%zu writes abandoned since the last report)",
                m_allocatedCount, m_usedCount, toThrowAway, m_tooSmallUnreported + 1);
  }
  m_tooSmallWarned = true;
  m_tooSmallLoggedMs = nowMs;
  m_tooSmallUnreported = 0;
}

void AudioRecordingBuffer::finalize() {
  MutexLock lock(m_lock);
  if (m_loaded && !m_finalized) {
    m_finalized = true;
  }
}

void AudioRecordingBuffer::unload() {
  size_t bytes = 0;
  IQuotaManager* quota = nullptr;
  {
    MutexLock lock(m_lock);
    if (m_pinned || !m_loaded) {
      return;
    }
    m_loaded = false;
    // Saved before the count is cleared, as describe reports it from now on.
    m_finalCount = m_usedCount;
    bytes = m_allocatedCount * 2;
    quota = m_quotaManager;
    m_samples.reset();
    m_allocatedCount = 0;
    m_usedCount = 0;
    m_head = 0;
    m_populatedCount = 0;
  }
  // Charged and released from the same count, 2 bytes a sample, so the quota balances.
  if (bytes != 0 && quota != nullptr) {
    quota->releaseQuotaBytes(bytes);
  }
}

void AudioRecordingBuffer::pin() {
  MutexLock lock(m_lock);
  m_pinned = true;
}

void AudioRecordingBuffer::unpin() {
  MutexLock lock(m_lock);
  m_pinned = false;
}

void AudioRecordingBuffer::restoreUnloaded(int rate, int channels, size_t sampleCount) {
  {
    MutexLock lock(m_lock);
    m_pinned = false;
  }
  unload();
  MutexLock lock(m_lock);
  m_loaded = false;
  m_rate = std::max(rate, 0);
  m_channels = std::max(channels, 0);
  // Set after unload, which would overwrite it with the count of the samples it freed.
  m_finalCount = sampleCount;
}

AudioRecordingBuffer::Description_t AudioRecordingBuffer::describe() {
  MutexLock lock(m_lock);
  return {m_loaded ? m_usedCount : m_finalCount, m_rate, m_channels};
}

bool AudioRecordingBuffer::withFinalizedSamples(
    const std::function<void(const int16_t* samples, const Description_t&)>& fn) {
  MutexLock lock(m_lock);
  if (!m_loaded || !m_finalized) {
    return false;
  }
  linearize();
  // The lock is held throughout, so unload cannot free the samples while fn reads them; the
  // pointer must not be kept. It is null, with a count of 0, when nothing was ever allocated.
  fn(m_samples.get(), Description_t{m_usedCount, m_rate, m_channels});
  return true;
}

bool AudioRecordingBuffer::isFinalized() {
  MutexLock lock(m_lock);
  return m_finalized;
}

bool AudioRecordingBuffer::isLoaded() {
  MutexLock lock(m_lock);
  return m_loaded;
}

bool AudioRecordingBuffer::isPinned() {
  MutexLock lock(m_lock);
  return m_pinned;
}

bool AudioRecordingBuffer::isFixedWindow() {
  MutexLock lock(m_lock);
  return m_fixedWindow;
}

size_t AudioRecordingBuffer::allocatedCount() {
  MutexLock lock(m_lock);
  return m_allocatedCount;
}

size_t AudioRecordingBuffer::usedCount() {
  MutexLock lock(m_lock);
  return m_usedCount;
}
