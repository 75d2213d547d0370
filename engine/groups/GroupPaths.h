// The paths of a group's transport: which one the group is configured for
// (its direct datagram connections, or the streams of its relay links), which
// one is active, whether each is connected, and the deadline at which a lost
// relay fails over to multicast. GroupConnections moves them as its
// connections and streams report; whether the group may send and announce is
// read here.
//
// Threads: "engineMainQ" only.
#pragma once

#include <cstdint>

class IGroupPathsOwner;

class GroupPaths {
 public:
  // Paths (1 direct, 2 relay) and their states.
  static constexpr int kPathDirect = 1;
  static constexpr int kPathRelay = 2;
  static constexpr int kNotConnected = 0;
  static constexpr int kConnected = 2;

  explicit GroupPaths(IGroupPathsOwner& owner) : m_owner(owner) {}
  GroupPaths(const GroupPaths&) = delete;
  GroupPaths& operator=(const GroupPaths&) = delete;

  // Neither path connected and no failover pending: a session starts or
  // the group leaves.
  void reset();
  void setConfiguredPath(int path) { m_configuredPath = path; }
  void setActivePath(int path) { m_activePath = path; }
  void setDirectState(int state) { m_directState = state; }
  void setRelayState(int state) { m_relayState = state; }

  // The deadline the document's "multicastFailoverSecs" after now (0 s or
  // less: now); the failover comes at the first housekeeping after it.
  void scheduleFailover();
  void cancelFailover() { m_failoverDeadlineMs = 0; }
  uint64_t failoverDelayMs() const;
  // True once, at or after the deadline; the deadline is then gone.
  bool takeDueFailover(uint64_t now);

  // The active path is connected: the group may transmit and announce.
  bool isConnected() const {
    return m_activePath == kPathDirect ? m_directState == kConnected : m_relayState == kConnected;
  }
  int getConfiguredPath() const { return m_configuredPath; }
  int getActivePath() const { return m_activePath; }
  int getDirectState() const { return m_directState; }
  int getRelayState() const { return m_relayState; }
  // 0: none pending.
  uint64_t getFailoverDeadline() const { return m_failoverDeadlineMs; }

 private:
  IGroupPathsOwner& m_owner;
  int m_directState = kNotConnected;
  int m_relayState = kNotConnected;
  int m_configuredPath = kPathDirect;
  int m_activePath = kPathDirect;
  uint64_t m_failoverDeadlineMs = 0;  // 0: none
};
