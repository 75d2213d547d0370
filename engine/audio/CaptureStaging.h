// The blocks an application writes to its microphone, held between the
// writing thread and "engineMainQ" so that the engine queue is woken once per
// encoded frame instead of once per block: the blocks that cannot make a
// frame yet wait here, in order, and go to the capture pipeline together with
// the block that completes the frame (or earlier, when the input's targets
// change or it stops). A fixed set of slots, so staging allocates nothing.
//
// Threads: stage on the writing thread; takeAll and setWakeAt on
// "engineMainQ"; every field under m_lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "shared/runtime/ThreadAnnotations.h"

class CaptureStaging {
 public:
  static constexpr size_t kSlots = 8;
  static constexpr size_t kSlotSamples = 4096;  // device samples: 64 ms of 16 kHz stereo, 42 ms of 48 kHz stereo

  enum StageResult_t {
    srHeld,   // staged; nothing to tell the engine queue yet
    srWake,   // staged; the staged blocks should be taken now
    // Not staged (too large, every slot taken, or an earlier one went this
    // way and is not through yet): the caller hands it over on its own, to be
    // processed after the blocks staged before it, and calls endBypass then.
    // Until then every block goes this way, so none overtakes it.
    srUnfit,
  };

  CaptureStaging() = default;
  CaptureStaging(const CaptureStaging&) = delete;
  CaptureStaging& operator=(const CaptureStaging&) = delete;

  StageResult_t stage(const int16_t* samples, size_t count) HALVEX_EXCLUDES(m_lock);
  // Device samples that complete the next frame of the input's encoders; 0
  // wakes the queue for every block (no encoder, or one not framed by time).
  void setWakeAt(size_t samples) HALVEX_EXCLUDES(m_lock);
  // Moves every staged block, oldest first, into out (kSlots slots of
  // kSlotSamples) with their lengths; returns how many.
  size_t takeAll(int16_t (*out)[kSlotSamples], size_t* lengths) HALVEX_EXCLUDES(m_lock);
  // A block that went srUnfit is through the pipeline (or was dropped).
  void endBypass() HALVEX_EXCLUDES(m_lock);

 private:
  Mutex m_lock;
  std::array<std::array<int16_t, kSlotSamples>, kSlots> m_slots HALVEX_GUARDED_BY(m_lock){};
  std::array<size_t, kSlots> m_lengths HALVEX_GUARDED_BY(m_lock){};
  size_t m_count HALVEX_GUARDED_BY(m_lock) = 0;
  size_t m_stagedSamples HALVEX_GUARDED_BY(m_lock) = 0;
  size_t m_wakeAt HALVEX_GUARDED_BY(m_lock) = 0;
  size_t m_bypassing HALVEX_GUARDED_BY(m_lock) = 0;  // srUnfit blocks not through yet
};
