// What a part that sends datagrams under its group's name needs of the group
// (data out, presence): the document and id it sends under, whether the group
// is joined, its encryptor, the engine's pools, where its events go, the
// group's address for log lines and the one send routine every datagram
// leaves through. Each such part's owner interface adds what else it needs.
//
// Called on "engineMainQ" only.
#pragma once

#include <string>

#include "shared/config/Group.h"

class IGroupEngine;
class IGroupNotifications;
class IPooledPacket;

namespace Crypto {
class Transformer;
}

class IGroupSendingPartOwner {
 public:
  virtual ~IGroupSendingPartOwner() = default;

  virtual const std::string& getId() const = 0;
  virtual const ConfigurationObjects::Group& getConfiguration() const = 0;
  virtual bool isJoined() const = 0;
  // Null when the group has no password.
  virtual Crypto::Transformer* getEncryptor() const = 0;
  // The pools and the node id; null before the engine wires the group.
  virtual IGroupEngine* getEngine() const = 0;
  // Null when nobody listens.
  virtual IGroupNotifications* notifications() const = 0;
  // The group's address, as its log lines show it.
  virtual const void* logIdentity() const = 0;
  // Impairment, rangers, counters and capture, then the transport; takes the
  // packet.
  virtual void sendDatagram(IPooledPacket* packet, bool allowUdp, bool allowRangers) = 0;
};
