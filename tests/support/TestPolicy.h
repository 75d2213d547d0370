// The smallest engine policy that tests starting an engine can use: network
// interface "lo", a data directory of its own, and the default certificate
// and key given as "@file://" references to files generated for this fixture.
//
//   TestPolicy::MinimalPolicy fixture;
//   engine.initialize(fixture.text());           // or:
//   auto policy = fixture.document();  policy.audio.enabled = false;  policy.serialize(-1);
//
// Every other value is the policy default; the files go with the fixture.
#pragma once

#include <string>

#include "shared/config/EnginePolicy.h"
#include "crypto/TestPki.h"

namespace TestPolicy {

class MinimalPolicy {
 public:
  static constexpr const char* INTERFACE_NAME = "lo";

  explicit MinimalPolicy(TestPki::KeyType keyType = TestPki::KeyType::ecP256);
  MinimalPolicy(const MinimalPolicy&) = delete;
  MinimalPolicy& operator=(const MinimalPolicy&) = delete;

  // A fresh copy each time, to be changed freely.
  ConfigurationObjects::EnginePolicy document() const;
  // document(), written compact.
  std::string text() const;

  const std::string& dataDirectory() const { return m_dataDirectory; }
  const std::string& certificatePath() const { return m_certificatePath; }
  const std::string& keyPath() const { return m_keyPath; }
  // What the files hold, to compare with what an engine loaded.
  const std::string& certificatePem() const { return m_certificatePem; }
  const std::string& keyPem() const { return m_keyPem; }

 private:
  TestPki::TempDir m_directory;
  std::string m_dataDirectory;
  std::string m_certificatePem;
  std::string m_keyPem;
  std::string m_certificatePath;
  std::string m_keyPath;
};

}  // namespace TestPolicy
