// A group for a GroupPresence of its own: the document the test sets, the
// joined, leaving and connected states it flips, no encryptor, the
// FakeGroupEngine's clock, pools and recorder, and a send routine that keeps
// the bytes of every datagram.
//
//   FakeGroupEngine engine;
//   GroupPresenceOwnerDouble owner(engine, document);
//   engine.run([&] { owner.presence.sendAnnouncement(); });
//   owner.sent()  // one announcement
#pragma once

#include <string>
#include <vector>

#include "engine/groups/GroupPresence.h"
#include "engine/groups/IGroupPresenceOwner.h"
#include "shared/memory/IPooledPacket.h"
#include "support/FakeGroupEngine.h"

class GroupPresenceOwnerDouble : public IGroupPresenceOwner {
 public:
  GroupPresenceOwnerDouble(FakeGroupEngine& engine, ConfigurationObjects::Group document)
      : document(std::move(document)), m_engine(engine) {}

  ConfigurationObjects::Group document;
  bool joined = true;
  bool leaving = false;
  bool connected = true;
  // Every datagram sent, "engineMainQ" only.
  std::vector<std::string> sent;

  const std::string& getId() const override { return document.id; }
  const ConfigurationObjects::Group& getConfiguration() const override { return document; }
  bool isJoined() const override { return joined; }
  bool isLeaving() const override { return leaving; }
  bool isConnected() const override { return connected; }
  Crypto::Transformer* getEncryptor() const override { return nullptr; }
  IGroupEngine* getEngine() const override { return &m_engine; }
  IGroupNotifications* notifications() const override { return &m_engine.recorder; }
  const void* logIdentity() const override { return this; }
  uint64_t nowMs() const override { return static_cast<uint64_t>(m_engine.clock.nowMs()); }
  void sendDatagram(IPooledPacket* packet, bool, bool) override {
    sent.emplace_back(reinterpret_cast<const char*>(packet->getBuffer()), packet->getSize());
    packet->release();
  }

 private:
  FakeGroupEngine& m_engine;

 public:
  GroupPresence presence{*this};
};
