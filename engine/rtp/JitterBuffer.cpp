/*
 * Fills each poll from one packet in hand and, behind it, the queue. A poll finishes the packet in
 * hand, then loops: releaseIfFilled decides whether playback may start, takeNextPacket moves the
 * queue's front into m_current and works out the silence due, and playFromCurrent writes both.
 * m_released says whether the queue may be drawn from. m_playingOn, m_dryWhilePlaying and
 * m_waitedSamples tell a gap left by lost packets from one left by buffering or trimming.
 */
#include "engine/rtp/JitterBuffer.h"

#include <algorithm>
#include <cstring>

#include "engine/audio/AudioUtils.h"
#include "engine/rtp/RtpPacket.h"
#include "shared/log/Logger.h"

namespace {

// Samples scaled at a time when a talker's volume applies to a mix.
constexpr size_t kVolumeChunk = 256;

}  // namespace

JitterBuffer::JitterBuffer(const ConfigurationObjects::RtpProfile& profile, const char* logName, size_t samplesPerMs)
    : m_profile(profile), m_logName(logName), m_levels(profile, samplesPerMs), m_trimmer(profile) {}

JitterBuffer::~JitterBuffer() { reset(); }

// The underruns, the loss count and a pending drained notice outlive a reset. The levels are
// recomputed last because min derives from the jitter just cleared.
void JitterBuffer::reset() {
  releaseCurrent();
  m_queue.clear();
  m_released = false;
  stopPlayingOn();
  forgetLastExtracted();
  m_levels.resetJitter();
  m_trimmer.resetClipHang();
  m_levels.recalculate();
}

// Queued packets and the one in hand stay. Underruns are cleared before recalculate, which
// multiplies min by them.
void JitterBuffer::restart() {
  m_released = false;
  stopPlayingOn();
  forgetLastExtracted();
  m_levels.resetPlayback();
  m_levels.recalculate();
}

// The last extracted sequence is kept: resumeAfterLoss measures the gap from it.
void JitterBuffer::returnToBuffering() {
  m_released = false;
  stopPlayingOn();
  m_levels.recalculate();
}

void JitterBuffer::forgetLastExtracted() {
  m_hasExtracted = false;
  m_lastExtractedSequence = 0;
  m_lastExtractedTimestamp = 0;
}

void JitterBuffer::stopPlayingOn() {
  m_playingOn = false;
  m_lostSamplesDue = 0;
  m_dryWhilePlaying = false;
  m_waitedSamples = 0;
}

void JitterBuffer::releaseCurrent() {
  if (m_current != nullptr) {
    m_current->release();
    m_current = nullptr;
  }
}

// ---- trimming ------------------------------------------------------------------

bool JitterBuffer::trimIfNecessary(uint64_t nowMs) {
  const JitterTrimmer::Outcome_t outcome = m_trimmer.trimIfNecessary(m_queue, m_levels, nowMs);
  if (outcome.overflow) {
    g_logger->w(kLogTag, "%s jitter buffer overflow detected - forcing trim & release", m_logName);
    m_released = true;
  }
  if (outcome.clipped) {
    g_logger->w(kLogTag, "%s samples in queue of %zu significantly exceeds max of %zu, should clip %zu samples",
                m_logName, outcome.clipQueued, outcome.clipMax, outcome.clipAmount);
  }
  if (outcome.capped) {
    g_logger->d(kLogTag, "%s samples to be removed of %zu exceeds jitterMaxTrimMs - adjusting to %d", m_logName,
                outcome.cappedFrom, m_profile.jitterMaxTrimMs);
  }
  if (outcome.outOfSync != 0) {
    g_logger->e(kLogTag, "%s out-of-sync [%d] detected in jitter buffer - resetting", m_logName, outcome.outOfSync);
    return false;
  }
  if (outcome.removed > 0) {
    // What trimming took out leaves a gap in the sequence that is no loss.
    stopPlayingOn();
    if (!m_released) {
      logStatistics("trimQueueIfNecessary - releasing queue after trimming samples");
      m_released = true;
    }
  }
  return true;
}

// ---- playout -------------------------------------------------------------------

JitterBuffer::PollResult_t JitterBuffer::poll(int16_t* out, size_t count, bool mix, const PlayStyle_t& style) {
  PollResult_t result;
  m_levels.countPoll(count);
  size_t wanted = count;
  bool played = false;
  if (wanted == 0) {
    g_logger->f(kLogTag, "%s maxSamples == 0", m_logName);
  } else {
    played = true;
    // The packet in hand has already left the queue, so it plays even while m_released is false.
    if (m_current != nullptr) {
      const size_t k = playFromCurrent(wanted, out, mix, style);
      result.produced = k;
      wanted -= k;
      out += k;
    }
    while (wanted > 0) {
      if (!m_released && releaseIfFilled() == stStop) {
        // After running dry while playing on, the unfilled part of each poll counts as time
        // already waited, later taken off the lost packets' silence.
        m_waitedSamples += m_dryWhilePlaying ? wanted : 0;
        played = false;
        break;
      }
      if (m_queue.empty()) {
        // Read before returnToBuffering, which clears it through stopPlayingOn; the dry state is
        // set after that call for the same reason.
        const bool playingOn = m_playingOn;
        // Counted before returnToBuffering, so the levels it recomputes include this underrun.
        m_levels.onUnderrun();
        returnToBuffering();
        logStatistics("pollSourceAudio - queue has run dry, return to buffering");
        m_levels.resetPlayedTime();
        m_dryWhilePlaying = playingOn;
        m_waitedSamples = playingOn ? wanted : 0;
        // A poll that stops short adds nothing to the played time that forgives underruns.
        played = false;
        break;
      }
      // Each pass either brings wanted to 0 or uses up and releases its packet, so no packet is in
      // hand here to be overwritten.
      takeNextPacket();
      const size_t k = playFromCurrent(wanted, out, mix, style);
      result.produced += k;
      wanted -= k;
      out += k;
    }
  }
  if (played) {
    m_levels.onPlayed(result.produced);
  }
  // Drained once nothing of the transmission is left to play, the packet in
  // hand included: reporting with samples still in it would cut them off.
  if (m_notifyWhenDrained && m_queue.empty() && m_current == nullptr) {
    m_notifyWhenDrained = false;
    result.drained = true;
  }
  // Zeroed only after onPlayed has counted the real amount, so a silenced talker's levels move as
  // if it were heard.
  if (style.silenced) {
    result.produced = 0;
  }
  return result;
}

JitterBuffer::Step_t JitterBuffer::releaseIfFilled() {
  if (resumeAfterLoss()) {
    return stContinue;
  }
  // The larger of the two levels decides: polls averaging 480 samples with no underruns give an
  // optimal of 960, but with a min of 1500 the queue still waits for 1500.
  const size_t optimal = m_levels.optimalOutputBlockSize();
  if (m_queue.samples() < optimal || m_queue.samples() < m_levels.min()) {
    logStatistics("pollSourceAudio - queue is buffering");
    m_levels.resetPlayedTime();
    return stStop;
  }
  m_released = true;
  m_dryWhilePlaying = false;
  logStatistics("pollSourceAudio - releasing queue");
  if (m_queue.empty()) {
    logStatistics("pollSourceAudio - queue is but released, return to buffering");
    returnToBuffering();
    m_levels.resetPlayedTime();
    return stStop;
  }
  return stContinue;
}

bool JitterBuffer::resumeAfterLoss() {
  if (!m_dryWhilePlaying || m_queue.empty()) {
    return false;
  }
  const JitterQueue::Entry_t& first = m_queue.at(0);
  const int32_t step = RtpSerial::sequenceDistance(m_lastExtractedSequence, first.sequence);
  // A step of 1 or less means nothing is missing: lost is 0, and the test below then returns
  // false.
  const size_t lost = step > 1 ? static_cast<size_t>(step - 1) * first.packet->getPcmRemaining() : 0;
  // Example: 10 was played last, 14 is first in the queue and packets hold 480 samples, so lost is
  // 1440. After a wait of 960 samples playback resumes, if max allows 1440, with 480 still due as
  // silence; after a wait of 1440 it buffers.
  if (lost > m_levels.max() || lost <= m_waitedSamples) {
    return false;  // a renumbering, or a packet late for its moment: buffering as after any underrun
  }
  // The dry spell was lost time, so its underrun goes, and the recomputed levels no longer carry
  // it.
  m_levels.withdrawUnderrun();
  m_levels.recalculate();
  m_released = true;
  m_playingOn = true;  // the next extraction plays the rest of the lost time
  // Only this flag is cleared. stopPlayingOn would also zero m_waitedSamples, which takeNextPacket
  // still has to subtract.
  m_dryWhilePlaying = false;
  logStatistics("pollSourceAudio - playing on after lost packets");
  return true;
}

void JitterBuffer::takeNextPacket() {
  const JitterQueue::Entry_t entry = m_queue.takeFront();
  // Set before the gap is measured, since lostTime reads the length of the packet in hand.
  m_current = entry.packet;
  if (m_hasExtracted) {
    const int32_t step = RtpSerial::sequenceDistance(m_lastExtractedSequence, entry.sequence);
    if (step > 1) {
      m_packetsLost += static_cast<uint64_t>(step - 1);
      const size_t lost = m_playingOn ? lostTime(static_cast<size_t>(step - 1)) : 0;
      m_lostSamplesDue = lost > m_waitedSamples ? lost - m_waitedSamples : 0;
    }
  }
  // The wait is credited once, to the first packet after it.
  m_waitedSamples = 0;
  m_playingOn = true;
  m_hasExtracted = true;
  m_lastExtractedSequence = entry.sequence;
  m_lastExtractedTimestamp = entry.timestamp;
}

size_t JitterBuffer::lostTime(size_t lostPackets) const {
  // Packets of a transmission are of one length, the one in hand's. More than
  // the buffer's maximum is a jump in the numbering, not a loss it could have
  // held the time of.
  const size_t samples = lostPackets * m_current->getPcmRemaining();
  return samples <= m_levels.max() ? samples : 0;
}

size_t JitterBuffer::playFromCurrent(size_t wanted, int16_t* out, bool mix, const PlayStyle_t& style) {
  // Silence may span polls: with 480 samples due, a poll of 320 gets only silence and leaves 160
  // due, the packet's own samples untouched. When mixing nothing is written, as silence adds
  // nothing, but the output position still advances.
  const size_t silence = std::min(m_lostSamplesDue, wanted);
  if (silence > 0 && !mix && !style.silenced) {
    std::memset(out, 0, silence * sizeof(int16_t));
  }
  m_lostSamplesDue -= silence;
  const size_t k = std::min(m_current->getPcmRemaining(), wanted - silence);
  play(k, out + silence, mix, style);
  return silence + k;
}

void JitterBuffer::play(size_t k, int16_t* out, bool mix, const PlayStyle_t& style) {
  const int16_t* from = m_current->getPcmReadPosition();
  if (k > 0 && !style.silenced) {
    if (style.specializerMuted) {
      if (!mix) {
        std::memset(out, 0, k * sizeof(int16_t));
      }
    } else if (!mix) {
      std::memcpy(out, from, k * sizeof(int16_t));
      if (style.volumePercent != 100) {
        AudioUtils::applyVolume(out, k, 1, style.volumePercent, style.volumePercent);
      }
    } else if (style.volumePercent == 100) {
      AudioUtils::mixAudio(from, out, k);
    } else {
      // Volume must not touch what other talkers have already mixed into out, so the samples are
      // scaled in a small copy first. 600 samples go as 256, 256 and 88.
      int16_t scaled[kVolumeChunk];
      for (size_t at = 0; at < k; at += kVolumeChunk) {
        const size_t n = std::min(kVolumeChunk, k - at);
        std::memcpy(scaled, from + at, n * sizeof(int16_t));
        AudioUtils::applyVolume(scaled, n, 1, style.volumePercent, style.volumePercent);
        AudioUtils::mixAudio(scaled, out + at, n);
      }
    }
  }
  // Samples are consumed whatever the style, so a muted or silenced talker keeps its place in
  // time.
  m_current->trimPcmBuffer(k);
  if (m_current->getPcmRemaining() == 0) {
    releaseCurrent();
  }
}

void JitterBuffer::logStatistics(const char* label) const {
  if (!m_logStatistics) {
    return;
  }
  // "over" is reported and never counted.
  g_logger->d(kLogTag,
              "%s #JBSI#: %-42s rlsd=%d, jit=%5.3f, siq=%zu, min=%zu, max=%zu, trimmed=%zu, over=%zu, under=%zu, "
              "opt=%zu",
              m_logName, label, m_released ? 1 : 0, m_levels.jitterMs(), m_queue.samples(), m_levels.min(),
              m_levels.max(), m_trimmer.trimmed(), static_cast<size_t>(0), static_cast<size_t>(m_levels.underruns()),
              m_levels.optimalOutputBlockSize());
}
