// A group's side of its relay stream. Every call arrives on the link's queue
// "leafQ"; a receiver must not wait for that queue from inside a call.
#pragma once

#include <cstddef>
#include <cstdint>

class Leaf;

class IStreamNotifications {
 public:
  enum DisconnectedReason_t : int {
    drConnectionLost = 1,  // the link's connection ended
    drUnregistered = 2,    // the group unregistered the stream
    drNotAllowed = 3,      // the relay refused it with "NotAllowed"
    drRefused = 4,         // the relay refused it with any other result
  };

  virtual ~IStreamNotifications() = default;

  virtual void onStreamConnected(Leaf* leaf, uint16_t clientToken) = 0;
  virtual void onStreamDisconnected(Leaf* leaf, uint16_t clientToken, DisconnectedReason_t reason) = 0;
  // The bytes are valid only during the call: a receiver copies what it keeps.
  virtual void onStreamBlobReceived(Leaf* leaf, uint16_t clientToken, const uint8_t* data, size_t length) = 0;
};
