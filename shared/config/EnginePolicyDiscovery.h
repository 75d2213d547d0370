// The "discovery" section of the engine policy: one settings document per
// discovery method.
//
// The engine puts the policy's default interface into every empty
// "interfaceName", and the discovery manager checks that each enabled method
// has what it needs; these documents check nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/config/ConfigurationObjectBase.h"
#include "shared/config/NetworkValues.h"
#include "shared/config/SecurityCertificate.h"
#include "shared/config/Tls.h"

namespace ConfigurationObjects {

// HTTPS interrogation of devices that announce themselves by SSDP on fixed
// sockets.
class DiscoveryCorsano : public ConfigurationObjectBase {
 public:
  static constexpr const char* MULTICAST_ADDRESS = "239.255.255.250";
  static constexpr const char* BROADCAST_ADDRESS = "255.255.255.255";
  static constexpr int32_t PORT = 1900;

  bool enabled = false;
  std::string interfaceName;
  SecurityCertificate security;  // what this node presents to a device
  Tls tls;                       // how this node checks a device

  void clear();
};

void to_json(nlohmann::json& j, const DiscoveryCorsano& p);
void from_json(const nlohmann::json& j, DiscoveryCorsano& p);

// Reading an SSDP or SAP section always leaves a usable address: an empty
// text and a port below 1 take these, whether or not "address" was given.
class DiscoverySsdp : public ConfigurationObjectBase {
 public:
  static constexpr const char* READ_DEFAULT_ADDRESS = "255.255.255.255";
  static constexpr int32_t READ_DEFAULT_PORT = 1900;

  bool enabled = false;
  std::string interfaceName;
  NetworkAddress address;
  std::vector<std::string> searchTerms;  // carried only
  int32_t ageTimeoutMs = 30000;          // carried only
  Advertising advertising;

  void clear();
};

void to_json(nlohmann::json& j, const DiscoverySsdp& p);
void from_json(const nlohmann::json& j, DiscoverySsdp& p);

class DiscoverySap : public ConfigurationObjectBase {
 public:
  static constexpr const char* READ_DEFAULT_ADDRESS = "224.2.127.254";
  static constexpr int32_t READ_DEFAULT_PORT = 9875;

  bool enabled = false;
  std::string interfaceName;
  NetworkAddress address;  // adverts are received here and sent here
  int32_t ageTimeoutMs = 30000;
  Advertising advertising;

  void clear();
};

void to_json(nlohmann::json& j, const DiscoverySap& p);
void from_json(const nlohmann::json& j, DiscoverySap& p);

// Gateway announcements; the address has no read default.
class DiscoveryCistech : public ConfigurationObjectBase {
 public:
  bool enabled = false;
  std::string interfaceName;
  NetworkAddress address;
  int32_t ageTimeoutMs = 30000;

  void clear();
};

void to_json(nlohmann::json& j, const DiscoveryCistech& p);
void from_json(const nlohmann::json& j, DiscoveryCistech& p);

// Radios found through the platform's service discovery, interrogated over
// HTTPS.
class DiscoveryTrellisware : public ConfigurationObjectBase {
 public:
  static constexpr const char* DNS_SD_SERVICE_TYPE = "_cheetahs._tcp";

  bool enabled = false;
  SecurityCertificate security;

  void clear();
};

void to_json(nlohmann::json& j, const DiscoveryTrellisware& p);
void from_json(const nlohmann::json& j, DiscoveryTrellisware& p);

class DiscoveryConfiguration : public ConfigurationObjectBase {
 public:
  DiscoveryCorsano corsano;
  DiscoverySsdp ssdp;
  DiscoverySap sap;
  DiscoveryCistech cistech;
  DiscoveryTrellisware trellisware;

  void clear();
};

void to_json(nlohmann::json& j, const DiscoveryConfiguration& p);
// Each method is read only when present and on its own: an absent one keeps
// its constructed defaults, with no address fix-up.
void from_json(const nlohmann::json& j, DiscoveryConfiguration& p);

}  // namespace ConfigurationObjects
