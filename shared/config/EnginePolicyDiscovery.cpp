/*
 * Converts the discovery section and its per-method settings to and from JSON. The section hands
 * each key that is present to that method's own reader, which resets its target before reading.
 * The SSDP and SAP readers go one step further and complete an unusable address, so for these two
 * what is written after a read can differ from the text that was read.
 */
#include "shared/config/EnginePolicyDiscovery.h"

#include "shared/config/DocumentJson.h"

namespace ConfigurationObjects {

using nlohmann::json;

namespace {

void fillEmptyAddress(NetworkAddress& address, const char* defaultAddress, int32_t defaultPort) {
  if (address.address.empty()) address.address = defaultAddress;
  if (address.port < 1) address.port = defaultPort;
}

}  // namespace

void DiscoveryCorsano::clear() { resetToDefaults(*this); }

void to_json(json& j, const DiscoveryCorsano& p) {
  j = json{{"enabled", p.enabled}, {"interfaceName", p.interfaceName}, {"security", p.security}, {"tls", p.tls}};
}

void from_json(const json& j, DiscoveryCorsano& p) {
  p.clear();
  getOptional("enabled", p.enabled, j, false);
  getOptional("tls", p.tls, j);
  getOptional("security", p.security, j);
  getOptional("interfaceName", p.interfaceName, j, EMPTY_STRING);
}

void DiscoverySsdp::clear() { resetToDefaults(*this); }

void to_json(json& j, const DiscoverySsdp& p) {
  j = json{{"enabled", p.enabled},
           {"interfaceName", p.interfaceName},
           {"address", p.address},
           {"searchTerms", p.searchTerms},
           {"ageTimeoutMs", p.ageTimeoutMs},
           {"advertising", p.advertising}};
}

void from_json(const json& j, DiscoverySsdp& p) {
  const DiscoverySsdp d;
  p.clear();
  getOptional("enabled", p.enabled, j, false);
  getOptional("interfaceName", p.interfaceName, j);
  getOptional("address", p.address, j);
  // Must follow the read of "address", since it judges what that read left behind. It runs whether
  // or not the method is enabled.
  fillEmptyAddress(p.address, DiscoverySsdp::READ_DEFAULT_ADDRESS, DiscoverySsdp::READ_DEFAULT_PORT);
  getOptional("searchTerms", p.searchTerms, j);
  getOptional("ageTimeoutMs", p.ageTimeoutMs, j, d.ageTimeoutMs);
  getOptional("advertising", p.advertising, j);
}

void DiscoverySap::clear() { resetToDefaults(*this); }

void to_json(json& j, const DiscoverySap& p) {
  j = json{{"enabled", p.enabled},
           {"interfaceName", p.interfaceName},
           {"address", p.address},
           {"ageTimeoutMs", p.ageTimeoutMs},
           {"advertising", p.advertising}};
}

void from_json(const json& j, DiscoverySap& p) {
  const DiscoverySap d;
  p.clear();
  getOptional("enabled", p.enabled, j, false);
  getOptional("interfaceName", p.interfaceName, j);
  getOptional("address", p.address, j);
  fillEmptyAddress(p.address, DiscoverySap::READ_DEFAULT_ADDRESS, DiscoverySap::READ_DEFAULT_PORT);
  getOptional("ageTimeoutMs", p.ageTimeoutMs, j, d.ageTimeoutMs);
  getOptional("advertising", p.advertising, j);
}

void DiscoveryCistech::clear() { resetToDefaults(*this); }

void to_json(json& j, const DiscoveryCistech& p) {
  j = json{{"enabled", p.enabled},
           {"interfaceName", p.interfaceName},
           {"address", p.address},
           {"ageTimeoutMs", p.ageTimeoutMs}};
}

void from_json(const json& j, DiscoveryCistech& p) {
  const DiscoveryCistech d;
  p.clear();
  getOptional("enabled", p.enabled, j, false);
  getOptional("interfaceName", p.interfaceName, j);
  // No completion follows here, so an empty text or a port of 0 stays as it was read.
  getOptional("address", p.address, j);
  getOptional("ageTimeoutMs", p.ageTimeoutMs, j, d.ageTimeoutMs);
}

void DiscoveryTrellisware::clear() { resetToDefaults(*this); }

void to_json(json& j, const DiscoveryTrellisware& p) {
  j = json{{"enabled", p.enabled}, {"security", p.security}};
}

void from_json(const json& j, DiscoveryTrellisware& p) {
  p.clear();
  getOptional("enabled", p.enabled, j, false);
  getOptional("security", p.security, j);
}

// Resets the methods one by one. The section's reader relies on this to drop old contents, so a
// method added to the class must be added here too, or its earlier settings would survive a read
// that lacks its key.
void DiscoveryConfiguration::clear() {
  corsano.clear();
  ssdp.clear();
  sap.clear();
  cistech.clear();
  trellisware.clear();
}

void to_json(json& j, const DiscoveryConfiguration& p) {
  // All five keys are written, even for disabled methods, so reading this output back runs every
  // method's reader, including the SSDP and SAP address completion.
  j = json{{"corsano", p.corsano},
           {"ssdp", p.ssdp},
           {"sap", p.sap},
           {"cistech", p.cistech},
           {"trellisware", p.trellisware}};
}

void from_json(const json& j, DiscoveryConfiguration& p) {
  p.clear();
  getOptional("corsano", p.corsano, j);
  getOptional("ssdp", p.ssdp, j);
  getOptional("sap", p.sap, j);
  getOptional("cistech", p.cistech, j);
  getOptional("trellisware", p.trellisware, j);
}

}  // namespace ConfigurationObjects
