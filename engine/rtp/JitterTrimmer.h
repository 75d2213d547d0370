// Trimming of a jitter buffer that holds more than it should, after each
// queued packet: the overflow that forces a release, the clip of a buffer
// that stays far above its maximum for a while, and the trim toward the
// target by the profile's mode. The oldest audio is what goes.
//
// Shares are computed in floating point and then truncated: in integers a
// 10 % share of anything is 0 and nothing would ever be trimmed.
//
// Not locked: its inbound processor calls it under its own mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/config/RtpProfile.h"

class JitterLevels;
class JitterQueue;

class JitterTrimmer {
 public:
  // What one pass did, for the buffer to act on and report.
  struct Outcome_t {
    bool overflow = false;  // samples in queue reached jitterMaxMs
    bool clipped = false;   // the clip hang ran out: clipQueued, clipMax, clipAmount say why
    size_t clipQueued = 0;
    size_t clipMax = 0;
    size_t clipAmount = 0;
    bool capped = false;  // the amount was held to jitterMaxTrimMs: cappedFrom samples asked
    size_t cappedFrom = 0;
    size_t removed = 0;  // samples dropped from the front
    int outOfSync = 0;   // 1 or 2: the queue's count disagreed with its packets; reset it
  };

  // The profile is the processor's and outlives the trimmer.
  explicit JitterTrimmer(const ConfigurationObjects::RtpProfile& profile) : m_profile(profile) {}

  Outcome_t trimIfNecessary(JitterQueue& queue, const JitterLevels& levels, uint64_t nowMs);

  // Samples removed since the last reset.
  size_t trimmed() const { return m_trimmed; }
  void reset() {
    m_trimmed = 0;
    m_clipHangStartMs = 0;
  }
  void resetClipHang() { m_clipHangStartMs = 0; }
  uint64_t clipHangStartMs() const { return m_clipHangStartMs; }

 private:
  // The clip's amount once the buffer has stayed above the clip limit for
  // jitterMaxExceededClipHangMs; 0 otherwise.
  size_t clipAmount(size_t queued, const JitterLevels& levels, uint64_t nowMs, Outcome_t& outcome);
  // The trim toward the target by mode; 0 when none is due.
  size_t trimAmount(size_t queued, const JitterLevels& levels) const;
  // At most cap samples (jitterMaxTrimMs) go in one pass.
  void remove(size_t amount, size_t cap, JitterQueue& queue, Outcome_t& outcome);

  const ConfigurationObjects::RtpProfile& m_profile;
  size_t m_trimmed = 0;
  uint64_t m_clipHangStartMs = 0;
};
