// One talker (one SSRC) of an audio group: it follows the talker header,
// decodes every payload at once into its pooled packet, detects talk spurts,
// estimates the arrival jitter, drops late and duplicate packets and queues
// the rest in its jitter buffer, which the group's audio output polls as an
// IAudioSource.
//
// Threads: "engineMainQ" (the group's receive task, bridging's mix, the
// group's talker bookkeeping), except the playback (pollSourceAudio,
// getSourceAudioTraits), which the output's mix also calls on a speaker's
// device thread. Two locks, taken in this order: the intake lock keeps the
// talker's state (header, decoders, counters, receive event), which only the
// engine queue touches; the playback lock keeps the jitter buffer and the
// profile it reads. A datagram is read and decoded under the intake lock
// alone, and everything it does to the buffer happens afterwards in one
// stretch under the playback lock, so a speaker's read never waits for a
// decode and still sees each datagram's steps all or none. Of the settings
// the group makes, the two the playback reads (silencing, the specializer's
// mute) are atomic, the rest (receive tag, attachment ...) are plain fields
// of the engine queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "engine/audio/IAudioSource.h"
#include "engine/audio/Vad.h"
#include "engine/rtp/IInboundRtpProcessorOwner.h"
#include "engine/rtp/InboundRtpProcessorDecoders.h"
#include "engine/rtp/JitterBuffer.h"
#include "engine/rtp/RtpUtils.h"
#include "shared/config/RtpProfile.h"
#include "shared/memory/Attachments.h"
#include "shared/memory/ReferenceHandle.h"
#include "shared/runtime/Clock.h"
#include "shared/runtime/ThreadAnnotations.h"
#include "shared/timeline/TimelineEvent.h"

class RtpPacket;

class InboundRtpProcessor : public IAudioSource, public Attacher {
 public:
  static constexpr const char* kLogTag = "InboundRtpProcessor";
  static constexpr const char* kCsvLogVariable = "HALVEX_RTP_CSV_LOG_BASE_NAME";
  // Talkers a group keeps at once; the group refuses new SSRCs beyond this
  // with a warning, so that a flood of them cannot pin the packet pool. Far
  // more than a push-to-talk group has on the air together.
  static constexpr size_t kMaxProcessorsPerGroup = 64;
  // Marked packets in a row that start talk spurts; from the fifth on,
  // markers no longer do.
  static constexpr uint64_t kMarkerSpurtLimit = 5;
  // How long past its inactivity limit a released buffer that still holds
  // audio is kept, in multiples of the limit.
  static constexpr uint64_t kAgedAwayFactor = 5;

  enum Status_t : uint32_t {
    psDecoded = 0,
    psSubchannelTagMismatch = 4,
    psHeaderOnly = 5,
    psNoDecoder = 6,
    psDecodedNothing = 7,
    psNoPacket = 8,
    psLoadFailed = 9,  // also a datagram that is not acceptable RTP
    psDecoderStartFailed = 10,
    psLatePacket = 11,
    psDuplicateOrNoPlace = 12,
    psIgnoredSource = 16,  // final
  };

  // What process reports beside its status. All but `ended` are cleared on
  // entry; `ended` enters with the talker's state and leaves with it.
  struct ProcessFlags_t {
    bool audioAccepted = false;
    bool headerFlagsChanged = false;
    bool priorityChanged = false;
    bool aliasChanged = false;
    bool nodeIdChanged = false;
    bool ended = false;
    bool restarted = false;
    bool txIdChanged = false;
    bool voiceChanged = false;
  };

  // Playback and intake figures, for statistics and tests.
  struct Figures_t {
    bool released = false;
    double jitterMs = 0.0;
    size_t samplesInQueue = 0;
    size_t queuedPackets = 0;
    size_t min = 0;
    size_t max = 0;
    size_t trimmed = 0;
    uint64_t underruns = 0;
    size_t optimal = 0;
    uint64_t packetsReceived = 0;
    uint64_t packetsLost = 0;
    uint64_t packetsDiscarded = 0;
  };

  using TalkerHeader_t = RtpUtils::_ExtendedParsedHalvexRtpHeaderExtension_t;

  // The owner outlives the processor. A voice detector is optional (groups
  // pass none).
  InboundRtpProcessor(IInboundRtpProcessorOwner& owner, uint32_t ssrc, const IClock& clock = SystemClock::instance(),
                      ReferenceHandle<AudioUtils::Vad> voiceDetector = {});
  ~InboundRtpProcessor() override;
  InboundRtpProcessor(const InboundRtpProcessor&) = delete;
  InboundRtpProcessor& operator=(const InboundRtpProcessor&) = delete;

  // One received RTP datagram of this talker.
  uint32_t process(const uint8_t* datagram, size_t length, ProcessFlags_t* flags)
      HALVEX_EXCLUDES(m_intakeLock, m_lock);

  // IAudioSource, for the group's output.
  void getSourceAudioTraits(bool& muted, int& leftVolumePercent, int& rightVolumePercent, int& gainPercent) override;
  size_t pollSourceAudio(int16_t* buffer, size_t count, bool mix) override HALVEX_EXCLUDES(m_lock);

  // The group's copy of its profile (mode 2 for groups).
  void setRtpProfile(const ConfigurationObjects::RtpProfile& profile) HALVEX_EXCLUDES(m_intakeLock, m_lock);
  // The alias becomes the text's first 16 bytes padded with spaces; the next
  // process reports it changed.
  void setCachedAlias(const char* text) HALVEX_EXCLUDES(m_intakeLock, m_lock);

  // Whether the group may take the processor out of service at nowMs; a
  // buffer still waiting to play in release-on-end mode is released instead.
  bool canBeRemoved(uint64_t nowMs) HALVEX_EXCLUDES(m_intakeLock, m_lock);
  // Whether the talker has been quiet for factor times its inactivity limit.
  bool isLastTsAgedAway(uint64_t nowMs, int factor) HALVEX_EXCLUDES(m_intakeLock, m_lock);

  void onTransitionedToZombieState() HALVEX_EXCLUDES(m_intakeLock, m_lock);
  void onTransitionedFromZombieState() HALVEX_EXCLUDES(m_intakeLock, m_lock);
  // Commits and lets go of the current receive event, if any.
  void releaseRxEvent() HALVEX_EXCLUDES(m_intakeLock, m_lock);
  void logStats() HALVEX_EXCLUDES(m_intakeLock, m_lock);
  // The statistics line with this label, when the policy asks for them.
  void showInfo(const char* label) HALVEX_EXCLUDES(m_intakeLock, m_lock);

  // ---- the group's settings (engineMainQ)
  void setRxTag(uint16_t tag) { m_rxTag = tag; }
  void setForcedPriority(int priority) { m_forcedPriority = priority; }
  void setSilenced(bool silenced) { m_silenced = silenced; }
  void setSpecializerMuted(bool muted) { m_specializerMuted = muted; }
  void setAttachedToOutput(bool attached) { m_attachedToOutput = attached; }
  // Off: decoded packets are not queued (no output and no bridging).
  void setBufferingEnabled(bool enabled) { m_bufferingEnabled = enabled; }
  // 1: a talker without alias is named "SSRC%012X"; 0: the anonymous alias.
  void setAnonymousAliasMode(int mode) { m_anonymousAliasMode = mode; }
  void setAnonymousAlias(const _HalvexAlias_t& alias) { m_anonymousAlias = alias; }

  uint32_t getSsrc() const { return m_ssrc; }
  uint16_t getRxTag() const { return m_rxTag; }
  bool isSilenced() const { return m_silenced.load(); }
  bool isSpecializerMuted() const { return m_specializerMuted.load(); }
  bool isAttachedToOutput() const { return m_attachedToOutput; }
  bool isEnded() HALVEX_EXCLUDES(m_intakeLock, m_lock);
  TalkerHeader_t talkerHeader() HALVEX_EXCLUDES(m_intakeLock, m_lock);
  Figures_t figures() HALVEX_EXCLUDES(m_intakeLock, m_lock);
  const char* logName() const { return m_logName; }

 private:
  // What one datagram does to the jitter buffer, gathered while it is read
  // and decoded and applied in order under the playback lock.
  struct BufferSteps_t {
    enum Header_t : uint8_t { hsNone, hsEnded, hsRestarted };
    Header_t header = hsNone;
    bool reachedDecoder = false;  // the statistics line and the decoder's reset come next
    bool resetForDecoder = false;
  };
  // A decoded datagram on its way to the buffer.
  struct Decoded_t {
    uint32_t status = 0;
    RtpPacket* packet = nullptr;  // owned while set
    size_t count = 0;
  };

  // Steps of process, in order.
  uint32_t followTalker(const uint8_t* datagram, size_t length, uint64_t nowMs, RtpUtils::RtpHeaderFields_t* fields,
                        ProcessFlags_t* flags, BufferSteps_t* steps) HALVEX_REQUIRES(m_intakeLock);
  Decoded_t decode(const uint8_t* datagram, size_t length, const RtpUtils::RtpHeaderFields_t& fields, uint64_t nowMs,
                   ProcessFlags_t* flags, BufferSteps_t* steps) HALVEX_REQUIRES(m_intakeLock);
  uint32_t queueDecoded(Decoded_t decoded, const RtpUtils::RtpHeaderFields_t& fields, uint64_t nowMs,
                        ProcessFlags_t* flags) HALVEX_REQUIRES(m_intakeLock, m_lock);
  bool readTalkerHeader(const uint8_t* datagram, size_t length, uint64_t nowMs, TalkerHeader_t* read,
                        ProcessFlags_t* flags, BufferSteps_t* steps) HALVEX_REQUIRES(m_intakeLock);
  void applyHeaderFlags(uint16_t headerFlags, uint64_t nowMs, ProcessFlags_t* flags, BufferSteps_t* steps)
      HALVEX_REQUIRES(m_intakeLock);
  void applyBufferSteps(const BufferSteps_t& steps) HALVEX_REQUIRES(m_intakeLock, m_lock);
  void applyAliasRules(ProcessFlags_t* flags) HALVEX_REQUIRES(m_intakeLock);
  uint32_t prepareDecoder(uint16_t payloadType, uint64_t nowMs, BufferSteps_t* steps) HALVEX_REQUIRES(m_intakeLock);
  void detectVoice(const RtpPacket& packet, size_t count, ProcessFlags_t* flags) HALVEX_REQUIRES(m_intakeLock);
  void detectTalkSpurt(const RtpUtils::RtpHeaderFields_t& fields) HALVEX_REQUIRES(m_intakeLock, m_lock);
  void observeArrival(const RtpUtils::RtpHeaderFields_t& fields, uint64_t nowMs) HALVEX_REQUIRES(m_intakeLock, m_lock);
  uint32_t queuePacket(RtpPacket* packet, const RtpUtils::RtpHeaderFields_t& fields, uint64_t nowMs)
      HALVEX_REQUIRES(m_intakeLock, m_lock);
  void recordInTimeline(const int16_t* samples, size_t count, const ProcessFlags_t& flags)
      HALVEX_REQUIRES(m_intakeLock);
  void trimQueueIfNecessary(uint64_t nowMs) HALVEX_REQUIRES(m_intakeLock, m_lock);

  // The buffer and the intake's own ranges and counters to their start.
  void resetQueueNoLock() HALVEX_REQUIRES(m_intakeLock, m_lock);
  void releaseBuffer(const char* why) HALVEX_REQUIRES(m_lock);
  void commitRxEvent() HALVEX_REQUIRES(m_intakeLock);
  void fireTimelineNotification(int kind) HALVEX_REQUIRES(m_intakeLock);
  // The idle limit and the tick it runs from.
  uint64_t inactivityLimitMs() const HALVEX_REQUIRES(m_intakeLock, m_lock);
  uint64_t referenceTickMs() const HALVEX_REQUIRES(m_intakeLock);
  void openCsvLog() HALVEX_REQUIRES(m_intakeLock);

  IInboundRtpProcessorOwner& m_owner;
  const uint32_t m_ssrc;
  const IClock& m_clock;
  char m_logName[48] = {};
  std::atomic<uint32_t> m_status{psDecoded};

  // Before m_lock when both are taken.
  mutable Mutex m_intakeLock;
  mutable Mutex m_lock;  // the playback's
  // The processor's own values until the group gives its copy.
  ConfigurationObjects::RtpProfile m_profile HALVEX_GUARDED_BY(m_lock);
  JitterBuffer m_buffer HALVEX_GUARDED_BY(m_lock);
  InboundRtpProcessorDecoders m_decoders HALVEX_GUARDED_BY(m_intakeLock);
  TalkerHeader_t m_header HALVEX_GUARDED_BY(m_intakeLock);
  bool m_aliasChangePending HALVEX_GUARDED_BY(m_intakeLock) = false;
  bool m_headerSeen HALVEX_GUARDED_BY(m_intakeLock) = false;
  bool m_ended HALVEX_GUARDED_BY(m_intakeLock) = false;
  uint64_t m_startOfTxMs HALVEX_GUARDED_BY(m_intakeLock) = 0;
  uint64_t m_lastPacketMs HALVEX_GUARDED_BY(m_intakeLock) = 0;
  uint16_t m_lastReceivedSequence HALVEX_GUARDED_BY(m_intakeLock) = 0;
  uint32_t m_lastReceivedTimestamp HALVEX_GUARDED_BY(m_intakeLock) = 0;
  uint64_t m_consecutiveMarkers HALVEX_GUARDED_BY(m_intakeLock) = 0;
  int64_t m_lateSequenceRange HALVEX_GUARDED_BY(m_intakeLock) = 0;
  int64_t m_lateTimestampRange HALVEX_GUARDED_BY(m_intakeLock) = 0;  // latePacketTimestampRangeMs x 8
  uint64_t m_packetsReceived HALVEX_GUARDED_BY(m_intakeLock) = 0;
  uint64_t m_packetsDiscarded HALVEX_GUARDED_BY(m_intakeLock) = 0;
  ReferenceHandle<TimelineEvent> m_rxEvent HALVEX_GUARDED_BY(m_intakeLock);
  ReferenceHandle<AudioUtils::Vad> m_voiceDetector HALVEX_GUARDED_BY(m_intakeLock);
  FILE* m_csvLog HALVEX_GUARDED_BY(m_intakeLock) = nullptr;

  // The group's settings.
  uint16_t m_rxTag = 0;
  int m_forcedPriority = 0;
  std::atomic<bool> m_silenced{false};  // read by the playback
  std::atomic<bool> m_specializerMuted{false};
  bool m_attachedToOutput = false;
  bool m_bufferingEnabled = true;
  int m_anonymousAliasMode = 0;
  _HalvexAlias_t m_anonymousAlias{};
};
