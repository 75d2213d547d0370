// Group encryption from the document's password: peers with the same
// password (and, with the shared IV pool, the same engine certificate and
// key) understand each other's datagrams; others do not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/groups/Group.h"
#include "shared/crypto/Transformer.h"
#include "support/CapturingLogger.h"
#include "support/FakeGroupEngine.h"
#include "support/GroupFixtures.h"
#include "support/crypto/TestPki.h"

namespace {

using Doc = ConfigurationObjects::Group;

// Checks that groups derive matching or differing encryption from the document's password, its
// lbCrypto flag and the engine's certificate and key. The configure helper makes each group
// through one fake engine and keeps it until the destructor releases it, so several groups live
// side by side in a test. The encrypt and decrypt helpers call the groups' transformers directly,
// without a join or a connection, and pool copies the IV pool out for comparison. A group uses the
// certificate and key the engine holds when it is configured, so tests change them before calling
// configure.
class GroupEncryptionTest : public ::testing::Test {
 protected:
  ~GroupEncryptionTest() override {
    for (Group* group : m_groups) {
      engine.releaseGroup(group);
    }
  }

  Group* configure(const std::string& id, const std::string& password, bool lbCrypto, bool* result = nullptr) {
    Doc doc = GroupFixtures::read(GroupFixtures::rawGroup(id, "239.1.2.3", 5000));
    doc.cryptoPassword = password;
    doc.lbCrypto = lbCrypto;
    Group* group = engine.makeGroup(id);
    // Kept before configuring, so a refused group is released as well.
    m_groups.push_back(group);
    bool ok = false;
    Group::CreationStatus_t status;
    engine.run([&] { ok = group->configure(&doc, &status); });
    if (result != nullptr) *result = ok;
    return group;
  }

  static std::vector<uint8_t> encrypt(Group* group, const std::string& text) {
    std::vector<uint8_t> out(text.size() + Crypto::Transformer::kMaxExpansion);
    const size_t n = group->getEncryptor()->transform(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                                      0, out.data());
    out.resize(n);
    return out;
  }
  // Empty when the decryptor refuses the datagram.
  static std::string decrypt(Group* group, const std::vector<uint8_t>& datagram) {
    std::vector<uint8_t> out(datagram.size());
    const size_t n = group->getDecryptor()->transform(datagram.data(), datagram.size(), 0, out.data());
    return std::string(reinterpret_cast<const char*>(out.data()), n);
  }
  // Copies the bytes so that pools of different groups compare by content, not by address.
  static std::vector<uint8_t> pool(const Group* group) {
    return std::vector<uint8_t>(group->getIvPool(), group->getIvPool() + group->getIvPoolLength());
  }

  FakeGroupEngine engine;

 private:
  std::vector<Group*> m_groups;
};

const std::string kDatagram = "a datagram of some length, longer than one AES block";

TEST_F(GroupEncryptionTest, TheSamePasswordDecryptsAndAnotherDoesNot) {
  for (const bool lbCrypto : {false, true}) {
    SCOPED_TRACE(lbCrypto ? "with the IV pool" : "without the IV pool");
    // The groups of the first round live until the fixture is destroyed, so the suffix keeps the
    // ids of the second apart: A, then A-pool.
    const std::string suffix = lbCrypto ? "-pool" : "";
    Group* sender = configure("A" + suffix, "00112233445566778899aabbccddeeff", lbCrypto);
    Group* peer = configure("B" + suffix, "00112233445566778899AABBCCDDEEFF", lbCrypto);  // the case does not matter
    Group* stranger = configure("C" + suffix, "ffeeddccbbaa99887766554433221100", lbCrypto);
    ASSERT_NE(sender->getEncryptor(), nullptr);

    const std::vector<uint8_t> datagram = encrypt(sender, kDatagram);
    ASSERT_GT(datagram.size(), kDatagram.size());
    EXPECT_EQ(decrypt(peer, datagram), kDatagram);
    // The padding check refuses most wrong keys; the rest give other bytes.
    EXPECT_NE(decrypt(stranger, datagram), kDatagram);
  }
}

TEST_F(GroupEncryptionTest, PasswordsThatAreNotHexadecimalAreRefused) {
  // Declared before scoped, which is given its address and is therefore destroyed first.
  CapturingLogger logger;
  ScopedLogger scoped(&logger);
  bool result = true;
  // "abc" and "0" hold only hexadecimal digits but an odd number of them, 3 and 1, so digits must
  // come in pairs.
  for (const char* password : {"xyz", "abc", "0", "00 11"}) {
    SCOPED_TRACE(password);
    Group* group = configure(std::string("bad-") + password, password, false, &result);
    EXPECT_FALSE(result);
    EXPECT_EQ(group->getEncryptor(), nullptr);
    EXPECT_EQ(group->getDecryptor(), nullptr);
  }
  EXPECT_TRUE(logger.contains(ILogger::error, "Group", "crypto password invalid"));

  Group* plain = configure("plain", "", false, &result);
  EXPECT_TRUE(result);
  EXPECT_EQ(plain->getEncryptor(), nullptr);
}

TEST_F(GroupEncryptionTest, IvPoolsFollowThePasswordAndTheEngineKey) {
  Group* first = configure("A", "0123456789abcdef", true);
  Group* second = configure("B", "0123456789abcdef", true);
  Group* otherPassword = configure("C", "fedcba9876543210", true);
  for (const Group* group : {first, second, otherPassword}) {
    EXPECT_GE(group->getIvPoolLength(), 8192u);
    EXPECT_LE(group->getIvPoolLength(), 9212u);
    EXPECT_EQ(group->getEncryptor()->hasIvPool(), true);
  }
  // The pools are equal without any exchange between the groups: the password and the engine's
  // certificate and key determine the bytes.
  EXPECT_EQ(pool(first), pool(second));
  EXPECT_NE(pool(first), pool(otherPassword));

  // A node with another engine certificate and key builds another pool from
  // the same password, so the first block of its datagrams differs.
  const TestPki::Identity other = TestPki::makeLeaf("another-engine", nullptr, TestPki::KeyType::ecP256);
  // Certificate and key change together as a matching pair. The groups above are already
  // configured and keep the pools they built.
  engine.policy.security.certificate.certificate = other.certificatePem();
  engine.policy.security.certificate.key = other.keyPem();
  Group* otherKey = configure("D", "0123456789abcdef", true);
  EXPECT_EQ(otherKey->getIvPoolLength(), first->getIvPoolLength());  // the length is the password's
  EXPECT_NE(pool(otherKey), pool(first));
  // The password is the same on both sides and only the pool differs, so the comparison is limited
  // to the first 16 bytes, the block the IV affects. A refused datagram gives an empty string, and
  // substr(0, 16) of that is valid and unequal too.
  EXPECT_NE(decrypt(otherKey, encrypt(first, kDatagram)).substr(0, 16), kDatagram.substr(0, 16));
}

TEST_F(GroupEncryptionTest, AnEngineKeyThatCannotBeLoadedFailsThePool) {
  CapturingLogger logger;
  ScopedLogger scoped(&logger);
  // The password is valid and the pool is on, so the unreadable key is the only reason left for a
  // failure.
  engine.policy.security.certificate.key = "not a key";
  bool result = true;
  Group* group = configure("A", "0123456789abcdef", true, &result);
  EXPECT_FALSE(result);
  // The group does not fall back to encrypting without a pool.
  EXPECT_EQ(group->getEncryptor(), nullptr);
  EXPECT_TRUE(logger.contains(ILogger::error, "Group", "createRandomBytesFromPassphrase failed"));
}

}  // namespace
