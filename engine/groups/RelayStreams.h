// A group's relay links and the stream each carries for the group: their
// registration at a join, their removal at a leave, the look-up of a live
// stream for a link's callback and the copy of each datagram to every stream.
//
// Threads: "engineMainQ" only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/groups/RelayStream.h"

class IGroupEngine;
class Leaf;
class ReferencedBuffer;
namespace ConfigurationObjects {
class Group;
}

class RelayStreams {
 public:
  // One relay link of the group and its stream (token 0: none registered).
  struct Entry_t {
    IRelayStreamLink* link;  // not owned
    std::string missionId;
    uint16_t token = 0;
  };

  // Before the first join, by the engine.
  void add(IRelayStreamLink* link, const char* missionId);
  void appendLinks(std::vector<IRelayStreamLink*>& links) const;
  void clear() { m_entries.clear(); }
  bool empty() const { return m_entries.empty(); }

  // Each link gets a use and the group's stream, named by the group id.
  void registerAll(IGroupEngine& engine, IStreamNotifications* receiver, const std::string& streamId,
                   const ConfigurationObjects::Group& document);
  // Every stream goes before any link's use does.
  void unregisterAll(IGroupEngine& engine);
  // Null when no registered stream of that link has the token.
  Entry_t* findRegistered(Leaf* leaf, uint16_t clientToken);
  // Nothing queued on the links of registered streams.
  bool isOutboundQueueEmpty() const;
  // A reference of its own for every registered stream; a warning for each
  // link without one.
  void send(ReferencedBuffer* buffer, bool allowUdp) const;

 private:
  std::vector<Entry_t> m_entries;
};
