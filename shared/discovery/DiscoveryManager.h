// The discovery manager: advertises the engine's joined groups and hears
// other nodes' adverts (SAP/SDP), learns the talk groups of devices and
// gateways, keeps each in a tracker until it expires, and reports everything
// to its listener. It has no thread: it lives on the queue it is given, and
// the trackers are also guarded by the process-wide discovery lock, because
// fetch completions reach them from their own threads.
//
// Threads: every operation on the manager's queue; the IPacketReceiver calls
// on the sockets' reader threads (they copy and post); the setters of node
// id and tool from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shared/config/Discovered.h"
#include "shared/config/EnginePolicyDiscovery.h"
#include "shared/config/Group.h"
#include "shared/discovery/DiscoveryState.h"
#include "shared/discovery/IDiscoveryListener.h"
#include "shared/discovery/IPlatformServiceBrowser.h"
#include "shared/memory/BufferPool.h"
#include "shared/memory/IPooledPacket.h"
#include "shared/memory/ReferenceCountedObject.h"
#include "shared/net/IDatagramSocketConnection.h"
#include "shared/net/IPacketReceiver.h"
#include "shared/runtime/Clock.h"
#include "shared/runtime/ThreadAnnotations.h"

class ReferencedBuffer;
class TaskExecutor;
class UrlRetriever;

class DiscoveryManager : public ReferenceCountedObject, public IPacketReceiver {
 public:
  static constexpr const char* kLogTag = "DiscoveryManager";
  static constexpr uint64_t kNever = UINT64_MAX;
  // Trackers of one kind beyond which the least recently heard is dropped.
  static constexpr size_t kMaxAssetsPerMethod = 1024;
  static constexpr size_t kMaxDiscoveredGroups = 1024;
  static constexpr size_t kMaxServices = 1024;
  // Fetches running at once; one more is refused.
  static constexpr size_t kMaxActiveFetches = 16;
  // The DNS-SD type of a Corsano core service.
  static constexpr const char* kCorsanoServiceType = "_vktcorsanocore._tcp";

  // The sockets, in the order start opens them and stop closes them.
  enum Socket_t : size_t { sockCorsanoMc = 0, sockCorsanoBc, sockSsdp, sockSap, sockCistech, sockCount };
  // Datagram contexts of the sockets.
  enum Context_t : uint64_t { ctxSsdp = 1, ctxSap = 2, ctxCistech = 3 };
  // Where an asset came from; each method has its own bound.
  enum AssetMethod_t : int { amCorsano = 0, amTrellisware = 1, amCistech = 2, amCount = 3 };

  // state: the process-wide lock and fetcher lists, which outlive the manager.
  DiscoveryManager(DiscoveryState& state, const IClock& clock = SystemClock::instance());
  // Runs stop.
  ~DiscoveryManager() override;

  void setTaskExecutor(TaskExecutor* executor) { m_executor = executor; }
  void setPooledPacketAllocator(IPooledPacket::IAllocator* allocator) { m_allocator = allocator; }
  void setDiscoveryListener(IDiscoveryListener* listener) { m_listener = listener; }
  void setPlatformServiceBrowser(IPlatformServiceBrowser* browser) { m_browser = browser; }
  void setMulticastRejoinSecs(int secs) { m_multicastRejoinSecs = secs; }
  void setAdvertisedTool(const char* tool);
  void setAdvertisedNodeId(const char* nodeId);
  // The authorities that fetches trust besides a method's own (PEM texts or
  // references, as the policy gives them).
  void setCaCertificates(const std::vector<std::string>& certificates) { m_caCertificates = certificates; }

  // Copies the section (also when it then fails) and checks what each
  // enabled method needs; false, with the reason logged, at the first gap.
  bool configure(const ConfigurationObjects::DiscoveryConfiguration* configuration);
  // Opens the enabled methods' sockets in order and asks the platform to
  // browse for TrellisWare radios. A socket that does not start stops
  // everything again: false. True at once when running.
  bool start();
  // Closes the sockets, ends the browsing, cancels and joins every fetch,
  // then reports every asset and discovered group as gone. Always true.
  bool stop();
  bool isRunning() const { return m_running; }
  // Expiry, advertising schedule and the SAP advert of the run.
  void performHousekeeping();

  // h + (r mod h) with h = i / 2, so within [h, 2h - 1]; r itself when h is 0.
  static uint64_t randomizedAdvertisingInterval(uint64_t intervalMs, uint64_t r);
  // The same with the next value of rand().
  static uint64_t randomizedAdvertisingInterval(uint64_t intervalMs);

  // SAP/SDP advertising of one of the engine's groups; a group advertised
  // already stays as it is.
  void advertiseGroup(const char* id, int type, const char* rxAddress, int rxPort, const char* txAddress, int txPort);
  void unadvertiseGroup(const char* id);

  // Services the application's platform browsing reports, and device
  // configurations fetched from them.
  void platformServiceDiscovered(const char* id, const char* json);
  void platformServiceRediscovered(const char* id, const char* json);
  void platformServiceUndiscovered(const char* id);
  void processCorsanoConfiguration(const char* json);
  void processTrelliswareConfiguration(const char* radioJson, const char* gatewayJson);

  // ---- trackers, for the discovery methods (each under the discovery lock) ----
  // Tracks an asset under its key (the group id for Corsano, the asset id
  // otherwise) until expiryMs (kNever: until removed), reporting it as
  // discovered or rediscovered. False, with a warning, for a group id that
  // may not name a group.
  bool trackAsset(AssetMethod_t method, const ConfigurationObjects::TalkgroupAsset& asset,
                  const std::string& hostingServiceId, uint64_t expiryMs);
  // Reports the asset as undiscovered and forgets it; false when unknown.
  bool removeAsset(const std::string& key);
  // Every asset hosted by that service (compared in any case).
  void removeAssetsForService(const std::string& serviceId);
  // Tracks a service silently; true when it was not tracked yet.
  bool trackService(const ConfigurationObjects::PlatformDiscoveredService& service, uint64_t expiryMs);
  // Forgets the service and every asset it hosts.
  void removeService(const std::string& serviceId);

  // Whether a configuration URL may be fetched: http or https (any case)
  // naming a host, and that host (any case) when one is required.
  static bool isFetchableUrl(const std::string& url, const std::string& requiredHost);

  // What the trackers hold, for tests and diagnostics.
  size_t assetCount() HALVEX_EXCLUDES(m_state.lock);
  size_t discoveredGroupCount() HALVEX_EXCLUDES(m_state.lock);
  size_t serviceCount() HALVEX_EXCLUDES(m_state.lock);
  size_t activeFetchCount() HALVEX_EXCLUDES(m_state.lock);
  // The next SAP advert of an advertised group; 0 when it is not advertised on SAP.
  uint64_t nextSapAdvertMs(const std::string& id) HALVEX_EXCLUDES(m_state.lock);
  const ConfigurationObjects::DiscoveryConfiguration& getConfiguration() const { return m_configuration; }
  IDatagramSocketConnection* getSocket(Socket_t socket) const { return m_sockets[socket].get(); }

  // IPacketReceiver, on the reader threads.
  bool onPacketReceiverConnected(uint64_t ctx) override;
  bool onPacketReceiverConnectFailed(uint64_t ctx) override;
  bool onPacketReceiverDisconnected(uint64_t ctx) override;
  bool onPacketReceived(uint64_t ctx, ReferencedBuffer* buffer) override;
  ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uint64_t ctx, const uint8_t* data,
                                                             size_t length) override;

 protected:
  // A socket of the manager, not started; a test hands in its own.
  virtual std::unique_ptr<IDatagramSocketConnection> createConnection(const char* name, uint64_t ctx);
  // A fetcher with its defaults; a test may shorten its time limit.
  virtual UrlRetriever* createFetcher();

 private:
  struct TgAssetTracker {
    AssetMethod_t method = amCorsano;
    uint64_t expiryMs = kNever;
    uint64_t lastHeardMs = 0;
    ConfigurationObjects::TalkgroupAsset asset;
    std::string groupJson;
    std::string hostingServiceId;
  };
  struct GroupAdvertisingTracker {
    uint64_t sapIntervalMs = 0;
    uint64_t nextSapAdvertMs = 0;
    uint64_t ssdpIntervalMs = 0;
    uint64_t nextSsdpAdvertMs = 0;
    int type = 0;
    std::string rxAddress;
    int rxPort = 0;
    std::string txAddress;
    int txPort = 0;
  };
  struct GroupAssetTracker {
    uint64_t expiryMs = 0;
    uint64_t lastHeardMs = 0;
    ConfigurationObjects::HalvexDiscoveredGroup group;
    std::string json;
  };
  struct DiscoveredServiceTracker {
    uint64_t expiryMs = 0;
    uint64_t lastHeardMs = 0;
    ConfigurationObjects::PlatformDiscoveredService service;
  };
  // The fetches of one service's interrogation, shared until the last of
  // them completes; touched only under the discovery lock.
  struct Interrogation_t {
    IDiscoveryListener* listener = nullptr;
    std::string firstBody;   // Corsano configuration, or TrellisWare radio
    std::string secondBody;  // TrellisWare voice gateway
    uint64_t doneMask = 0;   // 1 Corsano, 2 radio, 4 voice gateway
    bool failed = false;
  };
  enum FetchTag_t : uint64_t { tagCorsano = 1, tagRadio = 2, tagGateway = 4 };

  template <typename Tracker>
  using TrackerMap = std::map<std::string, std::unique_ptr<Tracker>>;

  bool startSocket(Socket_t socket, const char* name, uint64_t ctx, const std::string& interfaceName,
                   const std::string& address, int port, bool sends, bool ownRejoin, const char* failure);
  void stopSockets();
  void cancelFetchers() HALVEX_EXCLUDES(m_state.lock);
  uint64_t nowMs() const { return static_cast<uint64_t>(m_clock.nowMs()); }

  void postConnectionEvent(const char* name, void (*report)(DiscoveryManager*));
  void processPacket(uint64_t ctx, ReferencedBuffer* buffer);
  void processSapAdvert(const uint8_t* data, size_t length);
  // sender: the dotted IPv4 address the datagram came from, or empty.
  void processSsdpNotification(const uint8_t* data, size_t length, const std::string& sender);
  void processCistechAnnouncement(const uint8_t* data, size_t length, const std::string& sender,
                                  bool senderKnown);

  // Fetches the configuration of a service whose addresses were checked.
  void interrogate(const ConfigurationObjects::PlatformDiscoveredService& service);
  void beginFetch(Interrogation_t* record, FetchTag_t tag, const std::string& host, int port,
                  const std::string& uri, bool tls, const ConfigurationObjects::SecurityCertificate& certificate,
                  const ConfigurationObjects::Tls& verification) HALVEX_EXCLUDES(m_state.lock);
  static void handleUrlRetrievalCompletion(DiscoveryState* state, UrlRetriever* fetcher, FetchTag_t tag);
  // Counts one fetch of the record as done (a null fetcher: it failed
  // without running); the last one reports the interrogation and deletes it.
  static void completeFetch(DiscoveryState& state, Interrogation_t* record, FetchTag_t tag,
                            const UrlRetriever* fetcher) HALVEX_REQUIRES(state.lock);

  // Housekeeping steps, under the lock; the due group lines are collected.
  void expireServices(uint64_t now) HALVEX_REQUIRES(m_state.lock);
  void expireAssets(uint64_t now) HALVEX_REQUIRES(m_state.lock);
  void expireDiscoveredGroups(uint64_t now) HALVEX_REQUIRES(m_state.lock);
  void scheduleAdverts(uint64_t now, std::vector<std::string>* sapLines) HALVEX_REQUIRES(m_state.lock);
  void sendSapAdverts(const std::vector<std::string>& groupLines) HALVEX_EXCLUDES(m_state.lock);

  void trackDiscoveredGroup(const ConfigurationObjects::HalvexDiscoveredGroup& group, uint64_t now)
      HALVEX_REQUIRES(m_state.lock);
  // Dropping the least recently heard tracker of a full kind.
  void dropOldestAsset(AssetMethod_t method) HALVEX_REQUIRES(m_state.lock);
  void dropOldestDiscoveredGroup() HALVEX_REQUIRES(m_state.lock);
  void dropOldestService() HALVEX_REQUIRES(m_state.lock);
  void warnBoundOnce(bool* warned, const char* kind, size_t bound) HALVEX_REQUIRES(m_state.lock);
  void removeAssetsForServiceLocked(const std::string& serviceId) HALVEX_REQUIRES(m_state.lock);
  void reportAssetGone(const TgAssetTracker& tracker) HALVEX_REQUIRES(m_state.lock);

  DiscoveryState& m_state;
  const IClock& m_clock;
  TaskExecutor* m_executor = nullptr;
  BufferPool m_bufferPool;
  IPooledPacket::IAllocator* m_allocator = nullptr;
  IDiscoveryListener* m_listener = nullptr;
  IPlatformServiceBrowser* m_browser = nullptr;
  ConfigurationObjects::DiscoveryConfiguration m_configuration;
  std::vector<std::string> m_caCertificates;
  bool m_running = false;
  int m_multicastRejoinSecs = IDatagramSocketConnection::kDefaultMulticastRejoinSecs;
  std::array<std::unique_ptr<IDatagramSocketConnection>, sockCount> m_sockets;

  std::string m_advertisedTool HALVEX_GUARDED_BY(m_state.lock);
  std::string m_advertisedNodeId HALVEX_GUARDED_BY(m_state.lock);
  TrackerMap<TgAssetTracker> m_assets HALVEX_GUARDED_BY(m_state.lock);
  TrackerMap<GroupAdvertisingTracker> m_advertisedGroups HALVEX_GUARDED_BY(m_state.lock);
  TrackerMap<GroupAssetTracker> m_discoveredGroups HALVEX_GUARDED_BY(m_state.lock);
  TrackerMap<DiscoveredServiceTracker> m_services HALVEX_GUARDED_BY(m_state.lock);
  // Whether a full kind was warned of since the last housekeeping run.
  bool m_assetBoundWarned HALVEX_GUARDED_BY(m_state.lock) = false;
  bool m_groupBoundWarned HALVEX_GUARDED_BY(m_state.lock) = false;
  bool m_serviceBoundWarned HALVEX_GUARDED_BY(m_state.lock) = false;
};
