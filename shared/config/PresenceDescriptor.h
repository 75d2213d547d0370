// How a node describes itself to the other members of a presence group: who
// it is, when it announced and will announce next, which of its groups it
// reports, and data of the application carried unchanged.
//
// A descriptor received from another node is whatever that node sent: its
// identity is a claim, protected at most by the group's password.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/config/ConfigurationObjectBase.h"
#include "shared/config/Identity.h"

namespace ConfigurationObjects {

class PresenceDescriptorGroupItem : public ConfigurationObjectBase {
 public:
  // Bits of "status".
  static constexpr uint16_t STATUS_JOINED = 1;
  static constexpr uint16_t STATUS_CONNECTED = 2;
  static constexpr uint16_t STATUS_MUTED = 4;

  std::string groupId;
  std::string alias;
  uint16_t status = 0;

  void clear();
  void initForDocumenting() override;
};

void to_json(nlohmann::json& j, const PresenceDescriptorGroupItem& p);
// A value that is not an object reads as an entry of defaults.
void from_json(const nlohmann::json& j, PresenceDescriptorGroupItem& p);

// A position; -999.999 marks a value as absent, and the location is unset
// while latitude or longitude is absent.
class Location : public ConfigurationObjectBase {
 public:
  static constexpr double NOT_SET = -999.999;

  uint32_t ts = 0;
  double latitude = NOT_SET;
  double longitude = NOT_SET;
  double altitude = NOT_SET;
  double direction = NOT_SET;
  double speed = NOT_SET;

  void clear();
  bool isSet() const { return latitude != NOT_SET && longitude != NOT_SET; }
  void initForDocumenting() override;
};

// Null while unset; "ts" only when not 0, the three optional values only
// when set.
void to_json(nlohmann::json& j, const Location& p);
// "latitude" and "longitude" are required numbers: without them it throws,
// keeping what it read before.
void from_json(const nlohmann::json& j, Location& p);

class Connectivity : public ConfigurationObjectBase {
 public:
  int32_t type = 0;  // 0: no connectivity given
  int32_t strength = 0;
  int32_t rating = 0;

  void clear();
  void initForDocumenting() override;
};

// Null when "type" is 0.
void to_json(nlohmann::json& j, const Connectivity& p);

class Power : public ConfigurationObjectBase {
 public:
  int32_t source = 0;
  int32_t state = 0;
  int32_t level = 0;

  void clear();
  // Documenting changes nothing, not even the flag.
  void initForDocumenting() override {}
};

// Null when any of the three is 0, as every node writes it: a host that needs
// a level or a code of 0 to reach the other nodes must encode it differently.
void to_json(nlohmann::json& j, const Power& p);

class PresenceDescriptor : public ConfigurationObjectBase {
 public:
  bool self = false;  // only in what the engine reports for its own node
  uint32_t ts = 0;           // UTC seconds
  uint32_t nextUpdate = 0;   // not above "ts": the node is departing
  Identity identity;
  std::string comment;
  uint32_t disposition = 0;
  std::vector<PresenceDescriptorGroupItem> groupAliases;
  Location location;
  std::string custom;
  bool announceOnReceive = false;
  Connectivity connectivity;
  Power power;

  void clear();
  // False only for null, empty or unparsable text; a malformed member keeps
  // its defaults (the location: what it read before the failure).
  bool deserialize(const char* text);
  std::string serialize(int indent = -1) const;
  // Sample values; the documenting flag stays as it is.
  void initForDocumenting() override;
};

void to_json(nlohmann::json& j, const PresenceDescriptor& p);
void from_json(const nlohmann::json& j, PresenceDescriptor& p);

}  // namespace ConfigurationObjects
