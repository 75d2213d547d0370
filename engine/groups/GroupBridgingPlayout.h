// What a mixing bridge plays on its own group's output: the bridging tick is
// the one reader of the talkers' jitter buffers, so it leaves a copy of each
// 10 ms mix here and the output reads it back at its own pace, as one source.
// A FIFO of pipeline samples, allocated once; it starts playing once it holds
// the output's read and a cushion of ticks, plays what it has, and starts
// over when it runs dry. Full, it drops its oldest samples, which bounds the
// delay it adds.
//
// Threads: attach, detach and push on "engineMainQ" (the bridging tick and
// the wiring); the output's reads may come from any one thread, and the lock
// keeps them from interleaving with the tick.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/audio/IAudioSource.h"
#include "shared/memory/ReferenceHandle.h"
#include "shared/runtime/ThreadAnnotations.h"

class AudioOutput;

class GroupBridgingPlayout : public IAudioSource {
 public:
  // Ticks beyond the output's read that the FIFO holds before it plays, so
  // that ticks and reads that do not line up never leave a read short.
  static constexpr size_t kCushionBlocks = 3;
  // The most the FIFO keeps, in ticks (the delay it can add).
  static constexpr size_t kCapacityBlocks = 50;

  struct Traits_t {
    bool muted = false;
    int leftPercent = 100;
    int rightPercent = 100;
    int gainPercent = 0;
  };

  GroupBridgingPlayout();
  // Leaves the output it plays on.
  ~GroupBridgingPlayout() override;
  GroupBridgingPlayout(const GroupBridgingPlayout&) = delete;
  GroupBridgingPlayout& operator=(const GroupBridgingPlayout&) = delete;

  // ---- "engineMainQ"
  // Plays on output from now on, leaving any other first; null detaches.
  void attach(AudioOutput* output);
  // Off the output, and what was not played yet is forgotten.
  void detach();
  AudioOutput* output() const { return m_output.get(); }
  // One tick's mix of block samples, and the traits the output plays it with
  // (the group's as its talkers would have them).
  void push(const int16_t* samples, size_t block, const Traits_t& traits) HALVEX_EXCLUDES(m_lock);
  size_t queuedSamples() const HALVEX_EXCLUDES(m_lock);

  // ---- IAudioSource, for the output
  void getSourceAudioTraits(bool& muted, int& leftVolumePercent, int& rightVolumePercent, int& gainPercent) override
      HALVEX_EXCLUDES(m_lock);
  size_t pollSourceAudio(int16_t* buffer, size_t count, bool mix) override HALVEX_EXCLUDES(m_lock);

 private:
  void clear() HALVEX_REQUIRES(m_lock);
  void dropOldest(size_t count) HALVEX_REQUIRES(m_lock);

  ReferenceHandle<AudioOutput> m_output;  // "engineMainQ"; held while registered
  mutable Mutex m_lock;
  std::vector<int16_t> m_ring HALVEX_GUARDED_BY(m_lock);
  size_t m_head HALVEX_GUARDED_BY(m_lock) = 0;  // the oldest sample
  size_t m_count HALVEX_GUARDED_BY(m_lock) = 0;
  size_t m_block HALVEX_GUARDED_BY(m_lock) = 0;
  bool m_playing HALVEX_GUARDED_BY(m_lock) = false;
  Traits_t m_traits HALVEX_GUARDED_BY(m_lock);
};
