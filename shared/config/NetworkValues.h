// Small value documents embedded by groups, relay entries, discovery settings
// and discovered services: addresses, transmit options and advertising.
#pragma once

#include <cstdint>
#include <string>

#include "shared/config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

// Priority class of everything a socket sends. Values outside 0..3 are kept
// as read (a JSON -1 is 4294967295); socket code compares it as signed.
enum TxPriority_t : uint32_t { priBestEffort = 0, priSignaling = 1, priVideo = 2, priVoice = 3 };

class NetworkAddress : public ConfigurationObjectBase {
 public:
  std::string address;
  int32_t port = 0;

  void clear();
};

void to_json(nlohmann::json& j, const NetworkAddress& p);
// Resets first, so an address never merges with an earlier one.
void from_json(const nlohmann::json& j, NetworkAddress& p);

class NetworkTxOptions : public ConfigurationObjectBase {
 public:
  static constexpr TxPriority_t DEFAULT_PRIORITY = priVoice;
  // A group's datagrams; a value below 1 leaves the system's default.
  static constexpr int32_t DEFAULT_TTL = 1;

  TxPriority_t priority = DEFAULT_PRIORITY;
  int32_t ttl = DEFAULT_TTL;

  // Documenting changes nothing, not even the flag.
  void initForDocumenting() override {}
};

class TcpNetworkTxOptions : public NetworkTxOptions {
 public:
  // The TCP link to a relay server keeps the system's default.
  static constexpr int32_t DEFAULT_TTL = -1;

  TcpNetworkTxOptions() { ttl = DEFAULT_TTL; }

  void initForDocumenting() override {}
};

void to_json(nlohmann::json& j, const NetworkTxOptions& p);

// Transmit options have no reader of their own: the holder reads them in place
// with its own "ttl" default (NetworkTxOptions::DEFAULT_TTL in a group,
// TcpNetworkTxOptions::DEFAULT_TTL in a relay entry), and only when its key is
// present.
void readNetworkTxOptions(const nlohmann::json& j, NetworkTxOptions& p, int32_t defaultTtl);

class Advertising : public ConfigurationObjectBase {
 public:
  bool enabled = false;
  int32_t intervalMs = 20000;
  bool alwaysAdvertise = false;

  void clear();
};

void to_json(nlohmann::json& j, const Advertising& p);
// Resets first; read through getOptional, so an absent key leaves the
// holder's own values.
void from_json(const nlohmann::json& j, Advertising& p);

}  // namespace ConfigurationObjects
