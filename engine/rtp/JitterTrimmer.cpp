/*
 * Works out how many samples to take off the front of an overfull queue, and drops them. A pass
 * first settles whether trimming applies at all, then asks for a clip, falls back on the mode's
 * trim when none is due, and hands the amount to a removal loop that holds it to the cap. Between
 * passes it keeps the start of the clip hang, 0 when none is running, and a running total.
 */
#include "engine/rtp/JitterTrimmer.h"

#include <algorithm>

#include "engine/rtp/JitterLevels.h"
#include "engine/rtp/JitterQueue.h"

namespace {

// Half the distance from min up to max; 0 for a profile whose max is below
// its min.
size_t halfSpan(const JitterLevels& levels) {
  return levels.max() > levels.min() ? (levels.max() - levels.min()) / 2 : 0;
}

// 10 percent of 960 gives 96, while 10 percent of 9 is 0.9 and gives 0. The test below 1 also
// catches a negative percent, which must not reach the cast to an unsigned type.
size_t truncatedShare(double percent, size_t of) {
  const double share = percent / 100.0 * static_cast<double>(of);
  return share < 1.0 ? 0 : static_cast<size_t>(share);
}

}  // namespace

JitterTrimmer::Outcome_t JitterTrimmer::trimIfNecessary(JitterQueue& queue, const JitterLevels& levels,
                                                        uint64_t nowMs) {
  Outcome_t outcome;
  if (queue.samples() >= levels.samplesOfMs(m_profile.jitterMaxMs)) {
    outcome.overflow = true;
  } else if (m_profile.mode == ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd || m_profile.jitterMaxTrimMs < 1 ||
             levels.underruns() != 0) {
    return outcome;
  }
  size_t amount = clipAmount(queue.samples(), levels, nowMs, outcome);
  // A clip still waiting out its hang leaves clipped false, so the ordinary trim goes on
  // meanwhile.
  if (!outcome.clipped) {
    amount = trimAmount(queue.samples(), levels);
  }
  remove(amount, levels.samplesOfMs(m_profile.jitterMaxTrimMs), queue, outcome);
  return outcome;
}

size_t JitterTrimmer::clipAmount(size_t queued, const JitterLevels& levels, uint64_t nowMs, Outcome_t& outcome) {
  if (m_profile.jitterMaxExceededClipPerc < 1) {
    return 0;
  }
  const size_t limit = truncatedShare(m_profile.jitterMaxExceededClipPerc + 100.0, levels.max());
  if (queued < limit) {
    m_clipHangStartMs = 0;
    return 0;
  }
  // The first pass over the limit just starts the clock, so even a hang of 0 ms clips on a later
  // pass.
  if (m_clipHangStartMs == 0) {
    m_clipHangStartMs = nowMs;
    return 0;
  }
  if (nowMs - m_clipHangStartMs < static_cast<uint64_t>(std::max(0, m_profile.jitterMaxExceededClipHangMs))) {
    return 0;
  }
  m_clipHangStartMs = 0;
  // The limit is at least max, so the subtraction cannot wrap. With min 100, max 300 and 700
  // queued, 400 + 100 = 500 are asked for, which would leave 200, the middle of the range.
  const size_t amount = (queued - levels.max()) + halfSpan(levels);
  outcome.clipped = true;
  outcome.clipQueued = queued;
  outcome.clipMax = levels.max();
  outcome.clipAmount = amount;
  return amount;
}

size_t JitterTrimmer::trimAmount(size_t queued, const JitterLevels& levels) const {
  const size_t optimal = levels.optimalOutputBlockSize();
  if (m_profile.jitterTrimPercentage <= 0 || queued <= optimal) {
    return 0;
  }
  if (m_profile.mode == ConfigurationObjects::RtpProfile::jmTrimToTarget) {
    return queued <= levels.min() ? 0 : truncatedShare(m_profile.jitterTrimPercentage, queued - optimal);
  }
  const size_t middle = levels.min() + halfSpan(levels);
  return queued <= middle ? 0 : truncatedShare(m_profile.jitterTrimPercentage, middle);
}

void JitterTrimmer::remove(size_t amount, size_t cap, JitterQueue& queue, Outcome_t& outcome) {
  if (amount == 0) {
    return;
  }
  if (amount > cap) {
    outcome.capped = true;
    outcome.cappedFrom = amount;
    if (cap == 0) {
      return;
    }
    amount = cap;
  }
  while (amount > 0 && queue.samples() > 0) {
    if (queue.empty()) {
      outcome.outOfSync = 1;
      return;
    }
    const size_t queuedBefore = queue.samples();
    const size_t dropped = queue.dropFromFront(amount);
    m_trimmed += dropped;
    outcome.removed += dropped;
    // The count just dropped, not the running total: that one grows past
    // any queue and would reset it for nothing.
    if (dropped > queuedBefore) {
      outcome.outOfSync = 2;
      return;
    }
    // A drop larger than asked ends the loop at 0 instead of wrapping amount.
    amount -= std::min(amount, dropped);
  }
}
