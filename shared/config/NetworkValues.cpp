/*
 * Converts addresses, transmit options and advertising settings to and from JSON for the documents
 * that embed them. Addresses and advertising reset themselves before reading. Transmit options
 * instead take their "ttl" default from the caller, because groups and relay entries differ in it.
 */
#include "shared/config/NetworkValues.h"

#include "shared/config/DocumentJson.h"

namespace ConfigurationObjects {

using nlohmann::json;

void NetworkAddress::clear() {
  address.clear();
  port = 0;
}

void to_json(json& j, const NetworkAddress& p) { j = json{{"address", p.address}, {"port", p.port}}; }

void from_json(const json& j, NetworkAddress& p) {
  p.clear();
  getOptional("address", p.address, j);
  getOptional("port", p.port, j);
}

void to_json(json& j, const NetworkTxOptions& p) {
  j = json{{"priority", enumToJson(p.priority)}, {"ttl", p.ttl}};
}

// Both fields are set before any key is read, so nothing earlier survives. For example,
// {"priority":1} gives priSignaling with ttl 1 when a group passes its default, and with ttl -1
// when a relay entry does.
void readNetworkTxOptions(const json& j, NetworkTxOptions& p, int32_t defaultTtl) {
  p.priority = NetworkTxOptions::DEFAULT_PRIORITY;
  p.ttl = defaultTtl;
  getOptional("priority", p.priority, j, NetworkTxOptions::DEFAULT_PRIORITY);
  getOptional("ttl", p.ttl, j, defaultTtl);
}

void Advertising::clear() { resetToDefaults(*this); }

void to_json(json& j, const Advertising& p) {
  j = json{{"enabled", p.enabled}, {"intervalMs", p.intervalMs}, {"alwaysAdvertise", p.alwaysAdvertise}};
}

void from_json(const json& j, Advertising& p) {
  static const Advertising d;
  p.clear();
  getOptional("enabled", p.enabled, j, d.enabled);
  getOptional("intervalMs", p.intervalMs, j, d.intervalMs);
  getOptional("alwaysAdvertise", p.alwaysAdvertise, j, d.alwaysAdvertise);
}

}  // namespace ConfigurationObjects
