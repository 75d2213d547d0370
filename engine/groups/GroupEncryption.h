// A group's datagram encryption: the AES-256-CBC encryptor and decryptor made
// from the group's password and, with a shared IV pool, the pool both of them
// read. Kept apart from Group so that the group's header needs no OpenSSL.
//
// Threads: set up and cleared on "engineMainQ" while nothing sends or
// receives; the send and receive paths then only use the transformers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "shared/runtime/Result.h"

namespace Crypto {
class Transformer;
}
namespace ConfigurationObjects {
class SecurityCertificate;
}

class GroupEncryption {
 public:
  // logContext: the address the group's lines show.
  explicit GroupEncryption(const void* logContext);
  ~GroupEncryption();
  GroupEncryption(const GroupEncryption&) = delete;
  GroupEncryption& operator=(const GroupEncryption&) = delete;

  // Replaces what was set up: nothing for an empty password, else both
  // transformers and, with sharedIvPool, a pool derived from the key and the
  // engine's certificate. A failure leaves no transformer; its message is the
  // line to log after the group's "{%p} ".
  Result setUp(const std::string& password, bool sharedIvPool,
               const ConfigurationObjects::SecurityCertificate& engineCertificate);
  // The pool stays: a pool built later replaces it.
  void clear();

  // Null without a password.
  Crypto::Transformer* encryptor() const { return m_encryptor.get(); }
  Crypto::Transformer* decryptor() const { return m_decryptor.get(); }
  const uint8_t* ivPool() const { return m_ivPool.get(); }
  size_t ivPoolLength() const { return m_ivPoolLength; }

 private:
  Result buildIvPool(const uint8_t* key, const ConfigurationObjects::SecurityCertificate& engineCertificate);

  const void* const m_logContext;
  std::unique_ptr<Crypto::Transformer> m_encryptor;
  std::unique_ptr<Crypto::Transformer> m_decryptor;
  std::unique_ptr<uint8_t[]> m_ivPool;  // the transformers point into it
  size_t m_ivPoolLength = 0;
};
