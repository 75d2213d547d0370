/*
 * The constructor generates a certificate and key, writes them into the fixture's temporary
 * directory and creates a data directory beside them. document() then puts those paths into a
 * default policy, and text() serializes it.
 */
#include "TestPolicy.h"

#include <sys/stat.h>

#include <stdexcept>

namespace TestPolicy {

MinimalPolicy::MinimalPolicy(TestPki::KeyType keyType) {
  const TestPki::Identity identity = TestPki::makeLeaf("halvex-test-engine", nullptr, keyType);
  m_certificatePem = identity.certificatePem();
  m_keyPem = identity.keyPem();
  m_certificatePath = m_directory.write("engine-certificate.pem", m_certificatePem);
  m_keyPath = m_directory.write("engine-key.pem", m_keyPem);
  // The key file is readable by its owner only, as a real one would be.
  ::chmod(m_keyPath.c_str(), S_IRUSR | S_IWUSR);
  m_dataDirectory = m_directory.path() + "/data";
  // Owner-only access, like the key file. If this throws, the members already constructed are
  // still destroyed, m_directory among them.
  if (::mkdir(m_dataDirectory.c_str(), S_IRWXU) != 0) throw std::runtime_error("test policy: data directory");
}

ConfigurationObjects::EnginePolicy MinimalPolicy::document() const {
  ConfigurationObjects::EnginePolicy policy;
  policy.dataDirectory = m_dataDirectory;
  policy.networking.defaultNic = INTERFACE_NAME;
  policy.security.certificate.certificate = "@file://" + m_certificatePath;
  policy.security.certificate.key = "@file://" + m_keyPath;
  return policy;
}

std::string MinimalPolicy::text() const { return document().serialize(-1); }

}  // namespace TestPolicy
