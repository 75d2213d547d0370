// What a group's connections need of their group: the document and id they
// connect under, the engine that makes connections and counts relay-link
// uses, where the connection events go, the receivers the connections and
// streams report to, a queue for their callbacks, and the moments of a
// session at which the group's other parts start, stop or announce. Group
// implements it; connection tests use a double.
//
// Called on "engineMainQ", except postTask, which the connections' and
// links' callbacks call on their own threads.
#pragma once

#include <cstdint>
#include <string>

#include "engine/groups/IGroupPathsOwner.h"
#include "shared/config/Group.h"
#include "shared/runtime/TaskFunction.h"

class IGroupEngine;
class IGroupNotifications;
class IPacketReceiver;
class IStreamNotifications;

// getConfiguration and nowMs come with IGroupPathsOwner.
class IGroupConnectionsOwner : public IGroupPathsOwner {
 public:
  virtual const std::string& getId() const = 0;
  // Set before the first join.
  virtual IGroupEngine* getEngine() const = 0;
  // Null when nobody listens.
  virtual IGroupNotifications* notifications() const = 0;
  // The group's address, as its log lines show it.
  virtual const void* logIdentity() const = 0;
  // What the datagram connections and the relay streams report to.
  virtual IPacketReceiver* packetReceiver() = 0;
  virtual IStreamNotifications* streamReceiver() = 0;
  // Runs the task on "engineMainQ" while holding the group; false when the
  // queue refuses it.
  virtual bool postTask(const char* name, TaskFunction task) = 0;

  // ---- the session, in the order a join and a leave reach them
  // A join begins: counters and the transmit, receive and presence state
  // start afresh.
  virtual void onSessionStarting() = 0;
  // The join is reported: the packet captures open.
  virtual void onSessionJoined() = 0;
  // Any leave begins, joined or not: no more ticks, timers or cached coders.
  virtual void onLeaveStarting() = 0;
  // A joined group leaves while its transport is still there: a presence
  // group says goodbye, an audio group ends its transmission.
  virtual void onLeavingTransport() = 0;
  // Just before the connections and streams go: the talkers leave the output.
  virtual void onTransportClosing() = 0;
  // Just after: the nodes heard and the talkers are let go.
  virtual void onTransportClosed() = 0;
  // The leave is reported: the smoothing queue and the captures go.
  virtual void onSessionLeft() = 0;
  // The active path came up (a presence group announces) or was lost (the
  // announcements start over).
  virtual void onPathUp() = 0;
  virtual void onPathLost() = 0;
};
