/*
 * Queues mixed samples in a ring between two threads: push writes at the tail on the tick,
 * pollSourceAudio takes from the head when the output asks, and m_lock covers both. attach
 * registers the queue with one output at a time; detach unregisters it and then empties it, so a
 * move to another output carries no old sound along.
 */
#include "engine/groups/GroupBridgingPlayout.h"

#include <algorithm>

#include "engine/audio/AudioOutput.h"
#include "engine/audio/AudioUtils.h"

GroupBridgingPlayout::GroupBridgingPlayout() = default;

GroupBridgingPlayout::~GroupBridgingPlayout() { detach(); }

void GroupBridgingPlayout::attach(AudioOutput* output) {
  if (output == m_output.get()) {
    return;
  }
  detach();
  if (output != nullptr) {
    m_output = ReferenceHandle<AudioOutput>(output);
    output->registerSource(this);
  }
}

void GroupBridgingPlayout::detach() {
  // Unregistering comes before m_lock is taken, so the output is not called while holding the lock
  // its own reads need.
  if (m_output) {
    m_output->unregisterSource(this);
    m_output.reset();
  }
  MutexLock lock(m_lock);
  clear();
}

void GroupBridgingPlayout::clear() {
  m_head = 0;
  m_count = 0;
  m_playing = false;
}

void GroupBridgingPlayout::dropOldest(size_t count) {
  const size_t dropped = std::min(count, m_count);
  // The modulo needs a sized ring: push sizes it beforehand, and pollSourceAudio returns early
  // while it is empty.
  m_head = (m_head + dropped) % m_ring.size();
  m_count -= dropped;
}

// The ring is sized by the first block; a later larger block (the pipeline
// format changed) starts it afresh.
void GroupBridgingPlayout::push(const int16_t* samples, size_t block, const Traits_t& traits) {
  MutexLock lock(m_lock);
  m_traits = traits;
  if (block == 0) {
    return;
  }
  if (block != m_block) {
    m_block = block;
    m_ring.assign(block * kCapacityBlocks, 0);
    clear();
  }
  if (m_count + block > m_ring.size()) {
    dropOldest(m_count + block - m_ring.size());
  }
  const size_t tail = (m_head + m_count) % m_ring.size();
  // In a ring of 24000, a tail of 23800 splits a block of 480 into 200 samples at the end and 280
  // at the start.
  const size_t first = std::min(block, m_ring.size() - tail);
  std::copy_n(samples, first, m_ring.begin() + static_cast<std::ptrdiff_t>(tail));
  std::copy_n(samples + first, block - first, m_ring.begin());
  m_count += block;
}

size_t GroupBridgingPlayout::queuedSamples() const {
  MutexLock lock(m_lock);
  return m_count;
}

void GroupBridgingPlayout::getSourceAudioTraits(bool& muted, int& leftVolumePercent, int& rightVolumePercent,
                                                int& gainPercent) {
  MutexLock lock(m_lock);
  muted = m_traits.muted;
  leftVolumePercent = m_traits.leftPercent;
  rightVolumePercent = m_traits.rightPercent;
  gainPercent = m_traits.gainPercent;
}

size_t GroupBridgingPlayout::pollSourceAudio(int16_t* buffer, size_t count, bool mix) {
  MutexLock lock(m_lock);
  if (m_ring.empty() || count == 0) {
    return 0;
  }
  if (!m_playing) {
    // With blocks of 480, a read of 960 waits for 960 + 3 x 480 = 2400 samples. The cap lets a
    // very large read start once the ring is full.
    const size_t start = std::min(count + kCushionBlocks * m_block, m_ring.size());
    if (m_count < start) {
      return 0;
    }
    m_playing = true;
  }
  const size_t produced = std::min(count, m_count);
  const size_t first = std::min(produced, m_ring.size() - m_head);
  const int16_t* const from = m_ring.data() + m_head;
  if (mix) {
    AudioUtils::mixAudio(from, buffer, first);
    AudioUtils::mixAudio(m_ring.data(), buffer + first, produced - first);
  } else {
    std::copy_n(from, first, buffer);
    std::copy_n(m_ring.data(), produced - first, buffer + first);
  }
  dropOldest(produced);
  if (produced < count) {
    m_playing = false;  // ran dry: gather a cushion again
  }
  return produced;
}
