// The security and certificate-store exports as an application reaches them:
// through libhalvex.so loaded by a host program in a child process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/ApiHost.h"
#include "support/HostileFiles.h"
#include "support/TestPolicy.h"
#include "support/crypto/TestPki.h"

namespace {

using nlohmann::json;

// Each test hands this name to runHost with a list of calls written as name=arguments. Answers are
// looked up by name and position, so result("encrypt", 1) is the answer to the second encrypt.
constexpr const char* kHost = "halvex-security-host";

// Looks an element up by its id, so the checks do not depend on the order in which the store lists
// them. An unknown id gives a null json whose members also read as null, which fails the caller's
// comparison without throwing.
json elementOf(const json& descriptor, const std::string& id) {
  for (const json& element : descriptor["certificates"]) {
    if (element["id"] == id) return element;
  }
  return json();
}

TEST(SecurityHostTest, EncryptionRoundTripsThroughTheLibrary) {
  // A decrypt names only a key and works on what the encrypt before it produced, so each pair must
  // stay together. The expected sizes fit rounding up to the next full 16 bytes plus 16 more: 100
  // gives 112 + 16 = 128, and 0 gives 16 + 16 = 32.
  const ApiHost::Run run = ApiHost::runHost(
      kHost, {"encrypt=00112233,100", "decrypt=00112233", "encrypt=00112233,0", "decrypt=00112233", "encrypt=XYZ,10"});
  ASSERT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.result("encrypt", 0), "128");
  EXPECT_EQ(run.result("decrypt", 0), "100 same");
  EXPECT_EQ(run.result("encrypt", 1), "32");
  EXPECT_EQ(run.result("decrypt", 1), "0 same");
  EXPECT_EQ(run.result("encrypt", 2), "-4");
}

TEST(SecurityHostTest, StoreWithPemAndPkcs12PairsReopensWithBothAndSignaturesNeedATrustedSigner) {
  TestPki::TempDir dir;
  const TestPki::Identity authority = TestPki::makeAuthority("Host CA");
  const TestPki::Identity node = TestPki::makeLeaf("node", &authority);
  const TestPki::Identity bundled = TestPki::makeLeaf("bundled", &authority, TestPki::KeyType::ecP256);
  // An authority of its own that is never put into the store, so its signature can be valid and
  // still lead to nothing the store trusts.
  const TestPki::Identity stranger = TestPki::makeAuthority("Stranger");
  const std::vector<uint8_t> p12 = TestPki::makePkcs12("bundlepw", bundled.key.get(), bundled.certificate.get(), {});

  const std::string caFile = dir.write("ca.pem", authority.certificatePem());
  const std::string nodeCert = dir.write("node.pem", node.certificatePem());
  const std::string nodeKey = dir.write("node.key", node.keyPem());
  const std::string p12File = dir.write("bundle.p12", std::string(p12.begin(), p12.end()));
  const std::string strangerCert = dir.write("stranger.pem", stranger.certificatePem());
  const std::string strangerKey = dir.write("stranger.key", stranger.keyPem());
  const std::string store = dir.path() + "/host.store";

  // The order matters. The first describe must come before create to see no store, and close must
  // come before the opens so that the second describe shows what was read back from the file. A
  // verify names no signer and checks the latest sign, so the stranger's sign has to follow both
  // verifies of the node's signature.
  const ApiHost::Run run = ApiHost::runHost(
      kHost, {"describe",
              "create=" + store + ",A1B2C3D4",
              "put-pem=ca," + caFile + ",-,authority",
              "put-pem=node," + nodeCert + "," + nodeKey + ",-enginedefault",
              "put-p12=bundled," + p12File + ",bundlepw,from-p12",
              "close",
              "open=" + store + ",00000000",
              "open=" + store + ",A1B2C3D4",
              "describe",
              "sign=payload," + nodeCert + "," + nodeKey,
              "verify=payload",
              "verify=paylOad",
              "sign=payload," + strangerCert + "," + strangerKey,
              "verify=payload"});
  ASSERT_EQ(run.exitCode, 0);

  const json empty = json::parse(run.result("describe", 0));
  EXPECT_TRUE(empty["certificates"].empty());
  EXPECT_EQ(empty["fileName"], "");
  // A name without a position means the first answer, so put-pem here is the ca element; the
  // node's is checked below.
  for (const char* call : {"create", "put-pem", "close"}) {
    EXPECT_EQ(run.result(call), "0") << call;
  }
  EXPECT_EQ(run.result("put-pem", 1), "0");
  EXPECT_EQ(run.result("put-p12"), "0");
  EXPECT_EQ(run.result("open", 0), "-4") << "wrong password";
  EXPECT_EQ(run.result("open", 1), "0");

  const json described = json::parse(run.result("describe", 1));
  EXPECT_EQ(described["fileName"], store);
  // Stops here on a wrong count, since the lookups below expect exactly the three elements put in
  // before the close.
  ASSERT_EQ(described["certificates"].size(), 3u);
  EXPECT_EQ(elementOf(described, "node")["tags"], "-enginedefault");
  EXPECT_EQ(elementOf(described, "node")["hasPrivateKey"], true);
  EXPECT_EQ(elementOf(described, "bundled")["tags"], "from-p12");
  EXPECT_EQ(elementOf(described, "bundled")["hasPrivateKey"], true);
  EXPECT_EQ(elementOf(described, "bundled")["certificatePem"], bundled.certificatePem());
  EXPECT_EQ(elementOf(described, "ca")["hasPrivateKey"], false);

  EXPECT_EQ(run.result("sign", 0), "ok");
  EXPECT_EQ(run.result("verify", 0), "0");
  EXPECT_EQ(run.result("verify", 1), "-4") << "one changed byte";
  // Signing asks for no trust, only for a certificate and its key; the refusal comes from the
  // verify that follows.
  EXPECT_EQ(run.result("sign", 1), "ok");
  EXPECT_EQ(run.result("verify", 2), "-4") << "a signer that chains to nothing trusted";

  // Nothing the library logged holds a private key.
  EXPECT_EQ(run.count("PRIVATE KEY"), 0u);
}

// The mission without the two members that tell when it was made.
json withoutTimes(const std::string& text) {
  // Parsing throws on an empty string, which is what a refused mission call returns, so such an
  // answer fails the test here at the latest.
  json mission = json::parse(text);
  mission["meta"].erase("created");
  mission["generator"].erase("execMs");
  return mission;
}

TEST(SecurityHostTest, SameMissionCallTwiceDiffersOnlyInItsTimesAndTheEngineCertificateIsTrusted) {
  TestPolicy::MinimalPolicy fixture;
  TestPki::TempDir dir;
  const std::string policy = dir.write("policy.json", fixture.text());
  // Has no issuer and is not the fixture's certificate, so the mission made from the store starts
  // from different certificate material than the engine's own.
  const TestPki::Identity other = TestPki::makeLeaf("other", nullptr);
  const std::string otherCert = dir.write("other.pem", other.certificatePem());
  const std::string otherKey = dir.write("other.key", other.keyPem());
  const std::string store = dir.path() + "/mission.store";
  const std::string args = "mission=a long key phrase,3,relay.example.org,Ops";
  const std::string storeArgs = "mission-store=a long key phrase,3,relay.example.org,Ops," + store + ",0A0B,";

  // The first mission and the first verify run before init and must fail. The payload is signed
  // only once, so the two verifies judge the same signature and differ only in whether the engine
  // exists.
  const ApiHost::Run run = ApiHost::runHost(
      kHost, {args, "create=" + store + ",0A0B", "put-pem=mission," + otherCert + "," + otherKey + ",-enginedefault",
              "sign=payload," + fixture.certificatePath() + "," + fixture.keyPath(), "verify=payload",
              "init=" + policy, args, args, storeArgs, storeArgs, "verify=payload", "shutdown"});
  ASSERT_EQ(run.exitCode, 0) << ::testing::PrintToString(run.lines);
  EXPECT_EQ(run.result("mission", 0), "") << "before initialisation";
  ASSERT_EQ(run.result("init"), "0");

  const std::string first = run.result("mission", 1);
  const std::string second = run.result("mission", 2);
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first, second) << "the generation time differs";
  // Together with the inequality above, this shows that the two removed members account for the
  // whole difference.
  EXPECT_EQ(withoutTimes(first), withoutTimes(second));
  const json mission = json::parse(first);
  // One more group than the 3 in the arguments. The size is asserted first because the check of
  // group 1 below relies on it.
  ASSERT_EQ(mission["groups"].size(), 4u);
  EXPECT_EQ(mission["name"], "Ops");
  EXPECT_EQ(mission["groups"][1]["nexposts"][0]["host"]["address"], "relay.example.org");

  // The engine's own certificate is trusted while the engine exists.
  EXPECT_EQ(run.result("sign"), "ok");
  EXPECT_EQ(run.result("verify", 0), "-4");
  EXPECT_EQ(run.result("verify", 1), "0");

  // The store's element takes part in the derivation: its own groups, again
  // the same on each call.
  const std::string fromStore = run.result("mission-store", 0);
  ASSERT_FALSE(fromStore.empty());
  EXPECT_EQ(withoutTimes(fromStore), withoutTimes(run.result("mission-store", 1)));
  EXPECT_NE(withoutTimes(fromStore)["groups"], withoutTimes(first)["groups"]);
}

TEST(SecurityHostTest, EndlessOrBlockingFilesNamedByThePolicyOrAMissionStoreNeitherEndNorHoldTheHost) {
  const HostileFiles files;
  TestPolicy::MinimalPolicy fixture;
  ConfigurationObjects::EnginePolicy policy = fixture.document();
  // Both files of the policy's certificate are hostile in a different way: one never ends, the
  // other blocks its reader until a writer comes.
  policy.security.certificate.certificate = "@file://" + files.endless();
  policy.security.certificate.key = "@file://" + files.fifo();
  TestPki::TempDir dir;
  const std::string policyFile = dir.write("policy.json", policy.serialize(-1));
  const std::string tail = ",0A0B,";
  // Each call would otherwise read until memory runs out or wait for a
  // writer on "apiCallQ", and the shutdown behind it would never return.
  const ApiHost::Run run = ApiHost::runHost(
      kHost, {"init=" + policyFile, "mission=phrase,1,relay,Ops",
              "mission-store=phrase,1,relay,Ops," + files.fifo() + tail,
              "mission-store=phrase,1,relay,Ops," + files.endless() + tail, "open=" + files.fifo() + ",0A0B",
              "shutdown"},
      {}, 60000);
  // An exit code of 0 shows that the host got past every call, the shutdown included; on failure
  // the printed lines tell how far it came.
  ASSERT_EQ(run.exitCode, 0) << ::testing::PrintToString(run.lines);
  // Unreadable certificate files do not make init itself fail. They show in the mission call,
  // which returns an empty string.
  EXPECT_EQ(run.result("init"), "0");
  EXPECT_EQ(run.result("mission"), "");
  EXPECT_EQ(run.result("mission-store", 0), "");
  EXPECT_EQ(run.result("mission-store", 1), "");
  EXPECT_EQ(run.result("open"), "-4");
  EXPECT_EQ(run.result("shutdown"), "0");
  // The endless file is named twice, by the policy and by one mission-store call. The FIFO is
  // named three times, by the policy, a mission-store call and open, so 2 is only a lower bound
  // there.
  EXPECT_GE(run.count("cannot read '/dev/zero': a character device, not a regular file"), 2u);
  EXPECT_GE(run.count("Cannot open '" + files.fifo() + "': a FIFO, not a regular file"), 2u);
}

}  // namespace
