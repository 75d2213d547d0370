/*
 * Converts discovery records to JSON, and services back from it. Service text is parsed first and
 * then read key by key, each read failing on its own; groups are only written.
 */
#include "shared/config/Discovered.h"

#include "shared/config/DocumentJson.h"

namespace ConfigurationObjects {

using nlohmann::json;

void PlatformDiscoveredService::clear() {
  id.clear();
  type.clear();
  name.clear();
  address.clear();
  uri.clear();
  configurationVersion = 0;
}

std::string PlatformDiscoveredService::serialize(int indent) const { return serializeDocument(*this, indent); }

bool PlatformDiscoveredService::deserialize(const char* text) { return deserializeDocument(*this, text); }

void to_json(json& j, const PlatformDiscoveredService& p) {
  j = json{{"id", p.id},
           {"type", p.type},
           {"name", p.name},
           {"address", p.address},
           {"uri", p.uri},
           {"configurationVersion", p.configurationVersion}};
}

void from_json(const json& j, PlatformDiscoveredService& p) {
  // Needed because most reads below pass no default: without the reset, a reused object would keep
  // the previous service's values for missing keys.
  p.clear();
  getOptional("id", p.id, j);
  getOptional("type", p.type, j);
  getOptional("name", p.name, j);
  getOptional("address", p.address, j);
  getOptional("uri", p.uri, j);
  // Integers keep their low 32 bits, so -1 reads as 4294967295; 2.9 reads as 2, and a string gives
  // 0.
  getOptional("configurationVersion", p.configurationVersion, j, 0u);
}

std::string HalvexDiscoveredGroup::serialize(int indent) const { return serializeDocument(*this, indent); }

void to_json(json& j, const HalvexDiscoveredGroup& p) {
  j = json{{"id", p.id}, {"type", p.type}, {"rx", p.rx}, {"tx", p.tx}};
}

}  // namespace ConfigurationObjects
