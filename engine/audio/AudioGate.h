// Whether a group's transmit audio passes, block after block. In voice mode
// it follows its own voice detector; in power mode it compares each 80-sample
// block's level with a floor that is a multiple of the recent mean level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/audio/Stopwatch.h"
#include "engine/audio/Vad.h"
#include "shared/memory/ReferenceHandle.h"
#include "shared/runtime/Clock.h"

namespace AudioUtils {

// Called on "engineMainQ" only, by the group that owns it.
class AudioGate {
 public:
  static constexpr size_t kLevelBlockSamples = 80;

  AudioGate(bool useVad, uint32_t windowMin, uint32_t windowMax, double coefficient, uint32_t hangMs,
            const IClock& clock = SystemClock::instance());
  AudioGate(const AudioGate&) = delete;
  AudioGate& operator=(const AudioGate&) = delete;

  // Judges the block and returns whether the gate is open after it.
  bool process(const int16_t* samples, size_t count);
  // Closed, with no history: the next power-mode decision needs windowMin
  // blocks again.
  void restart();

  bool isOpen() const { return m_open; }
  // The level of the last 80-sample block and the floor it was held against.
  double getLastLevel() const { return m_last; }
  double getFloor() const { return m_floor; }

 private:
  bool _internal_processPower(const int16_t* samples, size_t count);
  void _internal_judgeLevel(double level, int64_t now);

  const IClock& m_clock;
  const uint32_t m_hangMs;
  const uint32_t m_windowMin;
  const double m_coefficient;
  // Power mode: a ring of the last levels; the fill stops at the capacity.
  const size_t m_historyCapacity;
  const std::unique_ptr<double[]> m_history;
  size_t m_historyFill = 0;
  size_t m_historyNext = 0;
  // Voice mode: the gate's own detector.
  const ReferenceHandle<Vad> m_detector;

  bool m_open = false;
  Stopwatch_t m_hang;
  double m_floor = 0.0;
  double m_last = 0.0;
};

}  // namespace AudioUtils
