// Transmit smoothing: the queue that spreads a group's voice packets out and
// the high-resolution tick that sends them at the interval the encoder asks
// for, one packet per tick and catching up on what missed its tick (the
// pacing is TxPacketRing's). The queue is a fixed ring: a packet that finds
// it full sends the oldest at once, so the queue and the delay it adds stay
// bounded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/groups/IGroupSendPathOwner.h"
#include "engine/groups/TxPacketRing.h"
#include "shared/runtime/HighResTimer.h"

class GroupSendPath;

class TxSmoothing {
 public:
  // Threads: "engineMainQ" only; the engine's core timer delivers the tick
  // there.
  TxSmoothing(IGroupSendPathOwner& owner, GroupSendPath& path) : m_owner(owner), m_path(path) {}
  TxSmoothing(const TxSmoothing&) = delete;
  TxSmoothing& operator=(const TxSmoothing&) = delete;

  // 0 (at each begin, until the encoder tells): nothing is smoothed.
  void setIntervalMs(double intervalMs) { m_intervalMs = intervalMs; }
  // Whether a packet that allows smoothing goes into the queue.
  bool isOn() const;
  // Takes the packet into the queue and starts the tick.
  void queue(IPooledPacket* packet);
  // Sends what is due; the timer goes on ticking with an empty queue until it
  // is stopped.
  void onTick();
  void startTimer();
  void stopTimer();
  // Sends everything queued, oldest first, without rangers.
  void flush();
  // After a leave nothing may go out: what is still queued goes back unsent.
  void releaseQueued();
  size_t depth() const { return m_queue.size(); }
  bool isTimerRunning() const { return m_timerRunning; }

 private:
  // The core timer's receiver; it holds the group while registered.
  class Tick : public IHighResTimerNotification {
   public:
    explicit Tick(TxSmoothing& smoothing) : m_smoothing(smoothing) {}
    void onHighResTimerPreTick(uint64_t, uint64_t) override {}
    void onHighResTimerTick(uint64_t, uint64_t) override { m_smoothing.onTick(); }
    void onHighResTimerPostTick(uint64_t, uint64_t) override {}
    void onAddHighResTimerReference() override { m_smoothing.m_owner.retainForTimer(); }
    void onReleaseHighResTimerReference() override { m_smoothing.m_owner.releaseForTimer(); }
    bool ticksOnTimerThread() const override { return true; }

   private:
    TxSmoothing& m_smoothing;
  };

  IGroupSendPathOwner& m_owner;
  GroupSendPath& m_path;
  TxPacketRing m_queue;
  double m_intervalMs = 0;
  bool m_timerRunning = false;
  uint64_t m_timerNs = 0;  // the interval it was registered with
  Tick m_tick{*this};
};
