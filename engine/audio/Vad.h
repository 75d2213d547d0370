// The voice activity detector of an input: it judges each block by its
// 160-sample frames and keeps a talking flag that outlasts the voice by a
// hang time, so short pauses between words do not end a talk spurt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/audio/Fvad.h"
#include "engine/audio/Stopwatch.h"
#include "shared/config/EnginePolicyAudio.h"
#include "shared/memory/ReferenceCountedObject.h"
#include "shared/runtime/Clock.h"
#include "shared/runtime/ThreadAnnotations.h"

namespace AudioUtils {

// process runs on "engineMainQ"; inVoice may come from any thread meanwhile.
class Vad : public ReferenceCountedObject {
 public:
  using AggressiveMode_t = ConfigurationObjects::Vad::AggressiveMode_t;

  // The voice result that travels with each captured block; 1 is never used.
  enum VadResult_t : int { vrNoDetector = 0, vrVoice = 2, vrNoVoice = 3 };

  static constexpr uint64_t kDefaultHangMs = 15000;
  static constexpr size_t kFrameSamples = 160;

  explicit Vad(const IClock& clock = SystemClock::instance());

  // The detector's answers are not acted on: a rate or mode it refuses
  // leaves its previous one.
  void initialize(int sampleRate, AggressiveMode_t mode) HALVEX_EXCLUDES(m_lock);
  // Each whole 160-sample frame is judged as it is, so an interleaved stereo
  // block counts as mono audio of twice its length. A remainder is ignored.
  VadResult_t process(const int16_t* samples, size_t count) HALVEX_EXCLUDES(m_lock);
  // The talking flag, cleared first when the hang has run out.
  bool inVoice() HALVEX_EXCLUDES(m_lock);
  void reset() HALVEX_EXCLUDES(m_lock);

  void setHangMs(uint64_t hangMs) HALVEX_EXCLUDES(m_lock);

 private:
  // Clears talking when the quiet period has lasted the hang time.
  void _internal_expireHang(int64_t now) HALVEX_REQUIRES(m_lock);

  const IClock& m_clock;
  Mutex m_lock;
  const std::unique_ptr<Fvad> m_detector;  // null when the library could not make one
  uint64_t m_hangMs HALVEX_GUARDED_BY(m_lock) = kDefaultHangMs;
  bool m_talking HALVEX_GUARDED_BY(m_lock) = false;
  Stopwatch_t m_quiet HALVEX_GUARDED_BY(m_lock);
};

}  // namespace AudioUtils
