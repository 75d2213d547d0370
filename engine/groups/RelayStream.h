// The group's side of a relay link: the five operations a group calls on the
// link that carries its stream through the relay server. The relay link
// (Leaf) implements them; its stream callbacks (IStreamNotifications) come
// on the link's queue "leafQ" and name the link by its Leaf pointer.
//
// This header needs nothing but npleaf/IStreamNotifications.h, so that it can
// move beside the link, which may not include engine/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "npleaf/IStreamNotifications.h"

class Leaf;
class ReferencedBuffer;

class IRelayStreamLink {
 public:
  virtual ~IRelayStreamLink() = default;

  // The link as its stream callbacks name it.
  virtual Leaf* getLeaf() = 0;

  // Registers the receiver's stream and waits for "leafQ": the client token,
  // or 0 when the mission and stream ids are registered already. Null
  // addresses count as "".
  virtual uint16_t registerStream(IStreamNotifications* receiver, const char* missionId, const char* streamId,
                                  const char* multicastReflectRxAddress, int rxPort,
                                  const char* multicastReflectTxAddress, int txPort, bool forwardToUnicastMesh,
                                  uint32_t securityLevel) = 0;
  // Waits for "leafQ"; the receiver then hears reason 2 for that token.
  virtual void unregisterStream(uint16_t clientToken) = 0;
  // Takes a reference of its own on the frame.
  virtual void sendStreamBlob(uint16_t clientToken, ReferencedBuffer* data, bool allowUdp) = 0;
  // Nothing queued for the relay.
  virtual bool isOutboundQueueEmpty() = 0;
  // The link's current relay, as text for events; safe from any thread.
  virtual std::string getDescriptor() = 0;
};
