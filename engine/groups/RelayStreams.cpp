/*
 * Keeps one entry per relay link, whose token is non-zero only while a stream is registered on it.
 * A join stores the tokens and a leave zeroes them, while the entries stay for the next join.
 * Look-up, sending and the queue check all read the token to tell live streams from idle links.
 */
#include "engine/groups/RelayStreams.h"

#include "engine/groups/IGroupEngine.h"
#include "shared/config/Group.h"
#include "shared/log/Logger.h"

namespace {
constexpr const char* kLogTag = "Group";
}

void RelayStreams::add(IRelayStreamLink* link, const char* missionId) {
  m_entries.push_back(Entry_t{link, missionId != nullptr ? missionId : "", 0});
}

void RelayStreams::appendLinks(std::vector<IRelayStreamLink*>& links) const {
  for (const Entry_t& entry : m_entries) {
    links.push_back(entry.link);
  }
}

void RelayStreams::registerAll(IGroupEngine& engine, IStreamNotifications* receiver, const std::string& streamId,
                               const ConfigurationObjects::Group& document) {
  for (Entry_t& entry : m_entries) {
    engine.connectLeaf(entry.link->getLeaf());
    // A refused registration stores 0 here and the loop goes on: the link keeps its use but
    // carries no datagrams for the group.
    entry.token = entry.link->registerStream(receiver, entry.missionId.c_str(), streamId.c_str(),
                                             document.rx.address.c_str(), document.rx.port,
                                             document.tx.address.c_str(), document.tx.port, true,
                                             document.securityLevel);
  }
}

void RelayStreams::unregisterAll(IGroupEngine& engine) {
  for (Entry_t& entry : m_entries) {
    if (entry.token != 0) {
      const uint16_t token = entry.token;
      entry.token = 0;  // the link's reason-2 callback must find no live stream
      entry.link->unregisterStream(token);
    }
  }
  // Covers entries with token 0 too, because registerAll took a use of every link before it knew
  // whether the stream would register.
  for (Entry_t& entry : m_entries) {
    engine.disconnectLeaf(entry.link->getLeaf());
  }
}

RelayStreams::Entry_t* RelayStreams::findRegistered(Leaf* leaf, uint16_t clientToken) {
  // Without this check, token 0 would match an entry of that link that has no stream.
  if (clientToken == 0) {
    return nullptr;
  }
  for (Entry_t& entry : m_entries) {
    if (entry.token == clientToken && entry.link->getLeaf() == leaf) {
      return &entry;
    }
  }
  return nullptr;
}

bool RelayStreams::isOutboundQueueEmpty() const {
  for (const Entry_t& entry : m_entries) {
    if (entry.token != 0 && !entry.link->isOutboundQueueEmpty()) {
      return false;
    }
  }
  return true;
}

void RelayStreams::send(ReferencedBuffer* buffer, bool allowUdp) const {
  for (const Entry_t& entry : m_entries) {
    if (entry.token != 0) {
      entry.link->sendStreamBlob(entry.token, buffer, allowUdp);
    } else {
      g_logger->w(kLogTag, "cannot send media, stream token = 0");
    }
  }
}
