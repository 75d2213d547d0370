// The 16-bit samples of one recording, held until they are written to a WAVE
// file: a growing buffer that keeps everything, in steps of five seconds
// drawn from a storage quota, or a fixed window that keeps only the newest
// samples. Once finalized it takes no more samples; once unloaded it has given
// back its memory and quota and remembers only how many samples it held.
//
// The samples live in a ring of the buffer's capacity: a write is one copy
// (two at the wrap), an overflow only moves the start, and the samples are
// laid out oldest first only when they are written out. The kernel maps a
// fresh buffer's pages as they are first written, which costs a fault per
// 4 KB (about one per received 60 ms frame); the pages ahead of the writes
// are asked for in steps of kPopulateBytes instead.
//
// Threads: writers (the engine queue, a recording's capture task) and the
// signed-file task on "timelineIo"; every operation takes the lock. The quota
// is called with the lock released, except by fixSize, which runs before the
// buffer is shared. Lock order: buffer, then quota.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "shared/memory/ReferenceCountedObject.h"
#include "shared/runtime/Clock.h"
#include "shared/runtime/ThreadAnnotations.h"

class IQuotaManager;

class AudioRecordingBuffer : public ReferenceCountedObject {
 public:
  static constexpr const char* kLogTag = "AudioRecordingBuffer";
  // Five seconds of one channel per growth step.
  static constexpr int kGrowthSeconds = 5;
  // How far ahead of the writes the buffer's pages are mapped at once.
  static constexpr size_t kPopulateBytes = 64 * 1024;

  explicit AudioRecordingBuffer(const IClock& clock = SystemClock::instance());
  // Clears the pin and unloads.
  ~AudioRecordingBuffer() override;
  AudioRecordingBuffer(const AudioRecordingBuffer&) = delete;
  AudioRecordingBuffer& operator=(const AudioRecordingBuffer&) = delete;

  // Set by the owner before the buffer is shared: the pipeline's rate and
  // channel count (samples are interleaved), and the quota to draw on.
  void setFormat(int rate, int channels);
  void setQuotaManager(IQuotaManager* quotaManager);

  // Turns the buffer into a window of the newest ms milliseconds; once,
  // before the first write.
  void fixSize(size_t ms);
  void write(const int16_t* samples, size_t count);
  void finalize();
  // Frees the samples and returns the quota, unless pinned.
  void unload();
  // Kept loaded for a pending write of its file.
  void pin();
  void unpin();
  // Unloaded, holding only what a stored recording describes.
  void restoreUnloaded(int rate, int channels, size_t sampleCount);

  struct Description_t {
    size_t samples = 0;  // of all channels together
    int rate = 0;
    int channels = 0;
  };
  // The samples held while loaded, the final count once unloaded.
  Description_t describe();
  // Runs fn under the lock with the samples oldest first, when finalized and
  // loaded; false otherwise.
  bool withFinalizedSamples(const std::function<void(const int16_t* samples, const Description_t&)>& fn);

  bool isFinalized();
  bool isLoaded();
  bool isPinned();
  bool isFixedWindow();
  size_t allocatedCount();
  size_t usedCount();

 private:
  void reallocate(size_t capacity) HALVEX_REQUIRES(m_lock);
  void append(const int16_t* samples, size_t count) HALVEX_REQUIRES(m_lock);
  // Maps the pages up to index end, and kPopulateBytes more, when the writes
  // have not reached them yet.
  void populateUpTo(size_t end) HALVEX_REQUIRES(m_lock);
  void linearize() HALVEX_REQUIRES(m_lock);
  void warnTooSmall(size_t toThrowAway) HALVEX_REQUIRES(m_lock);
  // Whole samples of a grant; an odd byte goes back at once.
  static size_t samplesOfGrant(IQuotaManager* quota, size_t grantedBytes);

  const IClock& m_clock;
  Mutex m_lock;
  std::unique_ptr<int16_t[]> m_samples HALVEX_GUARDED_BY(m_lock);
  size_t m_allocatedCount HALVEX_GUARDED_BY(m_lock) = 0;
  size_t m_usedCount HALVEX_GUARDED_BY(m_lock) = 0;
  size_t m_head HALVEX_GUARDED_BY(m_lock) = 0;  // index of the oldest sample
  size_t m_populatedCount HALVEX_GUARDED_BY(m_lock) = 0;  // samples from the start whose pages are mapped
  int m_rate HALVEX_GUARDED_BY(m_lock) = 0;
  int m_channels HALVEX_GUARDED_BY(m_lock) = 0;
  IQuotaManager* m_quotaManager HALVEX_GUARDED_BY(m_lock) = nullptr;  // not owned; 2 bytes per allocated sample
  bool m_fixedWindow HALVEX_GUARDED_BY(m_lock) = false;
  bool m_noSizeWarned HALVEX_GUARDED_BY(m_lock) = false;
  bool m_finalized HALVEX_GUARDED_BY(m_lock) = false;
  bool m_loaded HALVEX_GUARDED_BY(m_lock) = true;
  bool m_pinned HALVEX_GUARDED_BY(m_lock) = false;
  size_t m_finalCount HALVEX_GUARDED_BY(m_lock) = 0;
  // "buffer too small": the first refusal is logged, later ones at most once
  // a second with their count.
  bool m_tooSmallWarned HALVEX_GUARDED_BY(m_lock) = false;
  int64_t m_tooSmallLoggedMs HALVEX_GUARDED_BY(m_lock) = 0;
  size_t m_tooSmallUnreported HALVEX_GUARDED_BY(m_lock) = 0;
};
