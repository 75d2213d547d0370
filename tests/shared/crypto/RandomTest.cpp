// RAND_set_rand_method is deprecated, but it is the one way to make OpenSSL's
// generator fail on demand.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <algorithm>
#include <vector>

#include "shared/crypto/Crypto.h"

namespace {

int failingBytes(unsigned char*, int) { return 0; }
int failingStatus() { return 0; }

// Makes OpenSSL's generator fail while it exists.
class FailingGenerator {
 public:
  FailingGenerator() {
    m_method.bytes = failingBytes;
    m_method.status = failingStatus;
    RAND_set_rand_method(&m_method);
  }
  ~FailingGenerator() { RAND_set_rand_method(nullptr); }

 private:
  RAND_METHOD m_method{};
};

TEST(Random, DrawsAreFilledAndDiffer) {
  std::vector<unsigned char> a(64, 0), b(64, 0);
  ASSERT_TRUE(Crypto::randomBytes(a.data(), a.size()));
  ASSERT_TRUE(Crypto::randomBytes(b.data(), b.size()));
  EXPECT_NE(a, b);
  EXPECT_FALSE(std::all_of(a.begin(), a.end(), [](unsigned char v) { return v == 0; }));
  EXPECT_TRUE(Crypto::randomBytes(nullptr, 0));

  // 64 random bits repeat with negligible probability.
  EXPECT_NE(Crypto::random64(), Crypto::random64());
}

TEST(Random, AGeneratorFailureFailsTheRequestInsteadOfHandingOutBytes) {
  unsigned char buffer[16] = {};
  {
    FailingGenerator failing;
    EXPECT_FALSE(Crypto::randomBytes(buffer, sizeof(buffer)));
    EXPECT_THROW(Crypto::random16(), Crypto::RandomGeneratorFailure);
    EXPECT_THROW(Crypto::random32(), Crypto::RandomGeneratorFailure);
    EXPECT_THROW(Crypto::random64(), Crypto::RandomGeneratorFailure);
  }
  EXPECT_TRUE(Crypto::randomBytes(buffer, sizeof(buffer)));
}

}  // namespace
