// Outcomes of group and bridge operations, handed to the application as the
// detail of their events. Only written, always wrapped in their envelope.
#pragma once

#include <cstdint>
#include <string>

#include "shared/config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

class GroupCreationDetail : public ConfigurationObjectBase {
 public:
  enum CreationStatus_t : int32_t {
    csUndefined = 0,
    csOk = 1,
    csEmptyConfiguration = -1,
    csConflictingRelays = -2,
    csAlreadyExists = -3,
    csInvalidConfiguration = -5,
    csCryptoFailure = -6,
    csInputDeviceFailure = -7,
    csOutputDeviceFailure = -8,
    csUnsupportedEncoder = -9,
    csInvalidAppTransport = -11
  };

  std::string id;
  CreationStatus_t status = csUndefined;

  // {"groupCreationDetail":{...}}
  std::string serializeWrapped(int indent = -1) const;
};

void to_json(nlohmann::json& j, const GroupCreationDetail& p);

class GroupReconfigurationDetail : public ConfigurationObjectBase {
 public:
  enum ReconfigurationStatus_t : int32_t {
    rsUndefined = 0,
    rsOk = 1,
    rsInvalidConfiguration = -3,
    rsInputDeviceFailure = -4,
    rsOutputDeviceFailure = -5,
    rsNoSuchGroup = -6,
    rsInputChangeWhileTransmitting = -7,
    rsAudioDisabled = -8,
    rsNotAnAudioGroup = -9
  };

  std::string id;
  ReconfigurationStatus_t status = rsUndefined;

  std::string serializeWrapped(int indent = -1) const;
};

void to_json(nlohmann::json& j, const GroupReconfigurationDetail& p);

class GroupTxDetail : public ConfigurationObjectBase {
 public:
  enum TxStatus_t : int32_t {
    tsUndefined = 0,
    tsStarted = 1,
    tsEnded = 2,
    tsNotAnAudioGroup = -1,
    tsNotJoined = -2,
    tsNotConnected = -3,
    // Carried by the tx-started event: the running transmission's priority
    // and id, not a new start.
    tsAlreadyTransmitting = -4,
    tsInvalidParameters = -5,
    tsPriorityTooLow = -6,
    tsInHangTime = -7,
    tsSourceSubscriptionFailed = -8,
    tsNoSuchGroup = -9,
    tsSourceStartFailed = -10,  // carried by the tx-ended event
    tsOthersActive = -11
  };

  std::string id;
  TxStatus_t status = tsUndefined;
  int32_t localPriority = 0;
  int32_t remotePriority = 0;         // written only with tsPriorityTooLow
  int64_t nonFdxMsHangRemaining = 0;  // written only with tsInHangTime
  uint32_t txId = 0;

  std::string serializeWrapped(int indent = -1) const;
};

void to_json(nlohmann::json& j, const GroupTxDetail& p);

class BridgeCreationDetail : public ConfigurationObjectBase {
 public:
  enum CreationStatus_t : int32_t {
    csUndefined = 0,
    csOk = 1,
    csEmptyConfiguration = -1,
    csInvalidConfiguration = -5,
    csTooFewGroups = -6,
    csTooManyGroups = -7,
    csDuplicateGroup = -8,
    csLoop = -9
  };

  std::string id;
  CreationStatus_t status = csUndefined;

  std::string serializeWrapped(int indent = -1) const;
};

void to_json(nlohmann::json& j, const BridgeCreationDetail& p);

class GroupConnectionDetail : public ConfigurationObjectBase {
 public:
  enum ConnectionType_t : uint32_t { ctUndefined = 0, ctDirectDatagram = 1, ctRelayStream = 2 };

  std::string id;
  ConnectionType_t connectionType = ctUndefined;
  std::string peer;  // descriptor text of the connection or relay link
  bool asFailover = false;
  std::string reason;

  std::string serializeWrapped(int indent = -1) const;

  // The text of a relay link's disconnection reason code: "NoReason",
  // "NoLink", "Unregistered", "NotAllowed", "GeneralDenial"; "" for any other.
  static std::string reasonForCode(int32_t code);
};

void to_json(nlohmann::json& j, const GroupConnectionDetail& p);

}  // namespace ConfigurationObjects
