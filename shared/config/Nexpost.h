// Relay server entries, relay clusters and the report of a relay link's events.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/config/ConfigurationObjectBase.h"
#include "shared/config/NetworkValues.h"

namespace ConfigurationObjects {

// How a relay link picks the entry of its cluster for the next attempt when
// it rolls over: 0 takes the next entry, any other value stays on the current.
enum class ConnectionStrategy_t : uint32_t { nextEntry = 0, stayOnCurrent = 1 };

// One relay server. "certificateKey" is a private key: never log an entry or
// a document holding one.
class Nexpost : public ConfigurationObjectBase {
 public:
  NetworkAddress host;  // required when read
  std::string certificate;
  std::string certificateKey;
  // Checked by default, whether the entry is read or built in code.
  bool verifyPeer = true;
  bool allowSelfSignedCertificate = false;
  std::vector<std::string> caCertificates;
  int32_t transactionTimeoutMs = 5000;
  bool disableMessageSigning = false;
  int32_t connectionTimeoutSecs = 5;
  TcpNetworkTxOptions tcpTxOptions;

  void clear();

  // Same host and port, certificate and key (byte-wise), verification
  // switches, CA lists of equal length where every entry of this list is in
  // the other (duplicates not counted, so it is not symmetric when a list
  // repeats an entry), transaction time-out and message signing.
  // Connection time-out, TCP transmit options and base members take no part.
  bool matches(const Nexpost& other) const;
};

void to_json(nlohmann::json& j, const Nexpost& p);
// Throws when "host" is missing, so a list with such an entry reads as a whole
// failure and keeps its old value.
void from_json(const nlohmann::json& j, Nexpost& p);

class NexpostCluster : public ConfigurationObjectBase {
 public:
  ConnectionStrategy_t connectionStrategy = ConnectionStrategy_t::nextEntry;
  std::vector<Nexpost> nexposts;
  int32_t rolloverSecs = 10;
  int32_t connectionTimeoutSecs = 5;

  void clear();
};

void to_json(nlohmann::json& j, const NexpostCluster& p);
void from_json(const nlohmann::json& j, NexpostCluster& p);

// The report of every relay-link event; never read.
class NexpostConnectionDetail : public ConfigurationObjectBase {
 public:
  std::string internalId;
  std::string host;
  int32_t port = 0;
  uint64_t msToNextConnectionAttempt = 0;  // written only when not 0

  std::string serializeWrapped(int indent = -1) const;
};

void to_json(nlohmann::json& j, const NexpostConnectionDetail& p);

}  // namespace ConfigurationObjects
