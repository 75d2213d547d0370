// Records of the discovery manager: services that offer talk-group
// configuration, and groups that other nodes advertise.
#pragma once

#include <cstdint>
#include <string>

#include "shared/config/ConfigurationObjectBase.h"
#include "shared/config/NetworkValues.h"

namespace ConfigurationObjects {

// A device heard by SSDP or a service the application's own browsing found.
// The values come from the network or the application: discovery must treat
// "uri" and "address" as untrusted before it fetches anything from them.
class PlatformDiscoveredService : public ConfigurationObjectBase {
 public:
  std::string id;
  std::string type;  // "_vktcorsanocore._tcp" or "_cheetahs._tcp"
  std::string name;
  NetworkAddress address;
  std::string uri;
  uint32_t configurationVersion = 0;

  void clear();
  std::string serialize(int indent = -1) const;
  bool deserialize(const char* text);
};

void to_json(nlohmann::json& j, const PlatformDiscoveredService& p);
void from_json(const nlohmann::json& j, PlatformDiscoveredService& p);

// A group of another node's advert; only logged by the engine.
class HalvexDiscoveredGroup : public ConfigurationObjectBase {
 public:
  std::string id;    // upper case
  int32_t type = 0;  // the group document's type
  NetworkAddress rx;
  NetworkAddress tx;  // empty when the advert names one address only

  std::string serialize(int indent = -1) const;
};

void to_json(nlohmann::json& j, const HalvexDiscoveredGroup& p);

}  // namespace ConfigurationObjects
