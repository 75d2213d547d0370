// What a relay link reports to its owner (the engine). Connecting, pausing and
// connected come from the link's connection thread, disconnected and the
// round-trip report from its queue "leafQ": the owner re-posts them to its own
// queue. The context is the pointer given when the link was built.
#pragma once

#include <cstdint>

class Leaf;

class ILeafNotifications {
 public:
  virtual ~ILeafNotifications() = default;

  // Before each address resolution of a connection attempt.
  virtual void onLeafConnecting(Leaf* leaf, void* context) = 0;
  // Before each pause between attempts.
  virtual void onLeafPausingConnectionAttempt(Leaf* leaf, void* context, uint64_t pauseMs) = 0;
  // Once the TLS session is up and the link counts itself connected.
  virtual void onLeafConnected(Leaf* leaf, void* context) = 0;
  // After every stream of the link was told that the connection ended.
  virtual void onLeafDisconnected(Leaf* leaf, void* context) = 0;
  // For every valid round-trip answer.
  virtual void onLeafRoundtripReport(Leaf* leaf, void* context, uint32_t roundtripMs, uint32_t rating) = 0;
};
