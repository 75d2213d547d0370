/*
 * Reads, writes and compares relay server entries, reads and writes the clusters that hold them,
 * and writes the report of a relay link's events. A cluster reads its entries through the entry
 * reader, so an entry's required host decides whether the whole list is taken. Defaults come from
 * a default-built object, which keeps them in the class definitions.
 */
#include "shared/config/Nexpost.h"

#include <algorithm>

#include "shared/config/DocumentJson.h"

namespace ConfigurationObjects {

using nlohmann::json;

void Nexpost::clear() { resetToDefaults(*this); }

bool Nexpost::matches(const Nexpost& other) const {
  if (host.address != other.host.address || host.port != other.host.port) return false;
  if (certificate != other.certificate || certificateKey != other.certificateKey) return false;
  if (verifyPeer != other.verifyPeer || allowSelfSignedCertificate != other.allowSelfSignedCertificate) return false;
  if (caCertificates.size() != other.caCertificates.size()) return false;
  // Order does not matter, and each entry is looked up on its own. With equal lengths, {A, B}
  // matches {B, A}; {A, A} matches {A, B}, but {A, B} does not match {A, A}.
  for (const auto& ca : caCertificates) {
    if (std::find(other.caCertificates.begin(), other.caCertificates.end(), ca) == other.caCertificates.end()) {
      return false;
    }
  }
  return transactionTimeoutMs == other.transactionTimeoutMs && disableMessageSigning == other.disableMessageSigning;
}

// The private key goes into the output as it is, so the result falls under the same no-logging
// rule as the entry.
void to_json(json& j, const Nexpost& p) {
  j = json{{"host", documentToJson(p.host)},
           {"certificate", p.certificate},
           {"certificateKey", p.certificateKey},
           {"verifyPeer", p.verifyPeer},
           {"allowSelfSignedCertificate", p.allowSelfSignedCertificate},
           {"caCertificates", p.caCertificates},
           {"transactionTimeoutMs", p.transactionTimeoutMs},
           {"disableMessageSigning", p.disableMessageSigning},
           {"connectionTimeoutSecs", p.connectionTimeoutSecs},
           {"tcpTxOptions", documentToJson(p.tcpTxOptions)}};
}

void from_json(const json& j, Nexpost& p) {
  static const Nexpost d;
  p.clear();
  // Read first, so a missing host throws while the other fields still hold their defaults.
  getRequired("host", p.host, j);
  getOptional("certificate", p.certificate, j);
  getOptional("certificateKey", p.certificateKey, j);
  getOptional("verifyPeer", p.verifyPeer, j, d.verifyPeer);
  getOptional("allowSelfSignedCertificate", p.allowSelfSignedCertificate, j, d.allowSelfSignedCertificate);
  getOptional("caCertificates", p.caCertificates, j);
  getOptional("transactionTimeoutMs", p.transactionTimeoutMs, j, d.transactionTimeoutMs);
  getOptional("disableMessageSigning", p.disableMessageSigning, j, d.disableMessageSigning);
  getOptional("connectionTimeoutSecs", p.connectionTimeoutSecs, j, d.connectionTimeoutSecs);
  // Without the key, the options keep what clear gave them, including the relay ttl of -1. The
  // constant must be the one from TcpNetworkTxOptions, as the base class has its own of the same
  // name with value 1.
  if (const json* options = findKey("tcpTxOptions", j)) {
    readNetworkTxOptions(*options, p.tcpTxOptions, TcpNetworkTxOptions::DEFAULT_TTL);
  }
}

void NexpostCluster::clear() { resetToDefaults(*this); }

void to_json(json& j, const NexpostCluster& p) {
  j = json{{"connectionStrategy", enumToJson(p.connectionStrategy)},
           {"nexposts", documentsToJson(p.nexposts)},
           {"rolloverSecs", p.rolloverSecs},
           {"connectionTimeoutSecs", p.connectionTimeoutSecs}};
}

void from_json(const json& j, NexpostCluster& p) {
  static const NexpostCluster d;
  p.clear();
  getOptional("connectionStrategy", p.connectionStrategy, j, d.connectionStrategy);
  // One entry without a host fails the whole list. It then keeps its old value, which clear has
  // just made empty, and the cluster's remaining keys are still read.
  getOptional("nexposts", p.nexposts, j);
  getOptional("rolloverSecs", p.rolloverSecs, j, d.rolloverSecs);
  getOptional("connectionTimeoutSecs", p.connectionTimeoutSecs, j, d.connectionTimeoutSecs);
}

std::string NexpostConnectionDetail::serializeWrapped(int indent) const {
  return serializeWrappedDocument(*this, "NexpostConnectionDetail", indent);
}

void to_json(json& j, const NexpostConnectionDetail& p) {
  j = json{{"internalId", p.internalId}, {"host", p.host}, {"port", p.port}};
  // A receiver must take a missing key as 0, meaning no waiting time is reported.
  if (p.msToNextConnectionAttempt != 0) j["msToNextConnectionAttempt"] = p.msToNextConnectionAttempt;
}

}  // namespace ConfigurationObjects
