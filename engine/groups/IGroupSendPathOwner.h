// What a group's send path needs of its group: the document it sends under
// (impairment, rangers, smoothing), the engine's pools and core timer, the
// clock, and the transport at the end of the path. Group implements it;
// send-path tests use a double.
//
// Called on "engineMainQ" only.
#pragma once

#include <cstdint>
#include <string>

#include "shared/config/Group.h"

class IGroupEngine;
class IPooledPacket;

class IGroupSendPathOwner {
 public:
  virtual ~IGroupSendPathOwner() = default;

  virtual const std::string& getId() const = 0;
  virtual const ConfigurationObjects::Group& getConfiguration() const = 0;
  // The pools and the core timer; null before the engine wires the group.
  virtual IGroupEngine* getEngine() const = 0;
  virtual uint64_t nowMs() const = 0;
  // The group's address, as its log lines show it.
  virtual const void* logIdentity() const = 0;

  // Counters and the transmit capture, then the sender connection, or a
  // copy to each relay stream, or back to the pool; takes the packet.
  virtual void deliverToTransport(IPooledPacket* packet, bool allowUdp) = 0;
  // The send path's deliver, later on the engine queue, with the group held
  // until then; takes the packet whether the task runs or not.
  virtual void deliverLater(uint32_t delayMs, IPooledPacket* packet, bool allowUdp, bool allowRangers) = 0;
  // A reference on the group for as long as the core timer may tick into it.
  virtual void retainForTimer() = 0;
  virtual void releaseForTimer() = 0;
};
