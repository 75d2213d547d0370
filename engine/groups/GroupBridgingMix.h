// The source side of mixed bridging (mode 2): once per tick one block of the
// group's talkers, each talker's jitter buffer read once, is played on the
// group's own output as it would be without the bridge and, past the group's
// input gate, handed to every target. Nothing here allocates once the mix
// and the playout have their size.
//
// Threads: "engineMainQ" only (the bridging tick and the wiring); the output
// reads the playout under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/groups/GroupBridgingPlayout.h"
#include "engine/groups/IGroupBridgingOwner.h"
#include "shared/memory/SmartBuffer.h"

class GroupBridgingMix {
 public:
  static constexpr const char* kLogTag = "Group";

  explicit GroupBridgingMix(IGroupBridgingOwner& owner) : m_owner(owner) {}
  GroupBridgingMix(const GroupBridgingMix&) = delete;
  GroupBridgingMix& operator=(const GroupBridgingMix&) = delete;

  // Pipeline samples of 10 ms: rate / 100 x channels; 0 without an engine.
  static size_t blockSamples(const IGroupEngine* engine);

  // One tick: the talkers' block to the group's output and to the targets.
  void mixTalkersInto(const std::vector<IGroupBridgingOwner*>& targets);
  // The talkers or the wiring are gone: the playout leaves the output.
  void stopLocalPlayout() { m_playout.detach(); }
  const GroupBridgingPlayout& playout() const { return m_playout; }

 private:
  void playLocally(const int16_t* mix, size_t block);
  // The group's input gate, when it has one, on the mix; false: closed.
  bool passesGate(const int16_t* mix, size_t block);

  IGroupBridgingOwner& m_owner;
  SmartBuffer<int16_t> m_mix;
  bool m_gateOpen = false;
  GroupBridgingPlayout m_playout;
};
