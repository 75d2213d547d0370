// The group requests of the exported API: each export checks the API state,
// copies its arguments, writes its debug line and posts a task named after
// itself to "apiCallQ", which hands the copies to one engine operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// The engine operations the request tasks call, one per export, on
// "apiCallQ". The engine's is the one in use; a test puts a recorder in its
// place. A byte array handed over belongs to the callee from then on.
class IGroupRequests {
 public:
  virtual ~IGroupRequests() = default;

  virtual void createGroup(const std::string& groupJson) = 0;
  virtual void deleteGroup(const std::string& id) = 0;
  virtual void joinGroup(const std::string& id) = 0;
  virtual void leaveGroup(const std::string& id) = 0;
  virtual void reconfigureGroup(const std::string& id, const std::string& groupJson) = 0;

  virtual void beginGroupTx(const std::string& id, int32_t priority, uint32_t flags) = 0;
  virtual void beginGroupTxAdvanced(const std::string& id, const std::string& advancedTxJson) = 0;
  virtual void endGroupTx(const std::string& id) = 0;
  virtual void muteGroupTx(const std::string& id) = 0;
  virtual void unmuteGroupTx(const std::string& id) = 0;

  virtual void setGroupRxTag(const std::string& id, uint16_t tag) = 0;
  virtual void muteGroupRx(const std::string& id) = 0;
  virtual void unmuteGroupRx(const std::string& id) = 0;
  virtual void setGroupRxVolume(const std::string& id, int32_t left, int32_t right) = 0;
  virtual void setGroupRules(const std::string& id, const std::string& rulesJson) = 0;
  virtual void registerGroupRtpHandler(const std::string& id, uint16_t payloadId) = 0;
  virtual void unregisterGroupRtpHandler(const std::string& id, uint16_t payloadId) = 0;

  virtual void updatePresenceDescriptor(const std::string& id, const std::string& descriptorJson, bool forceBeacon) = 0;
  virtual void sendGroupBlob(const std::string& id, std::unique_ptr<uint8_t[]> data, size_t size,
                             const std::string& blobInfoJson) = 0;
  virtual void sendGroupRtp(const std::string& id, std::unique_ptr<uint8_t[]> data, size_t size,
                            const std::string& rtpHeaderJson) = 0;
  virtual void sendGroupRaw(const std::string& id, std::unique_ptr<uint8_t[]> data, size_t size,
                            const std::string& json) = 0;

  virtual void requestGroupHealthReport(const std::string& id) = 0;
  virtual void requestGroupStatsReport(const std::string& id) = 0;
  // Waits on "apiCallQ" until the engine has stored it, so later requests
  // find it in force.
  virtual void setMissionId(const std::string& missionId) = 0;
};

namespace HalvexApi {

// The request target in use: the engine's unless a test set another.
IGroupRequests& groupRequests();
// Null puts the engine's back. Set while no request task runs.
void setGroupRequests(IGroupRequests* target);

// The presence beacon switch: only 1 forces a beacon.
constexpr bool presenceBeaconForced(int32_t beaconSwitch) { return beaconSwitch == 1; }

}  // namespace HalvexApi
