// The smoothing queue's pacing on a hand-set clock: bursts are spread one
// packet per tick, and a frame that missed its tick (it came just after it,
// or the tick came late) leaves with the next tick, so that no packet stays
// standing in the queue for the rest of the stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/groups/TxPacketRing.h"
#include "engine/rtp/RtpPacket.h"

namespace {

constexpr uint64_t kIntervalMs = 60;

struct Event_t {
  uint64_t atMs;
  bool tick;  // else a frame arrives
};

// Runs the events in order; what each tick sent and the depth it left.
struct Outcome_t {
  std::vector<size_t> sentPerTick;
  std::vector<size_t> depthAfterTick;
  std::vector<size_t> order;  // the packets' indices as they left
};

Outcome_t run(const std::vector<Event_t>& events) {
  std::vector<RtpPacket> packets(events.size());
  TxPacketRing ring;
  Outcome_t outcome;
  size_t next = 0;
  for (const Event_t& event : events) {
    if (!event.tick) {
      ring.push_back(&packets[next++], event.atMs, kIntervalMs);
      continue;
    }
    const size_t due = ring.dueAtTick(event.atMs, kIntervalMs);
    for (size_t i = 0; i < due; ++i) {
      outcome.order.push_back(static_cast<size_t>(static_cast<RtpPacket*>(ring.front()) - packets.data()));
      ring.pop_front();
    }
    outcome.sentPerTick.push_back(due);
    outcome.depthAfterTick.push_back(ring.size());
  }
  return outcome;
}

// Frames every interval from 0 (the given ones moved), ticks every interval
// from 10 ms (the given ones moved or dropped), merged in time order; a
// frame and a tick at the same time: the frame first.
std::vector<Event_t> stream(size_t frames, const std::vector<std::pair<size_t, uint64_t>>& movedFrames = {},
                            size_t droppedTick = SIZE_MAX) {
  std::vector<Event_t> events;
  for (size_t i = 0; i < frames; ++i) {
    uint64_t at = i * kIntervalMs;
    for (const auto& moved : movedFrames) {
      if (moved.first == i) at = moved.second;
    }
    events.push_back({at, false});
    if (i != droppedTick) events.push_back({i * kIntervalMs + 10, true});
  }
  std::stable_sort(events.begin(), events.end(), [](const Event_t& a, const Event_t& b) {
    return a.atMs != b.atMs ? a.atMs < b.atMs : !a.tick && b.tick;
  });
  return events;
}

TEST(TxPacketRing, ATickSendsWhatMissedItsTickAndOneMoreButSpreadsBursts) {
  struct Case_t {
    const char* name;
    std::vector<Event_t> events;
    std::vector<size_t> sentPerTick;
  };
  std::vector<Event_t> burst;
  for (int i = 0; i < 5; ++i) burst.push_back({0, false});
  for (uint64_t at = 10; at <= 310; at += kIntervalMs) burst.push_back({at, true});
  std::vector<Event_t> pairs;
  for (uint64_t at = 0; at <= 240; at += 2 * kIntervalMs) {
    pairs.push_back({at, false});
    pairs.push_back({at, false});
    pairs.push_back({at + 10, true});
    pairs.push_back({at + 70, true});
  }
  const Case_t cases[] = {
      {"steady", stream(6), {1, 1, 1, 1, 1, 1}},
      // Frame 3 comes 5 ms after its tick: the next tick sends it, the one
      // after that sends frame 4, which then had waited a whole interval,
      // with frame 5.
      {"a frame just after its tick", stream(8, {{3, 195}}), {1, 1, 1, 0, 1, 2, 1, 1}},
      // Two frames just after their ticks in a row.
      {"two late frames", stream(8, {{3, 195}, {4, 255}}), {1, 1, 1, 0, 1, 1, 2, 1}},
      // The tick at 190 never comes: the one at 250 sends frame 3 with 4.
      {"a tick an interval late, with no catch-up", stream(7, {}, 3), {1, 1, 1, 2, 1, 1}},
      {"a burst of five", burst, {1, 1, 1, 1, 1, 0}},
      {"frames in pairs", pairs, {1, 1, 1, 1, 1, 1}},
  };
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome_t outcome = run(c.events);
    EXPECT_EQ(outcome.sentPerTick, c.sentPerTick);
    // No packet stands in the queue once the stream is back on its cadence.
    EXPECT_EQ(outcome.depthAfterTick.back(), 0u);
    for (size_t i = 0; i < outcome.order.size(); ++i) EXPECT_EQ(outcome.order[i], i) << "in order";
  }
}

}  // namespace
