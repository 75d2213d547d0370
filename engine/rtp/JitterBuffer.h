// The playback side of a talker's jitter buffer: its packet queue, levels and
// trimming, and the playout that the output's polls drive: buffering until
// enough is queued, playing straight out of each packet's samples, running
// dry, and counting the packets that never came. While it plays on, a packet
// that never came is played as its own time of silence, so the next one keeps
// its moment and a loss costs its audio, not the buffer's level. When more were
// lost in a row than it held, it runs dry; the packet after them, come before
// its moment, plays on at that moment instead of rebuffering.
//
// Playing copies (or mixes) samples out of the packets; nothing is converted
// or allocated per poll.
//
// Not locked: its inbound processor calls it under its own mutex, on
// "engineMainQ".
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/rtp/JitterLevels.h"
#include "engine/rtp/JitterQueue.h"
#include "engine/rtp/JitterTrimmer.h"
#include "shared/config/RtpProfile.h"

class RtpPacket;

class JitterBuffer {
 public:
  static constexpr const char* kLogTag = "InboundRtpProcessor";

  // How a poll hands over the talker's samples.
  struct PlayStyle_t {
    bool silenced = false;          // consumed, not written, and the poll answers 0
    bool specializerMuted = false;  // written as silence
    int volumePercent = 100;        // the talker's receive volume
  };

  struct PollResult_t {
    size_t produced = 0;
    // An end of transmission has played out: report it (once) after the lock.
    bool drained = false;
  };

  // The profile and the log name are the processor's and outlive the buffer;
  // samplesPerMs is the pipeline's (JitterLevels::samplesPerMsOf).
  JitterBuffer(const ConfigurationObjects::RtpProfile& profile, const char* logName, size_t samplesPerMs);
  ~JitterBuffer();
  JitterBuffer(const JitterBuffer&) = delete;
  JitterBuffer& operator=(const JitterBuffer&) = delete;

  // Whether the statistics lines are written (the policy's
  // logRtpJitterBufferStats).
  void setLogStatistics(bool enabled) { m_logStatistics = enabled; }

  // The queue takes the packet when it answers irQueued. Full once it holds
  // jitterMaxMs of audio: what one talker can pin is bounded in time, not
  // only by the queue's capacity.
  JitterQueue::InsertResult_t insert(const JitterQueue::Entry_t& entry) {
    if (m_queue.samples() >= m_levels.samplesOfMs(m_profile.jitterMaxMs)) {
      return JitterQueue::irFull;
    }
    return m_queue.insert(entry);
  }
  // After each queued packet. False when the queue's count was found out of
  // step with its packets: the caller resets the whole buffer.
  bool trimIfNecessary(uint64_t nowMs);

  // Plays what is queued from the next poll on.
  void release() { m_released = true; }
  // Buffering again, with the levels recomputed.
  void returnToBuffering();
  // Releases every packet and starts buffering afresh: nothing extracted,
  // the jitter forgotten, the clip hang over.
  void reset();
  // After a zombie returns: buffering, nothing extracted, and the poll
  // statistics and underruns back to their start.
  void restart();

  // pollSourceAudio: up to count samples into out (added with saturation
  // when mix is set).
  PollResult_t poll(int16_t* out, size_t count, bool mix, const PlayStyle_t& style);

  // Set at an end of transmission, cleared by a restart or by the report.
  void setNotifyWhenDrained(bool notify) { m_notifyWhenDrained = notify; }
  bool notifyWhenDrained() const { return m_notifyWhenDrained; }

  bool isReleased() const { return m_released; }
  bool hasCurrentPacket() const { return m_current != nullptr; }
  size_t samplesInQueue() const { return m_queue.samples(); }
  size_t queuedPackets() const { return m_queue.size(); }
  const JitterQueue& queue() const { return m_queue; }
  JitterLevels& levels() { return m_levels; }
  const JitterLevels& levels() const { return m_levels; }
  size_t trimmed() const { return m_trimmer.trimmed(); }
  uint64_t packetsLost() const { return m_packetsLost; }

  // The last packet taken for playback since the last reset, if any.
  bool hasExtracted() const { return m_hasExtracted; }
  uint16_t lastExtractedSequence() const { return m_lastExtractedSequence; }
  uint32_t lastExtractedTimestamp() const { return m_lastExtractedTimestamp; }
  void forgetLastExtracted();

  // The "#JBSI#" line with this label, when statistics are logged.
  void logStatistics(const char* label) const;

 private:
  enum Step_t { stContinue, stStop };
  // Steps of a poll.
  Step_t releaseIfFilled();
  // After running dry: plays on when the first queued packet follows lost
  // ones and came before its moment, so the wait was their time.
  bool resumeAfterLoss();
  void takeNextPacket();
  // The silence due before the current packet, then its samples, up to
  // wanted; what it played.
  size_t playFromCurrent(size_t wanted, int16_t* out, bool mix, const PlayStyle_t& style);
  // k samples of the current packet into out.
  void play(size_t k, int16_t* out, bool mix, const PlayStyle_t& style);
  // The samples of that many packets of the current one's length, 0 beyond
  // the maximum level.
  size_t lostTime(size_t lostPackets) const;
  // Buffering, a reset or a trim: the next gap in the sequence is no time to keep.
  void stopPlayingOn();
  void releaseCurrent();

  const ConfigurationObjects::RtpProfile& m_profile;
  const char* const m_logName;
  JitterQueue m_queue;
  JitterLevels m_levels;
  JitterTrimmer m_trimmer;
  RtpPacket* m_current = nullptr;  // owned; its remaining samples play first
  bool m_released = false;
  bool m_hasExtracted = false;
  uint16_t m_lastExtractedSequence = 0;
  uint32_t m_lastExtractedTimestamp = 0;
  uint64_t m_packetsLost = 0;
  // Played on since the last extraction without running dry or a trim.
  bool m_playingOn = false;
  size_t m_lostSamplesDue = 0;  // silence to play before the current packet
  bool m_dryWhilePlaying = false;  // ran dry while playing on, buffering since
  size_t m_waitedSamples = 0;      // the silence of polls since it ran dry
  bool m_notifyWhenDrained = false;
  bool m_logStatistics = false;
};
