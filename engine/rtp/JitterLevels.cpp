/*
 * Tracks arrival gaps, underruns and poll sizes, and derives from them how many samples the buffer
 * should hold. min and max change only in recalculate, so a changed jitter or underrun count shows
 * in them after the next call, whereas optimalOutputBlockSize works from the counters each time it
 * is asked.
 */
#include "engine/rtp/JitterLevels.h"

#include <algorithm>
#include <limits>

namespace {

// Levels stay far from the type's edge, whatever a profile or a long run of
// underruns asks for.
constexpr size_t kLevelCeiling = std::numeric_limits<size_t>::max() / 4;

size_t saturatingProduct(size_t a, uint64_t b) {
  if (a == 0 || b == 0) {
    return 0;
  }
  // Dividing first tests the limit without overflowing.
  return b > kLevelCeiling / a ? kLevelCeiling : static_cast<size_t>(a * b);
}

uint64_t nonNegative(int32_t value) { return value < 0 ? 0 : static_cast<uint64_t>(value); }

}  // namespace

size_t JitterLevels::samplesPerMsOf(int rate, int channels) {
  if (rate <= 0 || channels <= 0) {
    return 1;
  }
  const int64_t perMs = static_cast<int64_t>(rate) * channels / 1000;
  return perMs < 1 ? 1 : static_cast<size_t>(perMs);
}

JitterLevels::JitterLevels(const ConfigurationObjects::RtpProfile& profile, size_t samplesPerMs)
    : m_profile(profile),
      m_samplesPerMs(std::max<size_t>(1, samplesPerMs)),
      m_ager(nonNegative(profile.jitterUnderrunReductionAger)) {
  recalculate();
}

size_t JitterLevels::samplesOfMs(int64_t ms) const {
  return ms < 0 ? 0 : saturatingProduct(m_samplesPerMs, static_cast<uint64_t>(ms));
}

// nowMs is not stored here; setLastArrival does that. A stored 0 means no arrival yet.
uint64_t JitterLevels::observeArrival(uint64_t nowMs) {
  if (m_lastArrivalMs == 0) {
    m_jitterMs = 0.0;
    return 0;
  }
  const uint64_t gap = nowMs >= m_lastArrivalMs ? nowMs - m_lastArrivalMs : 0;
  // Steady gaps of 20 ms take the value from 0 to 1.25, then to about 2.42.
  m_jitterMs += (static_cast<double>(gap) - m_jitterMs) * 0.0625;
  return gap;
}

void JitterLevels::resetJitter() {
  m_jitterMs = 0.0;
  m_lastArrivalMs = 0;
}

void JitterLevels::recalculate() {
  const double allowance = std::min(3.0 * m_jitterMs, kMaxJitterAllowanceMs);
  const double base = static_cast<double>(m_profile.jitterMinMs) + allowance;
  // Fractions of a millisecond are cut: jitterMinMs 20 and jitter 2.5 give 27 ms, 1296 samples at
  // 48 per ms. Three underruns make it 3888.
  m_min = base < 1.0 ? 0 : samplesOfMs(static_cast<int64_t>(base));
  if (m_underruns >= 2) {
    m_min = saturatingProduct(m_min, m_underruns);
  }
  m_max = saturatingProduct(m_min, nonNegative(m_profile.jitterMaxFactor));
}

void JitterLevels::countPoll(size_t requested) {
  if (++m_pollCount >= kPollCountWrap) {
    // The average starts over from this poll alone, so it can follow a changed block size.
    m_pollCount = 1;
    m_requestedSum = requested;
  } else {
    m_requestedSum += requested;
  }
}

size_t JitterLevels::optimalOutputBlockSize() const {
  if (m_pollCount > 0 && m_requestedSum > 0) {
    const size_t average = static_cast<size_t>(m_requestedSum / m_pollCount);
    const size_t optimal = saturatingProduct(saturatingProduct(average, m_underruns + 1), 2);
    return optimal == 0 ? kDefaultOutputBlock : optimal;
  }
  return m_profile.jitterForceTrimAtMs >= 1 ? samplesOfMs(m_profile.jitterForceTrimAtMs) : kDefaultOutputBlock;
}

void JitterLevels::onUnderrun() {
  ++m_underruns;
  m_ager = nonNegative(m_profile.jitterUnderrunReductionAger);
}

void JitterLevels::onPlayed(size_t produced) {
  m_playedMs += produced / m_samplesPerMs;
  if (m_playedMs < nonNegative(m_profile.jitterUnderrunReductionThresholdMs) || m_underruns == 0) {
    return;
  }
  // Testing for 0 first keeps the unsigned counter from wrapping; a setting of 0 forgives one
  // underrun at each such poll.
  if (m_ager == 0 || --m_ager == 0) {
    --m_underruns;
    m_ager = nonNegative(m_profile.jitterUnderrunReductionAger);
  }
}

void JitterLevels::resetPlayback() {
  m_underruns = 0;
  m_pollCount = 0;
  m_requestedSum = 0;
  m_playedMs = 0;
}
