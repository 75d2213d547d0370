// A bridged group's side of bridging: the groups its traffic goes to
// (direct peers first), and the two ways its audio reaches them.
// - Forwarding (every mode but 1 and 2): each received talker packet is
//   decoded once by the source and re-encoded by each target with a cached
//   output per talker, keeping the talker's SSRC, in the target's codec and
//   under its password.
// - Mixing (mode 2): every 10 ms the source mixes one block of its talkers,
//   plays it on its own output and adds it into each target's bridging
//   buffer (GroupBridgingMix); after the pass each target encodes what it
//   was given as a transmission of its own, keeps it alive with silence
//   through its hang time and ends it with trailers.
// Targets are the engine's groups, cleared before any of them goes. Once the
// encoders and buffers have grown nothing here allocates per packet or block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/codecs/IEncoder.h"
#include "engine/groups/IGroupBridgingOwner.h"
#include "engine/rtp/RtpUtils.h"
#include "shared/memory/SmartBuffer.h"
#include "shared/runtime/HighResTimer.h"

class GroupBridgingMix;
class RtpPacket;

class GroupBridging {
 public:
  // Threads: "engineMainQ" only: the receive task and the engine's tick
  // passes (every pre-tick, then every tick, then every post-tick).
  static constexpr const char* kLogTag = "Group";
  static constexpr uint64_t kTickNs = 10000000;
  // Room for one encoded frame of bridged audio; a larger frame is dropped.
  static constexpr size_t kPacketBytes = 2048;

  explicit GroupBridging(IGroupBridgingOwner& owner);
  ~GroupBridging();
  GroupBridging(const GroupBridging&) = delete;
  GroupBridging& operator=(const GroupBridging&) = delete;

  // The engine sets the targets and clears them before any of them goes. A
  // target of an audio group starts the tick.
  void addTarget(IGroupBridgingOwner* target);
  // A running mixed transmission ends here with its trailers, and the
  // encoder and the local playout go with the wiring.
  void clearTargets();
  // At leave: a transmission still running ends while the connection is
  // there to carry its trailers.
  void deleteEncoder();
  const std::vector<IGroupBridgingOwner*>& targets() const { return m_targets; }

  // The source's side: a decoded talker packet to every target (alias: the
  // group's anonymous alias, or null), a raw datagram to every target.
  void forwardToTargets(RtpPacket* packet, const _HalvexAlias_t* alias);
  void forwardRaw(const uint8_t* data, size_t size);
  // The target's side: the decoded packet re-encoded in this group's codec,
  // keeping the talker's SSRC (alias: the source's anonymous alias, or
  // null); one mixed block of a source for this tick.
  void forwardRtpPacket(RtpPacket* packet, const _HalvexAlias_t* alias);
  void takeBridgedBlock(const int16_t* mix, size_t count);

  void onPreTick();
  void onTick();
  void onPostTick();

  bool isTickRegistered() const { return m_tickRegistered; }
  bool isMixedTxRunning() const { return m_txRunning; }
  bool hasEncoder() const { return m_encoder != nullptr; }

 private:
  // The core timer's receiver; it holds the group while registered.
  class Tick : public IHighResTimerNotification {
   public:
    explicit Tick(GroupBridging& bridging) : m_bridging(bridging) {}
    void onHighResTimerPreTick(uint64_t, uint64_t) override { m_bridging.onPreTick(); }
    void onHighResTimerTick(uint64_t, uint64_t) override { m_bridging.onTick(); }
    void onHighResTimerPostTick(uint64_t, uint64_t) override { m_bridging.onPostTick(); }
    void onAddHighResTimerReference() override { m_bridging.m_owner.retainForTimer(); }
    void onReleaseHighResTimerReference() override { m_bridging.m_owner.releaseForTimer(); }
    bool ticksOnTimerThread() const override { return true; }

   private:
    GroupBridging& m_bridging;
  };

  // Forwarding steps.
  void adoptTalkerHeader(BridgedTalkerOutput_t& output, const uint8_t* bytes, size_t size,
                         const RtpUtils::RtpHeaderFields_t& fields, const _HalvexAlias_t* alias);
  bool nextFrameCarriesHeader(BridgedTalkerOutput_t& output);
  void sendForwardedFrame(BridgedTalkerOutput_t& output, uint32_t ssrc, size_t frame, size_t samples);
  // Mixing steps, as a target.
  void keepAliveThroughHang();
  bool createEncoder();
  void encodeAndSend(const int16_t* samples, size_t count);
  void endMixedTx();

  IGroupBridgingOwner& m_owner;
  std::vector<IGroupBridgingOwner*> m_targets;  // borrowed, the engine's groups
  Tick m_tick{*this};
  bool m_tickRegistered = false;
  SmartBuffer<int16_t> m_samples;              // what sources mixed into this group this tick
  std::unique_ptr<GroupBridgingMix> m_source;  // this group's talkers, as a source
  bool m_mixedThisTick = false;
  bool m_hasBridgedAudio = false;
  std::unique_ptr<IEncoder> m_encoder;
  bool m_encoderRefused = false;  // its error line is out until the next wiring
  bool m_txRunning = false;
  bool m_hangRunning = false;
  uint64_t m_hangStartMs = 0;
  uint8_t m_frame[kPacketBytes] = {};
};
