// The group's encryption part on its own, and the refusals of configuration
// as the group reports them: each one line, once, at the operation that
// gives up.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/groups/Group.h"
#include "engine/groups/GroupEncryption.h"
#include "shared/crypto/Transformer.h"
#include "support/CapturingLogger.h"
#include "support/FakeGroupEngine.h"
#include "support/GroupFixtures.h"

namespace {

using Doc = ConfigurationObjects::Group;
using ConfigurationObjects::GroupCreationDetail;

// Sets GroupEncryption up directly, then goes through Group::configure to see how refusals are
// reported. The encrypt and decrypt helpers run a text through one object's encryptor and
// another's decryptor, so a round trip shows that two objects set up separately agree. Further
// tests repeat setUp on one object to see what is left of the earlier one, and compare the status
// and the complete error lines of refused group configurations, where withAddress rebuilds the
// address prefix.
const std::string kText = "a datagram of some length, longer than one AES block";

// The buffer starts at the largest size the transform may produce and shrinks to the count it
// returns. The encryptor must exist, so callers rule out a missing one first.
std::vector<uint8_t> encrypt(const GroupEncryption& encryption, const std::string& text) {
  std::vector<uint8_t> out(text.size() + Crypto::Transformer::kMaxExpansion);
  out.resize(encryption.encryptor()->transform(reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0,
                                               out.data()));
  return out;
}

std::string decrypt(const GroupEncryption& encryption, const std::vector<uint8_t>& datagram) {
  std::vector<uint8_t> out(datagram.size());
  const size_t n = encryption.decryptor()->transform(datagram.data(), datagram.size(), 0, out.data());
  return std::string(reinterpret_cast<const char*>(out.data()), n);
}

// %p is spelled by the C library, so the expected prefix is formatted the same way instead of
// being written out.
std::string withAddress(const void* address, const std::string& text) {
  char prefix[32];
  std::snprintf(prefix, sizeof(prefix), "{%p} ", address);
  return prefix + text;
}

TEST(GroupEncryptionPart, SetUpOutcomes) {
  FakeGroupEngine engine;  // its policy's certificate and key feed the pool
  const ConfigurationObjects::SecurityCertificate& certificate = engine.policy.security.certificate;
  struct Case {
    const char* password;
    bool sharedIvPool;
    const char* failure;  // null: set up
  };
  // Both refused passwords have characters outside the hexadecimal digits and also an odd length,
  // 3 and 5. One runs with the pool and one without, and the message is the same.
  const Case cases[] = {
      {"", false, nullptr},
      {"00112233445566778899aabbccddeeff", false, nullptr},
      {"00112233445566778899aabbccddeeff", true, nullptr},
      {"xyz", false, "crypto password invalid"},
      {"00 11", true, "crypto password invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.password) + (c.sharedIvPool ? " with a pool" : ""));
    GroupEncryption sender(nullptr);
    GroupEncryption receiver(nullptr);
    const Result made = sender.setUp(c.password, c.sharedIvPool, certificate);
    // Only the sender's result is examined in detail. The second operand lets the receiver be
    // refused too when the case expects a failure.
    ASSERT_TRUE(receiver.setUp(c.password, c.sharedIvPool, certificate) || c.failure != nullptr);
    if (c.failure != nullptr) {
      EXPECT_FALSE(made);
      EXPECT_EQ(made.message(), c.failure);
      EXPECT_EQ(sender.encryptor(), nullptr);
      EXPECT_EQ(sender.decryptor(), nullptr);
      continue;
    }
    ASSERT_TRUE(made) << made.message();
    // An empty password is accepted and means no encryption. The case ends here because the
    // helpers would dereference a null encryptor.
    if (std::string(c.password).empty()) {
      EXPECT_EQ(sender.encryptor(), nullptr);
      continue;
    }
    EXPECT_EQ(decrypt(receiver, encrypt(sender, kText)), kText);
    EXPECT_EQ(sender.encryptor()->hasIvPool(), c.sharedIvPool);
    EXPECT_EQ(sender.decryptor()->hasIvPool(), c.sharedIvPool);
    if (c.sharedIvPool) {
      EXPECT_GE(sender.ivPoolLength(), 8192u);
      EXPECT_LE(sender.ivPoolLength(), 9212u);
    }
  }
}

TEST(GroupEncryptionPart, ASecondSetUpReplacesTheFirst) {
  FakeGroupEngine engine;
  GroupEncryption encryption(nullptr);
  ASSERT_TRUE(encryption.setUp("0123456789abcdef", false, engine.policy.security.certificate));
  // Shows there was something to replace; without it the null checks below would prove nothing.
  ASSERT_NE(encryption.encryptor(), nullptr);
  ASSERT_TRUE(encryption.setUp("", false, engine.policy.security.certificate));
  EXPECT_EQ(encryption.encryptor(), nullptr);
  EXPECT_EQ(encryption.decryptor(), nullptr);
  // Six characters is an even length, so here only the letters outside the hexadecimal digits can
  // cause the refusal.
  EXPECT_FALSE(encryption.setUp("nothex", false, engine.policy.security.certificate));
  EXPECT_EQ(encryption.encryptor(), nullptr);
}

// Every error line of a refused configuration, whole; the encryption line
// names the group by its address.
TEST(GroupConfigurationFailures, EachRefusalIsOneLineWithItsStatus) {
  struct Case {
    const char* name;
    void (*change)(Doc&);
    GroupCreationDetail::CreationStatus_t status;
    std::string line;  // "{group} " stands for the group's address
  };
  const Case cases[] = {
      {"app transport", [](Doc& doc) { doc.appTransport.enabled = true; }, GroupCreationDetail::csInvalidAppTransport,
       "configure: app transport id '' is not valid"},
      {"password", [](Doc& doc) { doc.cryptoPassword = "not hex"; }, GroupCreationDetail::csCryptoFailure,
       "{group} crypto password invalid"},
      {"output", [](Doc& doc) { doc.audio.outputId = 8; }, GroupCreationDetail::csOutputDeviceFailure,
       "configure: cannot create an output instance for device 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGroupEngine engine;
    engine.missingOutputs = {8};
    CapturingLogger logger;
    ScopedLogger scoped(&logger);
    Doc doc = GroupFixtures::read(GroupFixtures::audioGroup("G1", "239.1.2.3", 5000));
    c.change(doc);
    Group* group = engine.makeGroup("G1");
    // Both results start at values the test does not accept, so a configure that never ran would
    // fail it.
    bool configured = true;
    Group::CreationStatus_t status = GroupCreationDetail::csUndefined;
    engine.run([&] { configured = group->configure(&doc, &status); });
    EXPECT_FALSE(configured);
    EXPECT_EQ(status, c.status);
    std::vector<std::string> errors;
    for (const CapturingLogger::Line& line : logger.lines()) {
      if (line.level == ILogger::error || line.level == ILogger::fatal) {
        EXPECT_EQ(line.tag, "Group");
        errors.push_back(line.message);
      }
    }
    // The marker "{group} " is eight characters long, hence substr(8); rfind with position 0
    // matches only at the start.
    const std::string expected =
        c.line.rfind("{group} ", 0) == 0 ? withAddress(group, c.line.substr(8)) : c.line;
    EXPECT_EQ(errors, std::vector<std::string>{expected});
    engine.releaseGroup(group);
  }
}

}  // namespace
