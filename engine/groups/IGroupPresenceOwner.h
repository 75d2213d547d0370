// What a group's presence needs of its group: the document and id it
// announces under, whether the group is joined, leaving and connected, its
// encryptor, the engine's clock, pools and housekeeping tick, where the node
// reports go and the send routine the announcements leave through. Group
// implements it; presence tests use a double.
//
// Called on "engineMainQ" only.
#pragma once

#include <cstdint>
#include <string>

#include "shared/config/Group.h"

class IGroupEngine;
class IGroupNotifications;
class IPooledPacket;

namespace Crypto {
class Transformer;
}

class IGroupPresenceOwner {
 public:
  virtual ~IGroupPresenceOwner() = default;

  virtual const std::string& getId() const = 0;
  virtual const ConfigurationObjects::Group& getConfiguration() const = 0;
  virtual bool isJoined() const = 0;
  virtual bool isLeaving() const = 0;
  // The active path is connected.
  virtual bool isConnected() const = 0;
  // Null when the group has no password.
  virtual Crypto::Transformer* getEncryptor() const = 0;
  virtual IGroupEngine* getEngine() const = 0;
  // Null when nobody listens.
  virtual IGroupNotifications* notifications() const = 0;
  // The group's address, as its log lines show it.
  virtual const void* logIdentity() const = 0;
  virtual uint64_t nowMs() const = 0;
  // Impairment, rangers, counters and capture, then the transport; takes the
  // packet.
  virtual void sendDatagram(IPooledPacket* packet, bool allowUdp, bool allowRangers) = 0;
};
