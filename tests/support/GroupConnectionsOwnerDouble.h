// A group for a GroupConnections of its own: the document and id the test
// sets, the FakeGroupEngine's services, and a journal of the session moments
// the part reaches, interleaved with the connection events it raises.
//
//   FakeGroupEngine engine;
//   GroupConnectionsOwnerDouble owner(engine, document);
//   engine.run([&] { owner.connections.join(); });
//   owner.journal()  // {"onSessionStarting", "onGroupJoined", "onSessionJoined"}
//
// What the connections and streams report reaches the part as Group passes
// it on; packets received are dropped.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "engine/groups/GroupConnections.h"
#include "engine/groups/IGroupConnectionsOwner.h"
#include "shared/memory/ReferencedBuffer.h"
#include "shared/net/IPacketReceiver.h"
#include "support/FakeGroupEngine.h"

class GroupConnectionsOwnerDouble : public IGroupConnectionsOwner,
                                    public IPacketReceiver,
                                    public IStreamNotifications {
 public:
  GroupConnectionsOwnerDouble(FakeGroupEngine& engine, ConfigurationObjects::Group document)
      : document(std::move(document)), m_engine(engine), m_events(*this) {}
  // Tasks already posted run before the part goes.
  ~GroupConnectionsOwnerDouble() override { m_engine.drain(); }

  std::vector<std::string> journal() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_journal;
  }
  void clearJournal() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_journal.clear();
  }
  // A probe that runs at each moment, e.g. to see what is connected then.
  std::function<void(const std::string& moment)> atMoment;

  ConfigurationObjects::Group document;

  // IGroupConnectionsOwner.
  const std::string& getId() const override { return document.id; }
  const ConfigurationObjects::Group& getConfiguration() const override { return document; }
  IGroupEngine* getEngine() const override { return &m_engine; }
  IGroupNotifications* notifications() const override { return &m_events; }
  const void* logIdentity() const override { return this; }
  uint64_t nowMs() const override { return static_cast<uint64_t>(m_engine.clock.nowMs()); }
  IPacketReceiver* packetReceiver() override { return this; }
  IStreamNotifications* streamReceiver() override { return this; }
  bool postTask(const char* name, TaskFunction task) override {
    return m_engine.getTaskExecutor()->submit(name, std::move(task));
  }
  void onSessionStarting() override { note("onSessionStarting"); }
  void onSessionJoined() override { note("onSessionJoined"); }
  void onLeaveStarting() override { note("onLeaveStarting"); }
  void onLeavingTransport() override { note("onLeavingTransport"); }
  void onTransportClosing() override { note("onTransportClosing"); }
  void onTransportClosed() override { note("onTransportClosed"); }
  void onSessionLeft() override { note("onSessionLeft"); }
  void onPathUp() override { note("onPathUp"); }
  void onPathLost() override { note("onPathLost"); }

  // IPacketReceiver and IStreamNotifications, as Group passes them on.
  bool onPacketReceiverConnected(uint64_t ctx) override {
    connections.onPacketReceiverConnected(ctx);
    return true;
  }
  bool onPacketReceiverConnectFailed(uint64_t ctx) override {
    connections.onPacketReceiverConnectFailed(ctx);
    return true;
  }
  bool onPacketReceiverDisconnected(uint64_t ctx) override {
    connections.onPacketReceiverDisconnected(ctx);
    return true;
  }
  bool onPacketReceived(uint64_t, ReferencedBuffer* buffer) override {
    buffer->__release_a_reference();
    return true;
  }
  ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uint64_t, const uint8_t* data,
                                                             size_t length) override {
    return m_engine.allocateInboundReferencedBuffer(data, length);
  }
  void onStreamConnected(Leaf* leaf, uint16_t clientToken) override {
    connections.onStreamConnected(leaf, clientToken);
  }
  void onStreamDisconnected(Leaf* leaf, uint16_t clientToken, DisconnectedReason_t reason) override {
    connections.onStreamDisconnected(leaf, clientToken, reason);
  }
  void onStreamBlobReceived(Leaf*, uint16_t, const uint8_t*, size_t) override {}

 private:
  // The events go to the engine's recorder and into the journal.
  class JournalingRecorder : public GroupEventRecorder {
   public:
    explicit JournalingRecorder(GroupConnectionsOwnerDouble& owner) : m_owner(owner) {}
    void onGroupConnected(const char* id, const char* detail) override {
      m_owner.note("onGroupConnected");
      m_owner.m_engine.recorder.onGroupConnected(id, detail);
    }
    void onGroupConnectFailed(const char* id, const char* detail) override {
      m_owner.note("onGroupConnectFailed");
      m_owner.m_engine.recorder.onGroupConnectFailed(id, detail);
    }
    void onGroupDisconnected(const char* id, const char* detail) override {
      m_owner.note("onGroupDisconnected");
      m_owner.m_engine.recorder.onGroupDisconnected(id, detail);
    }
    void onGroupJoined(const char* id, const char* detail) override {
      m_owner.note("onGroupJoined");
      m_owner.m_engine.recorder.onGroupJoined(id, detail);
    }
    void onGroupJoinFailed(const char* id, const char* detail) override {
      m_owner.note("onGroupJoinFailed");
      m_owner.m_engine.recorder.onGroupJoinFailed(id, detail);
    }
    void onGroupLeft(const char* id, const char* detail) override {
      m_owner.note("onGroupLeft");
      m_owner.m_engine.recorder.onGroupLeft(id, detail);
    }

   private:
    GroupConnectionsOwnerDouble& m_owner;
  };

  void note(const std::string& moment) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_journal.push_back(moment);
    }
    if (atMoment) {
      atMoment(moment);
    }
  }

  FakeGroupEngine& m_engine;
  mutable JournalingRecorder m_events;
  std::mutex m_mutex;
  std::vector<std::string> m_journal;

 public:
  GroupConnections connections{*this};  // last: goes first
};
