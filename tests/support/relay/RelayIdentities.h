// Server and client identities for relay tests, made at test time with the
// test PKI: one root authority and one intermediate shared by all, and server
// certificates of every shape a relay may present.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "support/crypto/TestPki.h"

namespace RelayDouble {

enum class IdentityKind {
  selfSigned,            // a self-signed leaf
  caIssued,              // issued by the root
  leafWithIntermediate,  // issued by the intermediate; the chain sent holds both
  expired,               // issued by the root, no longer valid
  notYetValid,           // issued by the root, valid from tomorrow
  chainWithRoot,         // leaf, intermediate and the self-signed root sent
  nonCaIssuer,           // issued by a leaf that is no authority
  foreignRootChain,      // leaf, intermediate and root of an authority nobody configured
};

const char* identityKindName(IdentityKind kind);
bool identityKindFromName(const std::string& name, IdentityKind& kind);

struct ServerIdentity {
  std::string chainPem;  // what the server presents: its certificate first
  std::string keyPem;
  std::string certificatePem;  // the first certificate alone
};

class RelayIdentities {
 public:
  RelayIdentities();

  // Made on first use and kept.
  const ServerIdentity& server(IdentityKind kind);
  // What a client configures as its CA list.
  const std::string& rootPem() const { return m_rootPem; }
  const std::string& intermediatePem() const { return m_intermediatePem; }
  // A client certificate and key for the link's own identity.
  const std::string& clientCertificatePem() const { return m_clientCertificatePem; }
  const std::string& clientKeyPem() const { return m_clientKeyPem; }
  // Another client key that does not belong to the client certificate.
  const std::string& otherKeyPem() const { return m_otherKeyPem; }

 private:
  ServerIdentity make(IdentityKind kind);

  TestPki::Identity m_root;
  TestPki::Identity m_intermediate;
  std::string m_rootPem;
  std::string m_intermediatePem;
  std::string m_clientCertificatePem;
  std::string m_clientKeyPem;
  std::string m_otherKeyPem;
  std::mutex m_lock;
  std::map<IdentityKind, ServerIdentity> m_servers;
};

}  // namespace RelayDouble
