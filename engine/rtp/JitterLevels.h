// The levels of a jitter buffer and what moves them: the arrival jitter, the
// underruns and their forgiveness after smooth playback, and the block size
// the output polls with.
//
// Every millisecond setting of the profile becomes samples at the pipeline's
// rate and channel count (the decoders deliver that format, all channels
// counted), so that a setting of 100 ms holds 100 ms of audio whatever the
// pipeline.
//
// Not locked: its inbound processor calls it under its own mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/config/RtpProfile.h"

class JitterLevels {
 public:
  // The playback block assumed when no poll has said otherwise.
  static constexpr size_t kDefaultOutputBlock = 4800;
  // The poll count starts again at 1 when it reaches this.
  static constexpr uint64_t kPollCountWrap = 1000;
  // Most of the jitter term, in milliseconds.
  static constexpr double kMaxJitterAllowanceMs = 10.0;

  // Samples of a millisecond of the pipeline format: rate x channels / 1000,
  // and at least 1 for a format that would give none.
  static size_t samplesPerMsOf(int rate, int channels);

  // The profile is the processor's and outlives the levels; samplesPerMs is
  // the pipeline's (samplesPerMsOf).
  JitterLevels(const ConfigurationObjects::RtpProfile& profile, size_t samplesPerMs);

  // A profile setting in samples; 0 for a negative one.
  size_t samplesOfMs(int64_t ms) const;
  size_t samplesPerMs() const { return m_samplesPerMs; }

  // The arrival of a packet at nowMs: the jitter follows a sixteenth of the
  // change in the gap since the last arrival. Returns that gap (0 for the
  // first arrival).
  uint64_t observeArrival(uint64_t nowMs);
  // Marks nowMs as the last arrival without changing the estimate.
  void setLastArrival(uint64_t nowMs) { m_lastArrivalMs = nowMs; }
  // Forgets the jitter and the last arrival.
  void resetJitter();
  double jitterMs() const { return m_jitterMs; }
  uint64_t lastArrivalMs() const { return m_lastArrivalMs; }

  // min = samples of (jitterMinMs + 3 x jitter, the jitter term at most 10),
  // times the underruns from the second on; max = min x jitterMaxFactor.
  void recalculate();
  size_t min() const { return m_min; }
  size_t max() const { return m_max; }

  // Counts a poll of `requested` samples.
  void countPoll(size_t requested);
  // (average poll + average poll x underruns) x 2 once polls have asked for
  // something; before that jitterForceTrimAtMs, or 4800.
  size_t optimalOutputBlockSize() const;

  // The buffer ran dry: one more underrun, and the forgiveness starts over.
  void onUnderrun();
  // A late packet counts as an underrun too.
  void onLatePacket() { ++m_underruns; }
  // The last underrun turned out to be lost packets' time, not a late one.
  void withdrawUnderrun() {
    if (m_underruns > 0) --m_underruns;
  }
  // A poll that played `produced` samples: once the played time reaches
  // jitterUnderrunReductionThresholdMs, one underrun is forgiven every
  // jitterUnderrunReductionAger such polls.
  void onPlayed(size_t produced);
  void resetPlayedTime() { m_playedMs = 0; }
  // Poll statistics and underruns to their start.
  void resetPlayback();

  uint64_t underruns() const { return m_underruns; }
  uint64_t playedMs() const { return m_playedMs; }
  uint64_t pollCount() const { return m_pollCount; }

 private:
  const ConfigurationObjects::RtpProfile& m_profile;
  const size_t m_samplesPerMs;
  double m_jitterMs = 0.0;
  uint64_t m_lastArrivalMs = 0;
  size_t m_min = 0;
  size_t m_max = 0;
  uint64_t m_underruns = 0;
  uint64_t m_ager = 0;
  uint64_t m_playedMs = 0;
  uint64_t m_pollCount = 0;
  uint64_t m_requestedSum = 0;
};
