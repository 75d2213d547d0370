// What the engine makes of its policy and identity: lower bounds, default
// certificates from the store, paths, the payload map and the node id.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/core/Engine.h"
#include "shared/crypto/CertStore.h"
#include "support/CapturingLogger.h"
#include "support/TestPolicy.h"
#include "support/crypto/TestPki.h"

namespace {

using ConfigurationObjects::EnginePolicy;

// The engine here is initialized but never started; the tests load policies and other inputs and
// ask what became of them. One engine takes many policies in turn, so anything set beside the
// policy, such as a certificate store, stays in force for the following cases until it is set
// again.
class EnginePolicyHandlingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(engine.performInitialization()); }
  void TearDown() override { engine.performCleanup(); }

  // The fixture's policy with one change, through the engine.
  bool apply(const std::function<void(EnginePolicy&)>& change) {
    // Each change is made to a local policy taken from the fixture, so the edits of one case do
    // not reach the next.
    EnginePolicy policy = fixture.document();
    change(policy);
    // Cleared right before the load, so that a line found afterwards comes from this setPolicy
    // call and not from initialization or an earlier case.
    log.clear();
    // The policy goes in as text, so a value read back through getPolicy has passed the engine's
    // parsing as well as its checks. The result is returned instead of asserted because some tests
    // expect a refusal.
    return engine.setPolicy(policy.serialize(-1).c_str());
  }

  // The order of these members matters: they are destroyed from the bottom up, so the engine goes
  // first, while the logger, the log behind it and the fixture's policy still exist.
  CapturingLogger log;
  ScopedLogger scopedLogger{&log};
  TestPolicy::MinimalPolicy fixture;
  Engine engine;
};

// One setting pushed out of its range: set writes the bad value, get reads what the engine kept,
// and after is the value expected there. The getter returns int64_t so that settings of different
// integer types fit one table.
struct BoundCase {
  const char* field;
  std::function<void(EnginePolicy&)> set;
  std::function<int64_t(const EnginePolicy&)> get;
  int64_t after;
  // Looked at only when line is set; a case without a line runs the checks for a silent load
  // instead.
  ILogger::Level level;
  const char* line;  // null: no line
};

// A value out of range is replaced, and the policy is still accepted. The replacement need not be
// the bound itself: jitterMinMs 19 becomes its bound 20, but jitterTrimPercentage -1 becomes 10
// although its line speaks of 0. The last keepalive and TTL values are too large and come down, 61
// to 10 and 256 to 64.
TEST_F(EnginePolicyHandlingTest, ValuesBelowTheirBoundsAreRaisedWithTheirLines) {
  // The expected texts repeat the engine's log lines word for word, so a change of wording has to
  // be made in both places.
  const BoundCase cases[] = {
      {"stickyTidHangSecs", [](EnginePolicy& p) { p.internals.stickyTidHangSecs = 0; },
       [](const EnginePolicy& p) { return p.internals.stickyTidHangSecs; }, 10, ILogger::info,
       "assigning default stickyTidHangSecs to 10 seconds"},
      {"maxEventAgeSecs", [](EnginePolicy& p) { p.timelines.maxEventAgeSecs = 0; },
       [](const EnginePolicy& p) { return p.timelines.maxEventAgeSecs; }, 2592000, ILogger::info,
       "assigning default timeline event age to 30 days"},
      {"maxEvents", [](EnginePolicy& p) { p.timelines.maxEvents = 0; },
       [](const EnginePolicy& p) { return p.timelines.maxEvents; }, 1000, ILogger::info, nullptr},
      {"groomingIntervalSecs", [](EnginePolicy& p) { p.timelines.groomingIntervalSecs = -5; },
       [](const EnginePolicy& p) { return p.timelines.groomingIntervalSecs; }, 1800, ILogger::info,
       "assigning default timeline grooming interval to 30 minutes"},
      {"jitterMinMs", [](EnginePolicy& p) { p.networking.rtpProfile.jitterMinMs = 19; },
       [](const EnginePolicy& p) { return p.networking.rtpProfile.jitterMinMs; }, 20, ILogger::error,
       "rtpJitterMinMs cannot be less than 20"},
      {"jitterMinMs at its bound", [](EnginePolicy& p) { p.networking.rtpProfile.jitterMinMs = 20; },
       [](const EnginePolicy& p) { return p.networking.rtpProfile.jitterMinMs; }, 20, ILogger::error, nullptr},
      {"jitterMaxFactor", [](EnginePolicy& p) { p.networking.rtpProfile.jitterMaxFactor = 0; },
       [](const EnginePolicy& p) { return p.networking.rtpProfile.jitterMaxFactor; }, 1, ILogger::error,
       "rtpJitterMaxFactor cannot be less than 1"},
      {"jitterTrimPercentage", [](EnginePolicy& p) { p.networking.rtpProfile.jitterTrimPercentage = -1; },
       [](const EnginePolicy& p) { return p.networking.rtpProfile.jitterTrimPercentage; }, 10, ILogger::error,
       "rtpJitterTrimPercentage cannot be less than 0"},
      {"jitterUnderrunReductionThresholdMs",
       [](EnginePolicy& p) { p.networking.rtpProfile.jitterUnderrunReductionThresholdMs = 1499; },
       [](const EnginePolicy& p) { return p.networking.rtpProfile.jitterUnderrunReductionThresholdMs; }, 1500,
       ILogger::error, "rtpJitterUnderrunReductionThresholdMs cannot be less than 1500"},
      {"jitterUnderrunReductionAger", [](EnginePolicy& p) { p.networking.rtpProfile.jitterUnderrunReductionAger = 0; },
       [](const EnginePolicy& p) { return p.networking.rtpProfile.jitterUnderrunReductionAger; }, 1, ILogger::error,
       "rtpJitterUnderrunReductionAger cannot be less than 1"},
      {"latePacketSequenceRange", [](EnginePolicy& p) { p.networking.rtpProfile.latePacketSequenceRange = 0; },
       [](const EnginePolicy& p) { return p.networking.rtpProfile.latePacketSequenceRange; }, 5, ILogger::error,
       "rtpProfile.latePacketSequenceRange cannot be less than or equal to 0"},
      {"latePacketTimestampRangeMs", [](EnginePolicy& p) { p.networking.rtpProfile.latePacketTimestampRangeMs = 19; },
       [](const EnginePolicy& p) { return p.networking.rtpProfile.latePacketTimestampRangeMs; }, 20, ILogger::error,
       "rtpProfile.latePacketTimestampRangeMs cannot be less than 20"},
      {"inboundProcessorInactivityMs",
       [](EnginePolicy& p) { p.networking.rtpProfile.inboundProcessorInactivityMs = 249; },
       [](const EnginePolicy& p) { return p.networking.rtpProfile.inboundProcessorInactivityMs; }, 250,
       ILogger::error, "rtpProfile.inboundProcessorInactivityMs cannot be less than 250"},
      {"multicastRejoinSecs", [](EnginePolicy& p) { p.networking.multicastRejoinSecs = 4; },
       [](const EnginePolicy& p) { return p.networking.multicastRejoinSecs; }, 5, ILogger::error,
       "multicastRejoinSecs cannot be less than 5"},
      {"nexpostRtTestIntervalMs", [](EnginePolicy& p) { p.networking.nexpostRtTestIntervalMs = 4999; },
       [](const EnginePolicy& p) { return p.networking.nexpostRtTestIntervalMs; }, 5000, ILogger::error,
       "nexpostRtTestIntervalMs cannot be less than 5000"},
      {"housekeeperIntervalMs", [](EnginePolicy& p) { p.internals.housekeeperIntervalMs = 0; },
       [](const EnginePolicy& p) { return p.internals.housekeeperIntervalMs; }, 100, ILogger::error,
       "housekeeperIntervalMs cannot be less than 100"},
      {"udp streaming port",
       [](EnginePolicy& p) {
         // Streaming is switched on because its settings are checked in that state; the case with
         // streaming off shows a keepalive of 61 passing through unchanged.
         p.networking.npUdpStreaming.enabled = true;
         p.networking.npUdpStreaming.port = -1;
       },
       [](const EnginePolicy& p) { return p.networking.npUdpStreaming.port; }, 0, ILogger::warning,
       "invalid port for UDP streaming, defaulted to 0"},
      {"udp streaming keepalive",
       [](EnginePolicy& p) {
         p.networking.npUdpStreaming.enabled = true;
         p.networking.npUdpStreaming.keepaliveIntervalSecs = 61;
       },
       [](const EnginePolicy& p) { return p.networking.npUdpStreaming.keepaliveIntervalSecs; }, 10, ILogger::warning,
       "invalid kepalive time for UDP streaming, defaulted to 10"},
      {"udp streaming keepalive while streaming is off",
       [](EnginePolicy& p) { p.networking.npUdpStreaming.keepaliveIntervalSecs = 61; },
       [](const EnginePolicy& p) { return p.networking.npUdpStreaming.keepaliveIntervalSecs; }, 61, ILogger::warning,
       nullptr},
      {"udp streaming ttl",
       [](EnginePolicy& p) {
         p.networking.npUdpStreaming.enabled = true;
         // One more than 255, the largest value the eight-bit TTL field of an IP header can hold.
         p.networking.npUdpStreaming.ttl = 256;
       },
       [](const EnginePolicy& p) { return p.networking.npUdpStreaming.ttl; }, 64, ILogger::warning,
       "invalid TTL for UDP streaming, defaulted to 64"},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.field);
    // setPolicy has to succeed for each of these values: a number out of range is repaired, not a
    // reason to refuse the policy.
    ASSERT_TRUE(apply(c.set));
    EXPECT_EQ(c.get(engine.getPolicy()), c.after);
    if (c.line != nullptr) {
      EXPECT_TRUE(log.contains(c.level, c.line));
    } else {
      // Covers both a value that is already good, such as jitterMinMs 20, and one that is replaced
      // without a word, as maxEvents 0 is by 1000. In either case the load may write no error and
      // no warning.
      EXPECT_TRUE(log.find(ILogger::error, "").empty());
      EXPECT_TRUE(log.find(ILogger::warning, "").empty());
      // Info lines are searched for this phrase only, since a normal load writes other info lines,
      // for example the one that names the audio format.
      EXPECT_TRUE(log.find(ILogger::info, "assigning default").empty());
    }
  }
}

// Neither 44100 nor three channels is kept: the engine moves to 16000 and 2. The second policy,
// 8000 with one channel, shows that a supported format is left alone and not forced to the
// fallback.
TEST_F(EnginePolicyHandlingTest, AudioFormatFallsBackSilentlyToSixteenKilohertzStereo) {
  ASSERT_TRUE(apply([](EnginePolicy& p) {
    p.audio.internalRate = 44100;
    p.audio.internalChannels = 3;
  }));
  EXPECT_EQ(engine.getPolicy().audio.internalRate, 16000);
  EXPECT_EQ(engine.getPolicy().audio.internalChannels, 2);
  // This line states the format in use and is no warning: it appears for the replaced format here
  // and for the accepted one below, where it is also the check that the single channel was kept.
  EXPECT_TRUE(log.contains(ILogger::info, "all audio set to rate of 16Khz stereo"));
  EXPECT_TRUE(log.find(ILogger::error, "").empty());

  ASSERT_TRUE(apply([](EnginePolicy& p) {
    p.audio.internalRate = 8000;
    p.audio.internalChannels = 1;
  }));
  EXPECT_EQ(engine.getPolicy().audio.internalRate, 8000);
  EXPECT_TRUE(log.contains(ILogger::info, "all audio set to rate of 8Khz mono"));
}

TEST_F(EnginePolicyHandlingTest, UnreadablePolicyFails) {
  EXPECT_FALSE(engine.setPolicy("{not json"));
  EXPECT_TRUE(log.contains(ILogger::fatal, "setPolicy failed to deserialize!"));
  // A null text is refused through the return value, just like a broken one; the test does not ask
  // for a particular log line.
  EXPECT_FALSE(engine.setPolicy(nullptr));
}

// The rule behind the table: a memory type ignores the file name, a bare file name goes below the
// data directory, and a name with a path in it is taken as it stands. So "mine.db" becomes
// "/var/lib/engine/mine.db", while "sub/mine.db" stays relative and is not placed below that
// directory.
TEST_F(EnginePolicyHandlingTest, DatabasePathFollowsTypeAndName) {
  using ConfigurationObjects::EnginePolicyDatabase;
  struct Case {
    // A plain integer, so that the table can also hold 7, which is expected to end up as a
    // database in memory even though a file name is given.
    uint32_t type;
    const char* fixedFileName;
    std::string expected;
  };
  // Only the returned strings are compared, so the test neither creates nor needs this directory.
  const std::string dir = "/var/lib/engine";
  const Case cases[] = {
      {ConfigurationObjects::dbtMemory, "", ":memory:"},
      {ConfigurationObjects::dbtPagedMemory, "", ":pagedmemory:"},
      {ConfigurationObjects::dbtFile, "", dir + "/halvex-engine.sqlite"},
      {ConfigurationObjects::dbtFile, "mine.db", dir + "/mine.db"},
      {ConfigurationObjects::dbtFile, "/elsewhere/mine.db", "/elsewhere/mine.db"},
      {ConfigurationObjects::dbtFile, "sub/mine.db", "sub/mine.db"},
      {ConfigurationObjects::dbtFile, "c:\\data\\mine.db", "c:\\data\\mine.db"},
      {7, "mine.db", ":memory:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.fixedFileName);
    EnginePolicyDatabase database;
    database.type = static_cast<ConfigurationObjects::DatabaseType_t>(c.type);
    database.fixedFileName = c.fixedFileName;
    EXPECT_EQ(Engine::chooseDatabasePath(database, dir), c.expected);
  }
}

TEST_F(EnginePolicyHandlingTest, NodeIdPlaceholderIsReplacedEverywhereInPaths) {
  const std::string base = fixture.dataDirectory();
  ASSERT_TRUE(apply([&](EnginePolicy& p) {
    // The placeholder appears twice, so replacing just the first one would fail the test.
    p.dataDirectory = base + "/${node_id}/x/${node_id}";
    p.database.type = ConfigurationObjects::dbtFile;
  }));
  // No user identity has been set in this test, so this is the id the engine gave itself at
  // initialization.
  const std::string& nodeId = engine.getIdentity().nodeId;
  const std::string expectedDir = base + "/" + nodeId + "/x/" + nodeId;
  EXPECT_EQ(engine.getPolicy().dataDirectory, expectedDir);
  // The database path and the time-line root both build on the expanded directory. Derived before
  // the replacement, they would still contain the placeholder and point somewhere else than the
  // data directory.
  EXPECT_EQ(engine.getDatabasePath(), expectedDir + "/halvex-engine.sqlite");
  EXPECT_EQ(engine.getPolicy().timelines.storageRoot, expectedDir + "/timelines");
  EXPECT_TRUE(log.contains(ILogger::info, "using '" + expectedDir + "' as the engine root data directory"));
  EXPECT_TRUE(log.contains(ILogger::info, "using '" + expectedDir + "/timelines' as the timeline persistence root "));
}

TEST_F(EnginePolicyHandlingTest, EmptyRtpMapBecomesTheBuiltInMapAndAnOwnMapStays) {
  ASSERT_TRUE(apply([](EnginePolicy&) {}));
  // A reference into the engine's current policy, for use before the next apply only; after that
  // the test calls getPolicy again.
  const auto& map = engine.getPolicy().rtpMap;
  ASSERT_EQ(map.size(), 39u);
  EXPECT_EQ(map.front().name, "ctG711ulaw");
  EXPECT_EQ(map.front().halvexType, 1);
  EXPECT_EQ(map.front().rtpPayloadType, 0);
  EXPECT_EQ(map.back().name, "ctC23200");
  EXPECT_EQ(map.back().halvexType, 47);
  EXPECT_EQ(map.back().rtpPayloadType, 80);
  size_t opusRows = 0;
  for (const auto& row : map) opusRows += row.rtpPayloadType == 118 ? 1 : 0;
  EXPECT_EQ(opusRows, 10u) << "rows that share a payload type are all kept";

  // A map of one's own replaces the built-in one as a whole. Were the two merged, the size below
  // would not be 1.
  ASSERT_TRUE(apply([](EnginePolicy& p) {
    ConfigurationObjects::RtpMapEntry own;
    own.name = "ctOpus8000";
    own.halvexType = 21;
    own.rtpPayloadType = 111;
    p.rtpMap = {own};
  }));
  ASSERT_EQ(engine.getPolicy().rtpMap.size(), 1u);
  EXPECT_EQ(engine.getPolicy().rtpMap[0].rtpPayloadType, 111);
}

// A store with a default engine element and a default authority.
class EngineCertificateDefaultsTest : public EnginePolicyHandlingTest {
 protected:
  void SetUp() override {
    // The base class goes first so that the engine is initialized. The store made below is not
    // handed to it here; a test that wants it calls setCertStore itself.
    EnginePolicyHandlingTest::SetUp();
    const TestPki::Identity authority = TestPki::makeAuthority("halvex-test-ca");
    const TestPki::Identity leaf = TestPki::makeLeaf("halvex-test-store-engine", &authority);
    ASSERT_TRUE(store.create((storeDirectory.path() + "/engine.certstore").c_str(), "00112233"));
    // The tag is how the engine finds this element when a policy names no certificate. The element
    // holds both certificate and key, so one store reference can serve for the two settings.
    ASSERT_TRUE(store.putElementsFromPem("engineElement", leaf.certificatePem().c_str(), leaf.keyPem().c_str(),
                                         "-enginedefault"));
    // Stored without a key: enough for an authority, and the mission test relies on it as the
    // element that cannot supply a certificate and key pair.
    ASSERT_TRUE(store.putElementsFromPem("caElement", authority.certificatePem().c_str(), "", "-cadefault"));
  }

  // TearDown runs before any member is destroyed, so the engine is cleaned up while a store it was
  // given still exists. The store is declared after its directory and is therefore destroyed
  // before it.
  TestPki::TempDir storeDirectory;
  CertStore store;
};

// The store's element steps in as soon as one half of the pair is missing. With a certificate but
// no key, the given certificate is dropped too, since it would not match the key from the store.
TEST_F(EngineCertificateDefaultsTest, EngineCertificateAndAuthorityComeFromTheStore) {
  struct Case {
    const char* name;
    bool withStore;
    bool keepCertificate;
    bool keepKey;
    bool ok;
    std::string certificate;  // expected, when ok
  };
  const std::string fromStore = "@certstore://engineElement";
  const std::string fromFile = "@file://" + fixture.certificatePath();
  const Case cases[] = {
      {"neither given", true, false, false, true, fromStore},
      {"key missing", true, true, false, true, fromStore},
      {"both given", true, true, true, true, fromFile},
      {"neither given, no store", false, false, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in every case, null included, because the engine keeps the store from one policy to the
    // next.
    engine.setCertStore(c.withStore ? &store : nullptr);
    const bool ok = apply([&](EnginePolicy& p) {
      if (!c.keepCertificate) p.security.certificate.certificate.clear();
      if (!c.keepKey) p.security.certificate.key.clear();
    });
    ASSERT_EQ(ok, c.ok);
    if (!ok) {
      // With no pair in the policy and no store to take one from, the whole policy is refused. The
      // remaining checks read a loaded policy, so the loop moves on here.
      EXPECT_TRUE(log.contains(ILogger::fatal, "no default security certificate and/or key provided"));
      continue;
    }
    const auto& certificate = engine.getPolicy().security.certificate;
    EXPECT_EQ(certificate.certificate, c.certificate);
    EXPECT_EQ(certificate.key == fromStore, c.certificate == fromStore) << "certificate and key go together";
    // The line has to appear exactly when the store was used; for a policy with its own pair its
    // presence would be a failure.
    EXPECT_EQ(log.contains(ILogger::info, "using certstore -enginedefault 'engineElement'"), c.certificate == fromStore);
    EXPECT_TRUE(log.contains(ILogger::info, "default security certificate:\n"));
    EXPECT_EQ(engine.getPolicy().timelines.security.certificate, c.certificate) << "time-line signing defaults to it";
    EXPECT_TRUE(log.contains(ILogger::debug, "assigning default certificate for timeline signing"));
  }
}

TEST_F(EngineCertificateDefaultsTest, DefaultAuthorityOnlyForAnEmptyList) {
  engine.setCertStore(&store);
  ASSERT_TRUE(apply([](EnginePolicy&) {}));
  EXPECT_EQ(engine.getPolicy().security.caCertificates, std::vector<std::string>{"@certstore://caElement"});
  EXPECT_TRUE(log.contains(ILogger::info, "using certstore -cadefault 'caElement'"));
  EXPECT_TRUE(log.contains(ILogger::info, "ca certificate:\n"));

  // A list with an entry is kept exactly as given: the store is still set, yet its default
  // authority is not added.
  ASSERT_TRUE(apply([](EnginePolicy& p) { p.security.caCertificates = {"@file:///some/ca.pem"}; }));
  EXPECT_EQ(engine.getPolicy().security.caCertificates, std::vector<std::string>{"@file:///some/ca.pem"});

  // The fixture's own certificate and key remain in the policy, so only the authority is lacking
  // now. Unlike a missing engine certificate, that leaves an empty list and a policy that loads.
  engine.setCertStore(nullptr);
  ASSERT_TRUE(apply([](EnginePolicy&) {})) << "no authority is no error";
  EXPECT_TRUE(engine.getPolicy().security.caCertificates.empty());
}

TEST_F(EnginePolicyHandlingTest, IdentityFallsBackToTheEnginesNodeId) {
  // Serves only as a marker in the table for "the engine's own id". Each case makes a new engine
  // with an id of its own, and the loop puts that one in its place.
  const std::string random = engine.getIdentity().nodeId;
  const std::string given = "{0A1B2C3D-0000-4000-8000-00000000ABCD}";
  struct Case {
    const char* name;
    std::string text;
    std::string nodeId;
    std::string displayName;
    const char* errorLine;
  };
  const Case cases[] = {
      {"empty node id", R"({"nodeId":"","displayName":"Ann"})", random, "Ann", nullptr},
      {"not a GUID", R"({"nodeId":"node-7","displayName":"Bob"})", random, "Bob",
       "invalid user identity nodeId - not a GUID - resetting to '"},
      {"bad JSON", "{oops", random, "", "invalid user identity json configuration"},
      {"a GUID", R"({"nodeId":")" + given + R"(","displayName":"Cy"})", given, "Cy", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine for each case, because an identity set by one case would otherwise be the
    // starting point of the next.
    Engine fresh;
    ASSERT_TRUE(fresh.performInitialization());
    // Read before the identity is set, since this is the id the engine must fall back to.
    const std::string own = fresh.getIdentity().nodeId;
    log.clear();
    fresh.setUserIdentity(c.text.c_str());
    const std::string expected = c.nodeId == random ? own : c.nodeId;
    EXPECT_EQ(fresh.getIdentity().nodeId, expected);
    // A bad node id costs only the id: "node-7" is replaced but "Bob" stays. Text that cannot be
    // parsed leaves the display name empty.
    EXPECT_EQ(fresh.getIdentity().displayName, c.displayName);
    std::string binaryAsText;
    // The engine holds the node id as text and in binary form; turning the binary one back into
    // text shows that both were changed together.
    ASSERT_TRUE(Utils::stringFromNodeId(&fresh.getNodeId(), &binaryAsText));
    EXPECT_EQ(binaryAsText, expected);
    if (c.errorLine != nullptr) {
      EXPECT_TRUE(log.contains(ILogger::error, c.errorLine));
    } else {
      EXPECT_TRUE(log.find(ILogger::error, "").empty());
    }
    fresh.performCleanup();
  }
}

TEST_F(EnginePolicyHandlingTest, MissionIdIsStoredOnTheEngineQueue) {
  engine.setMissionId(nullptr);
  EXPECT_EQ(engine.getMissionId(), "{00000000-0000-0000-0000-000000000000}");
  // This is not a GUID and is stored unchanged, so a mission id does not go through the check that
  // a user's node id does.
  engine.setMissionId("mission-7");
  EXPECT_EQ(engine.getMissionId(), "mission-7");
}

}  // namespace

namespace {

bool isDirectory(const std::string& path) {
  struct stat info;
  // stat has to succeed before the mode is read, as info is not filled in otherwise. A missing
  // path and a plain file both give false, which lets the tests also check that a directory was
  // not made.
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Data and time-line directories: expanded, created, or replaced by a
// directory under the temporary one.
TEST_F(EnginePolicyHandlingTest, DirectoriesAreExpandedAndMadeOrFallBack) {
  TestPki::TempDir temporary;
  // The fallback directory is looked for below the temporary one. Pointing TMPDIR at a directory
  // of the test and removing the two other names leaves a single place where it can be expected.
  setenv("TMPDIR", temporary.path().c_str(), 1);
  unsetenv("TMP");
  unsetenv("TEMP");
  const std::string base = fixture.dataDirectory();
  setenv("HALVEX_TEST_DATA_ROOT", base.c_str(), 1);
  // A path that exists but is no directory, so the engine cannot use it or create it and has to
  // fall back.
  const std::string file = temporary.write("plain-file", "x");
  struct Case {
    const char* name;
    std::string configured;
    std::string expected;
  };
  const std::string fallback = temporary.path() + "/org.halvex/engine";
  // The two ways of naming a variable differ: "$@{NAME}/placed" has the value put in its place,
  // while "$NAME" alone gives the value with "/org.halvex/engine" added. The last two cases share
  // one fallback, so the second of them also shows that a directory already there is accepted.
  const Case cases[] = {
      {"made with its parents", base + "/a/b/c", base + "/a/b/c"},
      {"environment placeholder", "$@{HALVEX_TEST_DATA_ROOT}/placed", base + "/placed"},
      {"leading variable name", "$HALVEX_TEST_DATA_ROOT", base + "/org.halvex/engine"},
      {"empty", "", fallback},
      {"a file", file, fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(apply([&](EnginePolicy& p) { p.dataDirectory = c.configured; }));
    EXPECT_EQ(engine.getPolicy().dataDirectory, c.expected);
    EXPECT_TRUE(isDirectory(c.expected));
    const std::string timelines = c.expected + "/timelines";
    EXPECT_EQ(engine.getPolicy().timelines.storageRoot, timelines);
    EXPECT_TRUE(isDirectory(timelines));
  }

  ASSERT_TRUE(apply([&](EnginePolicy& p) {
    p.dataDirectory = base + "/quiet";
    p.timelines.enabled = false;
  }));
  EXPECT_TRUE(engine.getPolicy().timelines.storageRoot.empty()) << "no time-line root while time lines are off";
  EXPECT_FALSE(isDirectory(base + "/quiet/timelines"));
  // The environment belongs to the whole test process, so later tests must not find names that
  // point to this test's directories.
  unsetenv("TMPDIR");
  unsetenv("HALVEX_TEST_DATA_ROOT");
}

// These tests do not call setCertStore; a mission call names the store by its file, password and
// element.
class EngineMissionTest : public EngineCertificateDefaultsTest {
 protected:
  // Must stay the same path as the one the base class creates the store under.
  std::string storePath() { return storeDirectory.path() + "/engine.certstore"; }
};

TEST_F(EngineMissionTest, CertificateAndKeyComeFromThePolicyOrAStoreFile) {
  // Gives the engine a certificate and key of its own, which the first case uses. The failing
  // cases also show that a store file, once named, is not replaced by that pair when it cannot
  // deliver.
  ASSERT_TRUE(apply([](EnginePolicy&) {}));
  struct Case {
    const char* name;
    std::string file;
    const char* password;
    const char* element;
    bool generated;
  };
  const Case cases[] = {
      {"the policy's", "", nullptr, nullptr, true},
      {"the store's default element", storePath(), "00112233", nullptr, true},
      {"a named element", storePath(), "00112233", "engineElement", true},
      {"an element without a key", storePath(), "00112233", "caElement", false},
      {"a missing element", storePath(), "00112233", "nothing", false},
      {"a wrong password", storePath(), "44556677", nullptr, false},
      {"a missing file", storeDirectory.path() + "/none", "00112233", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    const std::string mission =
        engine.generateMission("a long and random key phrase", 2, "relay.example", "Drill", c.file.c_str(), c.password,
                               c.element);
    // An empty string is the sign of failure, and the error line must appear in exactly those
    // cases.
    EXPECT_EQ(!mission.empty(), c.generated);
    EXPECT_EQ(log.contains(ILogger::error, "no certificate and/or key available for mission generation"),
              !c.generated);
  }
}

TEST_F(EngineMissionTest, SameInputsGiveTheSameGroups) {
  ASSERT_TRUE(apply([](EnginePolicy&) {}));
  // Only the groups are compared, so the test makes no demand on the rest of the mission.
  auto groups = [&] {
    auto mission = nlohmann::json::parse(
        engine.generateMission("phrase for everyone", 3, "relay.example", "Drill", nullptr, nullptr, nullptr));
    return mission["groups"].dump();
  };
  const std::string first = groups();
  // Looking up a missing key in this JSON object yields null, which is written as "null". Without
  // this check two missions lacking groups would count as equal.
  EXPECT_NE(first, "null");
  EXPECT_EQ(first, groups());
}

}  // namespace
