// A group's transmitter: admission of a begin (through TxAdmission), the
// transmission's talker headers, RTP numbering and time-line event, the
// input's captured audio and encoded frames, the trailer that tells
// receivers a talk spurt ended, and the end. Every datagram leaves through
// its send path, which data out, presence and bridging share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/audio/Vad.h"
#include "engine/groups/GroupSendPath.h"
#include "engine/groups/IGroupTransmitterOwner.h"
#include "engine/groups/TxRtpStream.h"
#include "engine/groups/TxSource.h"
#include "engine/groups/TxTalkerHeaders.h"
#include "engine/groups/TxTimelineEvent.h"
#include "shared/config/AdvancedTxParams.h"
#include "shared/config/EventDetails.h"
#include "shared/memory/ReferenceHandle.h"
#include "shared/memory/SmartBuffer.h"

class AudioInput;
class IGroupNotifications;

// The state of the transmission under way (or the last one's end).
struct TxSession_t {
  ConfigurationObjects::AdvancedTxParams params;
  bool transmitting = false;
  bool captureAccepted = false;  // cleared when the maximum transmit time ends it
  bool muted = false;
  bool lastGateResult = false;
  int trailingBurst = 0;  // trailer packets still due
  uint64_t startMs = 0;
  uint64_t lastEndMs = 0;  // 0: nothing ended since the join
};

class GroupTransmitter {
 public:
  // Threads: "engineMainQ" only, in the group's tasks and the capture
  // pipeline's.
  static constexpr const char* kLogTag = "Group";

  explicit GroupTransmitter(IGroupTransmitterOwner& owner);
  ~GroupTransmitter();
  GroupTransmitter(const GroupTransmitter&) = delete;
  GroupTransmitter& operator=(const GroupTransmitter&) = delete;

  // Audio groups only. A begin is admitted (true, onGroupTxStarted 1),
  // answered for a running transmission (true, onGroupTxStarted -4) or
  // refused (false, onGroupTxFailed with its status); the report carries the
  // priority and transmission id. beginTx builds the parameters from the
  // group's alias and the policy's mute-on-transmit.
  bool beginTx(int priority, uint32_t flags);
  bool beginTxAdvanced(const char* json);
  // Unsubscribes, commits the time-line event, sends the trailer still due
  // and flushes the smoothing queue; onGroupTxEnded with status only when a
  // transmission ran. False for a group that is not an audio group.
  bool endTx(int status);
  void setMuted(bool muted) { m_session.muted = muted; }

  // The capture target's side (the group forwards its notifications).
  void onCaptureProvidedInfo(uint16_t rtpPayloadType, uint16_t rtpTsMultiplier, uint16_t framingMs, uint16_t blockCount,
                             double smoothingTxMs);
  bool onCapturePreEncode(const int16_t* samples, size_t count);
  void onEncodedCapture(const uint8_t* data, size_t size, size_t samples);

  // count copies of an RTP packet without payload whose talker header holds
  // only the end flag, all with the current numbering unless numberEach (a
  // bridged stream has no later packet to carry them on).
  void sendTrailer(int count, bool numberEach = false);
  TxTimelineEvent& timelineEvent() { return m_event; }
  // The input of an audio URI, handed over to the caller.
  ReferenceHandle<AudioInput> takeUriInput();
  // A new input gate starts closed.
  void forgetGateResult() { m_session.lastGateResult = false; }
  // A mixed bridging transmission ended: the end time, and the parameters
  // cleared unless a transmission of the group's own runs.
  void onBridgedStreamEnded();

  const TxSession_t& session() const { return m_session; }
  TxRtpStream& rtp() { return m_rtp; }
  GroupSendPath& sendPath() { return *m_send; }
  // Encryption room, reused by everything the group's own stream sends.
  SmartBuffer<unsigned char>& encryptionScratch() { return m_scratch; }

 private:
  using TxDetail = ConfigurationObjects::GroupTxDetail;

  // The steps of a begin, in order; each refusal reports itself.
  bool answerRunningTransmission(TxDetail& detail);
  bool prepareTalker(TxDetail& detail);
  // The source, or null when the begin is refused.
  AudioInput* admit(TxDetail& detail);
  bool admitPathAndHang(TxDetail& detail);
  void startTransmission();
  bool subscribe(AudioInput* source, TxDetail& detail);
  void announceStart(TxDetail& detail);

  void reportTx(void (IGroupNotifications::*event)(const char*, const char*), const TxDetail& detail);
  // Logs, reports onGroupTxFailed with the status, returns false.
  bool refuseTx(TxDetail& detail, TxDetail::TxStatus_t status, bool asError, const char* message);
  AudioInput* takeTxSource(TxDetail& detail);
  void buildHeaders();
  bool passesInputGate(const int16_t* samples, size_t count);

  IGroupTransmitterOwner& m_owner;
  std::unique_ptr<GroupSendPath> m_send;
  TxSession_t m_session;
  TxTalkerHeaders m_headers;
  TxRtpStream m_rtp;
  TxTimelineEvent m_event{m_owner};
  TxSource m_source{m_owner};
  SmartBuffer<unsigned char> m_scratch;
};
