// The RTP numbering of a group's own stream: the encoder's payload type and
// framing, the SSRC, sequence number, timestamp and marker, the reset that
// starts a new stream and the step after each frame. The voice frames, the
// trailers and the mixed bridging transmission all number through it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/config/EnginePolicy.h"
#include "shared/config/Group.h"

class RtpPacket;

struct TxRtpState_t {
  uint16_t payloadType = 0;
  uint16_t framingMs = 0;
  uint16_t tsMultiplier = 0;
  uint16_t blockCount = 0;
  uint32_t ssrc = 0;
  uint32_t timestamp = 0;
  uint16_t sequence = 0;
  uint8_t marker = 0;
  uint8_t resetRequired = 0;
};

class TxRtpStream {
 public:
  // Threads: "engineMainQ" only, as its group.
  const TxRtpState_t& state() const { return m_state; }

  // A new stream: a random SSRC, and a sequence number and timestamp beyond
  // what receivers of the old one would take for late packets; marked.
  void reset(const ConfigurationObjects::RtpProfile& profile);
  // The next transmission starts a new stream (a talker of higher priority
  // took the channel).
  void requireReset() { m_state.resetRequired = 1; }
  // What the encoder makes of the group's settings (a custom payload type
  // of -1 keeps the encoder's).
  void setEncoding(uint16_t payloadType, uint16_t tsMultiplier, uint16_t framingMs, uint16_t blockCount);
  // A transmission goes on where the plan for it says, marked.
  void continueAt(uint16_t sequence, uint32_t timestamp);
  // At a begin: a new stream when the document or a required reset asks for
  // one or the last transmission (ended at lastEndMs, 0: none) is too long
  // ago, else the numbering goes on across the quiet time (TxRtpContinuity).
  void continueOrReset(const ConfigurationObjects::Group& config, uint64_t nowMs, uint64_t lastEndMs);
  void mark() { m_state.marker = 1; }
  // Frames that reach a muted or timed-out group restart the numbering.
  void restartNumbering();
  // After a packet that covers no samples: unmarked, the next sequence.
  void stepSequence();
  // After a frame: the next sequence, and the timestamp on by the samples
  // the frame covers in the pipeline's rate and channels.
  void advance(size_t samples, const ConfigurationObjects::EnginePolicyAudio& audio);
  // The packet's fixed header with the stream's numbering and the talker
  // header as its extension (none when extensionSize is 0).
  void writeHeader(RtpPacket& packet, const uint8_t* extension, size_t extensionSize) const;

 private:
  TxRtpState_t m_state;
};
