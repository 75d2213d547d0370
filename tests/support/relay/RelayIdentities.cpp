/*
 * Builds the certificates and keys that relay tests present or configure. The constructor makes
 * the shared root, the intermediate under it and the client's identity. Server identities come
 * later: server() looks in a map under a lock and calls make() for a kind it has not seen. make()
 * varies issuer, validity window and chain contents by kind. A separate name table translates
 * kinds to text and back.
 */
#include "support/relay/RelayIdentities.h"

namespace RelayDouble {

namespace {
constexpr long kDay = 24L * 3600;

struct KindName {
  IdentityKind kind;
  const char* name;
};
// Read in both directions by the two lookups below. A kind without an entry here gets the name "?"
// and cannot be found by name.
const KindName kKindNames[] = {
    {IdentityKind::selfSigned, "selfSigned"},
    {IdentityKind::caIssued, "caIssued"},
    {IdentityKind::leafWithIntermediate, "leafWithIntermediate"},
    {IdentityKind::expired, "expired"},
    {IdentityKind::notYetValid, "notYetValid"},
    {IdentityKind::chainWithRoot, "chainWithRoot"},
    {IdentityKind::nonCaIssuer, "nonCaIssuer"},
    {IdentityKind::foreignRootChain, "foreignRootChain"},
};

// An intermediate is made as a leaf signed by the root, with the CA flag set in its specification.
TestPki::Identity makeIntermediate(const std::string& name, const TestPki::Identity& root) {
  TestPki::CertificateSpec spec;
  spec.subject = {{"CN", name}};
  spec.isCa = true;
  spec.serial = 2;
  return TestPki::makeLeaf(name, &root, TestPki::KeyType::ecP256, spec);
}

// Puts the leaf first and appends rest as given, so rest must already run from the leaf's issuer
// upwards. An empty rest makes chainPem equal to certificatePem.
ServerIdentity identityOf(const TestPki::Identity& leaf, const std::string& rest) {
  ServerIdentity identity;
  identity.certificatePem = leaf.certificatePem();
  identity.chainPem = identity.certificatePem + rest;
  identity.keyPem = leaf.keyPem();
  return identity;
}
}  // namespace

const char* identityKindName(IdentityKind kind) {
  for (const KindName& entry : kKindNames) {
    if (entry.kind == kind) {
      return entry.name;
    }
  }
  return "?";
}

// On an unknown name, kind keeps the value the caller gave it.
bool identityKindFromName(const std::string& name, IdentityKind& kind) {
  for (const KindName& entry : kKindNames) {
    if (name == entry.name) {
      kind = entry.kind;
      return true;
    }
  }
  return false;
}

// The intermediate is signed with m_root, so m_root must stay declared before m_intermediate:
// members are initialized in declaration order.
RelayIdentities::RelayIdentities()
    : m_root(TestPki::makeAuthority("relay test root", TestPki::KeyType::ecP256)),
      m_intermediate(makeIntermediate("relay test intermediate", m_root)) {
  m_rootPem = m_root.certificatePem();
  m_intermediatePem = m_intermediate.certificatePem();
  TestPki::CertificateSpec spec;
  spec.serial = 10;
  const TestPki::Identity client = TestPki::makeLeaf("relay test client", &m_root, TestPki::KeyType::ecP256, spec);
  m_clientCertificatePem = client.certificatePem();
  m_clientKeyPem = client.keyPem();
  m_otherKeyPem = TestPki::toPem(TestPki::makeKey(TestPki::KeyType::ecP256).get());
}

// The lock is held while make() runs, so two threads asking for the same kind get one identity.
// The reference stays valid for the life of this object, since map entries do not move and none is
// erased.
const ServerIdentity& RelayIdentities::server(IdentityKind kind) {
  std::lock_guard<std::mutex> lock(m_lock);
  auto found = m_servers.find(kind);
  if (found == m_servers.end()) {
    found = m_servers.emplace(kind, make(kind)).first;
  }
  return found->second;
}

ServerIdentity RelayIdentities::make(IdentityKind kind) {
  TestPki::CertificateSpec spec;
  // Serials follow the enum order: selfSigned gets 100, foreignRootChain 107.
  spec.serial = 100 + static_cast<long>(kind);
  const auto ec = TestPki::KeyType::ecP256;
  switch (kind) {
    case IdentityKind::selfSigned:
      return identityOf(TestPki::makeLeaf("relay self-signed", nullptr, ec, spec), "");
    case IdentityKind::caIssued:
      return identityOf(TestPki::makeLeaf("relay ca-issued", &m_root, ec, spec), "");
    case IdentityKind::leafWithIntermediate:
      return identityOf(TestPki::makeLeaf("relay via intermediate", &m_intermediate, ec, spec), m_intermediatePem);
    case IdentityKind::expired:
      // The validity window runs from 172800 to 86400 seconds before the reference time.
      spec.notBeforeOffset = -2 * kDay;
      spec.notAfterOffset = -kDay;
      return identityOf(TestPki::makeLeaf("relay expired", &m_root, ec, spec), "");
    case IdentityKind::notYetValid:
      spec.notBeforeOffset = kDay;
      spec.notAfterOffset = 2 * kDay;
      return identityOf(TestPki::makeLeaf("relay not yet valid", &m_root, ec, spec), "");
    case IdentityKind::chainWithRoot:
      return identityOf(TestPki::makeLeaf("relay with root", &m_intermediate, ec, spec),
                        m_intermediatePem + m_rootPem);
    case IdentityKind::nonCaIssuer: {
      const TestPki::Identity issuer = TestPki::makeLeaf("relay plain issuer", &m_root, ec, spec);
      // The issuer has serial 106, so its leaf gets 156, outside the 100 to 107 used for the
      // kinds.
      spec.serial += 50;
      return identityOf(TestPki::makeLeaf("relay by plain issuer", &issuer, ec, spec), issuer.certificatePem());
    }
    case IdentityKind::foreignRootChain: {
      // The names match the configured root and intermediate but the keys differ, so matching
      // issuers by name succeeds and checking signatures against the configured root fails.
      const TestPki::Identity root = TestPki::makeAuthority("relay test root", ec);  // same name, other key
      const TestPki::Identity intermediate = makeIntermediate("relay test intermediate", root);
      return identityOf(TestPki::makeLeaf("relay foreign", &intermediate, ec, spec),
                        intermediate.certificatePem() + root.certificatePem());
    }
  }
  // Reached for a value that is no enumerator; all its PEM strings are empty.
  return {};
}

}  // namespace RelayDouble
