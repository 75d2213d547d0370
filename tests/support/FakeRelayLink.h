// A relay link the test drives: it hands out client tokens, keeps what each
// registration asked for, calls back its receiver when the test says (from
// the test's thread, as a link's "leafQ" would) and, like the real link,
// tells the receiver reason 2 when a stream is unregistered.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "engine/groups/RelayStream.h"
#include "shared/memory/ReferencedBuffer.h"

class FakeRelayLink : public IRelayStreamLink {
 public:
  struct Registration {
    IStreamNotifications* receiver;
    std::string missionId;
    std::string streamId;
    std::string rxAddress;
    int rxPort;
    std::string txAddress;
    int txPort;
    bool forwardToUnicastMesh;
    uint32_t securityLevel;
    uint16_t token;
  };

  explicit FakeRelayLink(std::string descriptor = "relay.test:7443") : descriptor(std::move(descriptor)) {}

  // Only an identity: nothing dereferences it.
  Leaf* getLeaf() override { return reinterpret_cast<Leaf*>(this); }

  uint16_t registerStream(IStreamNotifications* receiver, const char* missionId, const char* streamId,
                          const char* rxAddress, int rxPort, const char* txAddress, int txPort,
                          bool forwardToUnicastMesh, uint32_t securityLevel) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint16_t token = refuseRegistrations ? 0 : ++m_lastToken;
    registrations.push_back(Registration{receiver, missionId ? missionId : "", streamId ? streamId : "",
                                         rxAddress ? rxAddress : "", rxPort, txAddress ? txAddress : "", txPort,
                                         forwardToUnicastMesh, securityLevel, token});
    return token;
  }
  void unregisterStream(uint16_t clientToken) override {
    IStreamNotifications* receiver = nullptr;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      unregistered.push_back(clientToken);
      for (const Registration& registration : registrations) {
        if (registration.token == clientToken) {
          receiver = registration.receiver;
        }
      }
    }
    if (receiver != nullptr) {
      receiver->onStreamDisconnected(getLeaf(), clientToken, IStreamNotifications::drUnregistered);
    }
  }
  // Keeps a copy of each frame with its token and UDP permission.
  void sendStreamBlob(uint16_t clientToken, ReferencedBuffer* data, bool allowUdp) override {
    ++blobsSent;
    std::lock_guard<std::mutex> lock(m_mutex);
    frames.push_back(Frame{clientToken, std::vector<uint8_t>(data->data.data, data->data.data + data->data.count),
                           allowUdp});
  }
  bool isOutboundQueueEmpty() override { return outboundEmpty.load(); }
  std::string getDescriptor() override { return descriptor; }

  // The link's reports for a stream.
  void connectStream(uint16_t token) { receiverOf(token)->onStreamConnected(getLeaf(), token); }
  void disconnectStream(uint16_t token, int reason) {
    receiverOf(token)->onStreamDisconnected(getLeaf(), token,
                                            static_cast<IStreamNotifications::DisconnectedReason_t>(reason));
  }
  uint16_t lastToken() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return registrations.empty() ? 0 : registrations.back().token;
  }
  // The receiver of the last registration, for tokens the link never gave.
  IStreamNotifications* receiverOf(uint16_t token) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Registration& registration : registrations) {
      if (registration.token == token) {
        return registration.receiver;
      }
    }
    return registrations.empty() ? nullptr : registrations.back().receiver;
  }

  struct Frame {
    uint16_t token;
    std::vector<uint8_t> bytes;
    bool allowUdp;
  };
  std::vector<Frame> framesSent() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return frames;
  }

  const std::string descriptor;
  std::atomic<bool> outboundEmpty{true};
  std::atomic<int> blobsSent{0};
  bool refuseRegistrations = false;
  std::vector<Registration> registrations;
  std::vector<uint16_t> unregistered;
  std::vector<Frame> frames;  // under m_mutex; read through framesSent

 private:
  std::mutex m_mutex;
  uint16_t m_lastToken = 0;
};
