// The client link to one relay cluster. It keeps one TLS connection to one
// relay of the cluster (its connector reconnects, pauses and rolls over),
// speaks the relay protocol over it, registers the groups' relay streams and
// forwards their media, measures round trips on the engine's request and
// reports its state through ILeafNotifications.
//
// Threads: the engine calls the control operations (never from "leafQ"); groups
// call the stream operations; every change of link state, every received frame
// and every message sent runs on the link's queue "leafQ". No task on "leafQ"
// waits for the network or for another queue.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "npleaf/ILeafNotifications.h"
#include "npleaf/IStreamNotifications.h"
#include "npleaf/LeafConnector.h"
#include "npleaf/ProtocolUtils.h"
#include "npleaf/TransactionManager.h"
#include "shared/config/EnginePolicyNetworking.h"
#include "shared/config/Nexpost.h"
#include "shared/net/IPacketReceiver.h"
#include "shared/tls/SharedKeyUdpStreamer.h"
#include "shared/crypto/Certificates.h"
#include "shared/memory/BufferPool.h"
#include "shared/runtime/Clock.h"
#include "shared/runtime/TaskExecutor.h"
#include "shared/runtime/ThreadAnnotations.h"

class ReferencedBuffer;

class Leaf : public IPacketReceiver, private ILeafConnectorOwner {
 public:
  // One relay entry of the cluster with its CA certificates.
  class NpTracker {
   public:
    explicit NpTracker(const ConfigurationObjects::Nexpost& entry) : nexpost(entry) {}
    virtual ~NpTracker() { clearCaCertificates(); }
    NpTracker(const NpTracker&) = delete;
    NpTracker& operator=(const NpTracker&) = delete;

    // Loads the entry's CA texts once, when it verifies its peer.
    void loadCaCertificates();
    void clearCaCertificates();

    ConfigurationObjects::Nexpost nexpost;
    Crypto::X509Collection caCertificates;
  };

  Leaf(ILeafNotifications* notifications, void* context, const char* deviceId, const char* nodeId,
       const IClock& clock = SystemClock::instance());
  ~Leaf() override;
  Leaf(const Leaf&) = delete;
  Leaf& operator=(const Leaf&) = delete;

  // Kept by the engine; the link never reads them.
  int32_t useCount = 0;
  int32_t connectCount = 0;
  uint64_t lingerDeadlineMs = 0;

  // Set by the engine before the first start.
  void setUdpStreamingSettings(const ConfigurationObjects::EngineNetworkingNpUdpStreaming& settings);
  void setAddressResolutionPolicy(int policy);

  // Copies the cluster and makes one tracker per relay; false (nothing
  // copied) when it lists none. Not while running.
  bool configure(const ConfigurationObjects::NexpostCluster* cluster);
  // Same strategy, as many relays, each matching one of the other's in any
  // order; rollover and time-outs are not compared.
  bool matchesConfiguration(const ConfigurationObjects::NexpostCluster* cluster);

  // Runs "start" on "leafQ" and waits; always true.
  bool start();
  // Stops the connection cycle and its connection; the link can start again.
  void stop();
  void performHouseKeeping();
  void sendRoundtripRequest();

  const std::string& getLeafId() const { return m_leafId; }
  // The current relay entry; safe from any thread.
  std::string getHost();
  int getPort();
  std::string getDescriptor();
  bool isOutboundQueueEmpty();

  // Runs on "leafQ" and waits. The new client token, or 0 when the mission
  // and stream are registered already. Null addresses count as "".
  uint16_t registerStream(IStreamNotifications* receiver, const char* missionId, const char* streamId,
                          const char* multicastReflectRxAddress, int rxPort, const char* multicastReflectTxAddress,
                          int txPort, bool forwardToUnicastMesh, uint32_t securityLevel);
  uint16_t registerStream(IStreamNotifications* receiver, const char* missionId, const char* streamId);
  void unregisterStream(uint16_t clientToken);
  // Takes a reference to the buffer and posts the send.
  void sendStreamBlob(uint16_t clientToken, ReferencedBuffer* data, bool allowUdp);

  // The shared-key UDP streamer's reports (its threads; context 0).
  bool onPacketReceiverConnected(uint64_t context) override;
  bool onPacketReceiverConnectFailed(uint64_t context) override;
  bool onPacketReceiverDisconnected(uint64_t context) override;
  bool onPacketReceived(uint64_t context, ReferencedBuffer* datagram) override;
  ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uint64_t context, const uint8_t* data,
                                                             size_t length) override;

  // For tests.
  LeafConnector& connector() { return *m_connector; }
  bool isUdpActive() const { return m_udpActive.load(); }
  std::string lastUdpError();
  TaskExecutor& queue() { return m_queue; }
  bool isConnected() const { return m_connected.load(); }
  // Runs the receipt of one frame (header in host order) on "leafQ" and waits.
  void receiveFrameForTesting(ReferencedBuffer* frame);
  static uint32_t roundtripRating(uint32_t ms);

 private:
  struct _StreamTracker_t {
    IStreamNotifications* receiver = nullptr;
    uint16_t clientToken = 0;
    std::string missionId;
    std::string streamId;
    uint16_t serverToken = 0;
    bool pending = false;
    bool forwardToUnicastMesh = false;
    std::string multicastReflectRxAddress;
    int multicastReflectRxPort = 0;
    std::string multicastReflectTxAddress;
    int multicastReflectTxPort = 0;
    uint32_t securityLevel = 0;
  };

  // The connector's reports (its thread).
  void onConnectorRelaySwitch(size_t index) override;
  void onConnectorConnected(const LeafSession_t& session) override;
  void onConnectorDisconnected() override;
  void onConnectorSetupFailed() override;
  void onConnectorFrame(ReferencedBuffer* frame) override;
  void onConnectorConnecting() override;
  void onConnectorPausing(uint64_t pauseMs) override;
  void onConnectorConnectedEvent() override;

  // "leafQ" tasks and handlers.
  void _internal_start();
  void _internal_registrationPass();
  void _internal_sendHello();
  void _internal_resetRegistrations();
  void _internal_handleFrame(ReferencedBuffer* frame);
  void handleRegistrationResponse(ReferencedBuffer* frame);
  bool verifyRegistrationSignature(const ProtocolUtils::InboundMessage& message, uint16_t clientToken,
                                   uint16_t serverToken);
  void handleUnregistrationResponse(ReferencedBuffer* frame);
  void handleStreamFrame(ReferencedBuffer* frame);
  void handleRoundtripResponse(ReferencedBuffer* frame);
  void handlePeerAuthRequest(ReferencedBuffer* frame);
  void handleMediaStreamingInfo(ReferencedBuffer* frame);
  void _internal_acceptOffer(const SharedKeyUdpStreamer::Settings_t& settings);
  void _internal_resolveOffer(const SharedKeyUdpStreamer::Settings_t& settings);
  void _internal_pollOfferResolution(uint64_t generation);
  void _internal_cancelOfferResolution();
  void _internal_stopStreamer();
  void _internal_sendUdpControl(uint16_t op, const char* why);
  void onTransactionTimeout(uint32_t transactionId);
  static void onTransactionTimeoutHelper(uint32_t transactionId, void* leaf);
  uint32_t track(uint16_t op);
  uint16_t nextClientToken();
  _StreamTracker_t* findByClientToken(uint16_t clientToken);
  const ConfigurationObjects::Nexpost& currentEntry() const;

  ILeafNotifications* const m_notifications;
  void* const m_context;
  const std::string m_leafId;
  const std::string m_deviceId;
  const std::string m_nodeId;
  const IClock& m_clock;

  TaskExecutor m_queue;
  TransactionManager m_transactions;
  BufferPool m_framePool;
  std::unique_ptr<LeafConnector> m_connector;

  ConfigurationObjects::EngineNetworkingNpUdpStreaming m_udpSettings;
  int m_resolutionPolicy = 64;
  ConfigurationObjects::NexpostCluster m_cluster;
  std::vector<std::unique_ptr<NpTracker>> m_trackers;

  // The current relay entry, read by the engine from any thread.
  mutable Mutex m_currentLock;
  size_t m_current HALVEX_GUARDED_BY(m_currentLock) = 0;

  std::atomic<bool> m_running{false};
  std::atomic<bool> m_connected{false};
  std::atomic<bool> m_udpActive{false};

  // "leafQ"'s: the current session.
  ProtocolUtils::KeyingMaterial_t m_keyingMaterial{};
  EVP_PKEY* m_relayPublicKey = nullptr;  // the connector's, while connected
  sockaddr_storage m_relayAddress{};     // of the current connection
  std::unique_ptr<SharedKeyUdpStreamer> m_streamer;  // none until the relay offers one

  // "leafQ"'s: an offer whose address is a host name, waiting for its
  // resolution; dropped when the connection ends or a later offer takes over.
  struct _PendingOffer_t;
  std::unique_ptr<_PendingOffer_t> m_pendingOffer;
  uint64_t m_offerGeneration = 0;

  // Datagrams the streamer delivers, and the last one refused.
  BufferPool m_datagramPool;
  Mutex m_udpErrorLock;
  std::string m_lastUdpError HALVEX_GUARDED_BY(m_udpErrorLock);

  // "leafQ"'s: the stream registry.
  uint16_t m_clientTokenCounter = 0;
  std::vector<std::unique_ptr<_StreamTracker_t>> m_streams;  // in registration order
  std::map<uint16_t, _StreamTracker_t*> m_byClientToken;
  std::map<uint16_t, _StreamTracker_t*> m_byServerToken;
};
