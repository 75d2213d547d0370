// Groups over a real relay link to the test relay, in this process: one TLS
// connection kept across a quick leave and rejoin and closed by housekeeping
// after the linger, multicast failover and the return to the relay, the
// events of a leave, which path each kind of datagram takes, link stops that
// never hold up the engine queue, and no link thread left after a stop.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/Engine.h"
#include "engine/core/EngineRelayLinks.h"
#include "npleaf/Leaf.h"
#include "shared/net/UdpTestDoubles.h"
#include "support/CapturingLogger.h"
#include "support/FakeGroupEngine.h"
#include "support/LinkEventRecorder.h"
#include "support/TestPolicy.h"
#include "support/relay/RelayDouble.h"
#include "support/relay/RelayIdentities.h"

namespace {

using nlohmann::json;
using RelayDouble::IdentityKind;

// The tests also expect this id as the stream id in the relay's registration frame, so the braces
// and the case matter.
constexpr const char* kGroupId = "{5e1a7000-0000-4000-8000-000000000054}";
// An upper bound, not a pause: the waits return as soon as their condition holds, so a generous
// value costs time when something fails and not on a passing run.
constexpr int kWaitMs = 10000;

// Built on first use and shared by the tests of this process, so the certificates are not made
// anew for each test.
RelayDouble::RelayIdentities& identities() {
  static RelayDouble::RelayIdentities shared;
  return shared;
}

// The condition runs on the calling thread and at least once, even with a timeout of zero. It may
// have effects of its own: the failover test runs housekeeping inside it. The deadline is checked
// between calls, so a condition that blocks can overrun it.
bool eventually(const std::function<bool()>& condition, int timeoutMs = kWaitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The names of the threads of this process.
std::multiset<std::string> threadNames() {
  // A multiset, because threads may share a name and the tests check how many carry it. Linux cuts
  // thread names to 15 characters, so a longer name looked up here would never match.
  std::multiset<std::string> names;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') {
        continue;
      }
      // A thread can end between the directory read and this open. The read then leaves the name
      // empty, which adds an entry that no lookup by name counts.
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      names.insert(name);
    }
    closedir(tasks);
  }
  return names;
}

class GroupRelayTest : public ::testing::Test {
 protected:
  // Opens the listener but leaves the engine stopped, so a test can still close the listener or
  // change the policy before anything connects.
  void SetUp() override {
    RelayDouble::ListenerOptions options;
    const RelayDouble::ServerIdentity& identity = identities().server(IdentityKind::caIssued);
    options.chainPem = identity.chainPem;
    options.keyPem = identity.keyPem;
    listener = server.listen(options);
    ASSERT_GT(listener, 0);
  }
  // A test that stops the engine itself clears the flag, which keeps the stop from running twice.
  // The log is printed after the stop so that lines from the shutdown are included, and on failure
  // alone. Lower level numbers are more severe, hence the comparison.
  void TearDown() override {
    if (started) {
      engine.stop();
      engine.performCleanup();
    }
    if (HasFailure()) {
      for (const CapturingLogger::Line& line : log.lines()) {
        if (line.level <= ILogger::warning) {
          std::fprintf(stderr, "logged: %s\n", line.message.c_str());
        }
      }
    }
  }

  // Initialization, policy, subscribers and start go in this order. An ASSERT here leaves this
  // helper and not the calling test, and the flag then stays false, so the teardown does not stop
  // an engine that never started.
  void startEngine(const std::function<void(ConfigurationObjects::EnginePolicy&)>& change = nullptr) {
    ASSERT_TRUE(engine.performInitialization());
    ConfigurationObjects::EnginePolicy policy = fixture.document();
    policy.audio.enabled = false;
    policy.internals.watchdog.enabled = false;
    // One hour, longer than a test waits, so the deadlines that housekeeping serves move when a
    // test calls housekeepAt.
    policy.internals.housekeeperIntervalMs = 3600000;  // housekeeping when the test runs it
    // Applied after the defaults above, so a test can override them; the stalled relay test turns
    // the watchdog back on this way.
    if (change) {
      change(policy);
    }
    ASSERT_TRUE(engine.setPolicy(policy.serialize(-1).c_str()));
    // Both recorders are in place before the start, so events raised from then on are not missed.
    engine.setGroupNotificationSubscriber(&recorder);
    engine.setNexpostNotificationSubscriber(&linkEvents);
    ASSERT_TRUE(engine.start());
    started = true;
  }

  json relayEntry() {
    return {{"host", {{"address", "127.0.0.1"}, {"port", server.port(listener)}}}, {"verifyPeer", false}};
  }
  // A group of that kind on the relay, with a multicast address of this run
  // for its reflect addresses and its failover.
  std::string group(int type = 1, const std::string& id = kGroupId, bool failover = false) {
    // Receive and transmit share one address and port. Each call asks for a port again, so groups
    // made by separate calls do not rely on having the same one.
    const std::string address = testGroup(54);
    const int port = freeUdpPort();
    json document = {{"type", type},
                     {"id", id},
                     {"name", "relay"},
                     {"interfaceName", "lo"},
                     {"rx", {{"address", address}, {"port", port}}},
                     {"tx", {{"address", address}, {"port", port}}},
                     {"nexposts", json::array({relayEntry()})}};
    if (type == 1) {
      document["txAudio"] = json::object();
    }
    if (failover) {
      document["enableMulticastFailover"] = true;
      // One second, the shortest wait in whole seconds, keeps the failover test quick.
      document["multicastFailoverSecs"] = 1;
    }
    return document.dump();
  }

  // Blocks until the work has run on the engine queue, which is why callers can capture their
  // locals by reference.
  void onEngine(const std::function<void()>& work) { engine.getTaskExecutor()->submitAndWait("test", work); }
  // Each round waits for the tasks queued ahead of it, and a task those tasks post is caught by
  // the next round. Four rounds therefore cover a short chain of follow-up tasks. Work on other
  // queues, such as a leaf's own, is not waited for.
  void settle() {
    for (int round = 0; round < 4; ++round) {
      onEngine([] {});
    }
  }
  // The list of links is read on the engine queue. The result is null when there is no link, and
  // it is a plain pointer that is good only while the link exists, so callers keep a group joined
  // while they use it.
  Leaf* firstLeaf() {
    Leaf* leaf = nullptr;
    onEngine([&] {
      if (!engine.getRelayLinks().empty()) {
        leaf = engine.getRelayLinks().front()->getLeaf();
      }
    });
    return leaf;
  }
  // The time is an argument, so a test can jump past a deadline without waiting for it. Values
  // should build on nowMs, which reads the engine's own clock.
  void housekeepAt(uint64_t nowMs) {
    onEngine([&] { engine._internal_performHousekeeping(nowMs); });
  }
  uint64_t nowMs() const { return static_cast<uint64_t>(engine.getClock().nowMs()); }
  // The index counts from zero among the events of that name, so 1 is the second one. A missing
  // event or unparsable detail gives an empty object instead of an exception.
  json connectionDetail(const std::string& name, size_t index) {
    std::vector<GroupEventRecorder::Event> matching;
    for (const GroupEventRecorder::Event& event : recorder.events()) {
      if (event.name == name) {
        matching.push_back(event);
      }
    }
    if (index >= matching.size()) {
      return json::object();
    }
    const json parsed = json::parse(matching[index].detail, nullptr, false);
    return parsed.is_discarded() ? json::object() : parsed.value("groupConnectionDetail", json::object());
  }
  // Stream frames the relay counted from the connection, by path.
  uint64_t streamFrames(int connection, const std::string& path) {
    uint64_t count = 0;
    for (const auto& entry : server.connection(connection).streamFrames) {
      if (entry.first.rfind(path + ":", 0) == 0) {
        count += entry.second;
      }
    }
    return count;
  }

  CapturingLogger log;
  ScopedLogger scopedLogger{&log};
  RelayDouble::Server server;
  int listener = 0;
  TestPolicy::MinimalPolicy fixture;
  GroupEventRecorder recorder;
  LinkEventRecorder linkEvents;
  // Declared after the log, the relay and the recorders, so it is destroyed before them and the
  // subscribers it was given outlive it.
  Engine engine;
  bool started = false;
};

TEST_F(GroupRelayTest, AQuickRejoinKeepsTheConnectionAndHousekeepingClosesItAfterTheLinger) {
  startEngine();
  engine.createGroup(group().c_str());
  engine.joinGroup(kGroupId);
  ASSERT_TRUE(recorder.waitFor("onGroupConnected"));
  const json connected = connectionDetail("onGroupConnected", 0);
  EXPECT_EQ(connected["connectionType"], 2);
  EXPECT_EQ(connected["peer"], "127.0.0.1:" + std::to_string(server.port(listener)));
  const int connection = server.waitForConnection(1, kWaitMs);
  ASSERT_GT(connection, 0);
  ASSERT_TRUE(server.waitForFrames(connection, ProtocolUtils::Op::registerStreamRequest, 1, kWaitMs));
  const RelayDouble::FrameRecord registration = server.connection(connection).frames.back();
  EXPECT_EQ(registration.json.value("streamId", ""), kGroupId);
  EXPECT_EQ(registration.json.value("forwardToUnicastMesh", false), true);
  EXPECT_TRUE(linkEvents.waitFor("connected"));

  // Leave: one left, one disconnected, and the unregistration's own
  // disconnection of the stream raises nothing more.
  engine.leaveGroup(kGroupId);
  ASSERT_TRUE(recorder.waitFor("onGroupDisconnected"));
  // Lets queued tasks finish first, so that a surplus event would already be in the counts below.
  settle();
  EXPECT_EQ(recorder.count("onGroupLeft"), 1u);
  EXPECT_EQ(recorder.count("onGroupDisconnected"), 1u);

  // Back within the linger: the same connection, a second registration.
  engine.joinGroup(kGroupId);
  // The recorder counts from the start of the test, so 2 means one connection before the leave and
  // one after it.
  ASSERT_TRUE(recorder.waitFor("onGroupConnected", 2));
  EXPECT_TRUE(server.waitForFrames(connection, ProtocolUtils::Op::registerStreamRequest, 2, kWaitMs));
  EXPECT_EQ(server.connectionIds().size(), 1u);
  EXPECT_TRUE(server.connection(connection).open);

  engine.leaveGroup(kGroupId);
  ASSERT_TRUE(recorder.waitFor("onGroupDisconnected", 2));
  // Read after the event, so it lies at or slightly after the leave. Stopping 1000 ms short of the
  // linger leaves room for that lag, while 10 ms beyond it is past the end in either case.
  const uint64_t left = nowMs();
  housekeepAt(left + EngineRelayLinks::kLingerMs - 1000);
  EXPECT_FALSE(server.waitForClosed(connection, 300)) << "closed inside the linger";
  housekeepAt(left + EngineRelayLinks::kLingerMs + 10);
  EXPECT_TRUE(server.waitForClosed(connection, kWaitMs));
  settle();
  EXPECT_EQ(recorder.count("onGroupDisconnected"), 2u) << "a stopped link reports nothing to a group that left";
}

TEST_F(GroupRelayTest, FailoverGoesToMulticastAndTheRelayTakesOverSilently) {
  // Closed before the engine starts, so the first attempts must fail. The listener's handle stays
  // in use: the group's document takes its port from it, and it is opened again further down.
  server.stopListener(listener);
  startEngine();
  engine.createGroup(group(1, kGroupId, true).c_str());
  engine.joinGroup(kGroupId);
  ASSERT_TRUE(recorder.waitFor("onGroupJoined"));
  // The link exists only once the group has joined, so its time scale cannot be set earlier.
  Leaf* const leaf = firstLeaf();
  ASSERT_NE(leaf, nullptr);
  leaf->connector().setTimeScale(0.01);  // the link's pauses between attempts

  // Housekeeping finds the failover deadline and sets up the direct path.
  ASSERT_TRUE(eventually([&] {
    // Each poll passes the current time, so the first one after the failover second has run out
    // triggers the switch.
    housekeepAt(nowMs());
    return recorder.count("onGroupConnected") >= 1;
  }));
  json detail = connectionDetail("onGroupConnected", 0);
  EXPECT_EQ(detail["connectionType"], 1);
  EXPECT_EQ(detail["asFailover"], true);

  // The relay comes back: the direct connection goes without an event.
  ASSERT_TRUE(server.startListener(listener));
  ASSERT_TRUE(recorder.waitFor("onGroupConnected", 2, std::chrono::seconds(30)));
  detail = connectionDetail("onGroupConnected", 1);
  EXPECT_EQ(detail["connectionType"], 2);
  // Read with a default, because a relay connection may leave the member out.
  EXPECT_EQ(detail.value("asFailover", false), false);
  settle();
  EXPECT_EQ(recorder.count("onGroupDisconnected"), 0u);

  engine.leaveGroup(kGroupId);
  ASSERT_TRUE(recorder.waitFor("onGroupDisconnected"));
  settle();
  // Runs housekeeping once more after the leave, to show that no failover starts for a group that
  // has left: the connected count must stay at two.
  housekeepAt(nowMs());
  settle();
  EXPECT_EQ(recorder.count("onGroupLeft"), 1u);
  EXPECT_EQ(recorder.count("onGroupDisconnected"), 1u);
  EXPECT_EQ(recorder.count("onGroupConnected"), 2u);
}

// Voice-like traffic (RTP, audio-group blobs) may take the UDP stream;
// presence and raw traffic always go by TLS.
TEST_F(GroupRelayTest, EachKindOfDatagramTakesThePathItsUdpPermissionGives) {
  startEngine([](ConfigurationObjects::EnginePolicy& policy) { policy.networking.npUdpStreaming.enabled = true; });
  const std::string audioId = "{5e1a7000-0000-4000-8000-0000000000a1}";
  const std::string presenceId = "{5e1a7000-0000-4000-8000-0000000000a2}";
  const std::string rawId = "{5e1a7000-0000-4000-8000-0000000000a3}";
  for (const auto& made : {std::make_pair(1, audioId), std::make_pair(2, presenceId), std::make_pair(3, rawId)}) {
    engine.createGroup(group(made.first, made.second).c_str());
    engine.joinGroup(made.second.c_str());
  }
  ASSERT_TRUE(recorder.waitFor("onGroupConnected", 3));
  const int connection = server.waitForConnection(1, kWaitMs);
  ASSERT_EQ(server.connectionIds().size(), 1u) << "one link for the three groups";
  RelayDouble::UdpOffer offer;
  ASSERT_GT(server.offerUdp(connection, offer), 0);
  Leaf* const leaf = firstLeaf();
  // The policy and the relay's offer are not enough by themselves; sending before the link reports
  // UDP active could put voice traffic on TLS and spoil the counts.
  ASSERT_TRUE(eventually([&] { return leaf->isUdpActive(); }));
  settle();
  // Frames may have gone by TLS before UDP became active, so the later check compares against this
  // baseline.
  const uint64_t tlsBefore = streamFrames(connection, "tls");

  // Makes a heap copy without the terminating zero. The copies are handed to the send calls and
  // not freed in this test.
  auto bytes = [](const char* text) {
    const size_t size = std::strlen(text);
    uint8_t* copy = new uint8_t[size];
    std::memcpy(copy, text, size);
    return std::make_pair(copy, size);
  };
  auto blob = bytes("audio blob");
  engine.sendGroupBlob(audioId.c_str(), blob.first, blob.second, R"({"rtpHeader":{"pt":66}})");
  auto rtp = bytes("rtp payload");
  engine.sendGroupRtp(audioId.c_str(), rtp.first, rtp.second, R"({"pt":100,"ssrc":5,"seq":1,"ts":1})");
  auto presenceBlob = bytes("presence blob");
  engine.sendGroupBlob(presenceId.c_str(), presenceBlob.first, presenceBlob.second, "{}");
  auto raw = bytes("raw bytes");
  engine.sendGroupRaw(rawId.c_str(), raw.first, raw.second, "{}");
  settle();
  // The order matters: the settle above runs the sends on the engine queue, and this then waits
  // for what they left on the leaf's queue. Draining the leaf first could miss frames not yet
  // handed over.
  onEngine([&] { leaf->queue().submitAndWait("drain", [] {}); });

  EXPECT_TRUE(eventually([&] { return streamFrames(connection, "udp") >= 2; })) << "the blob and the RTP by UDP";
  EXPECT_TRUE(eventually([&] { return streamFrames(connection, "tls") >= tlsBefore + 2; }))
      << "the presence blob and the raw datagram by TLS";
  // The check for at least two would pass with a third frame still on its way, so a stray one gets
  // time to arrive before the exact count.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(streamFrames(connection, "udp"), 2u);
  // Both blobs count as sent, the audio one by UDP and the presence one by TLS: the event does not
  // depend on the path.
  EXPECT_EQ(recorder.count("onGroupBlobSent"), 2u);
  EXPECT_EQ(recorder.count("onGroupRtpSent"), 1u);
  EXPECT_EQ(recorder.count("onGroupRawSent"), 1u);
}

// Relays that never finish a handshake: every link stop and group deletion
// returns promptly, so no task holds the engine queue anywhere near the
// watchdog's two seconds.
TEST_F(GroupRelayTest, CyclesAgainstAStalledRelayNeverHoldTheEngineQueue) {
  RelayDouble::ListenerOptions options;
  const RelayDouble::ServerIdentity& identity = identities().server(IdentityKind::caIssued);
  options.chainPem = identity.chainPem;
  options.keyPem = identity.keyPem;
  options.neverHandshake = true;
  const int stalled = server.listen(options);
  ASSERT_GT(stalled, 0);
  startEngine([](ConfigurationObjects::EnginePolicy& policy) {
    policy.internals.watchdog.enabled = true;
    // A hang is to show up as a log line, which the last check looks for, and not end the whole
    // test process.
    policy.internals.watchdog.abortOnHang = false;
    policy.internals.watchdog.intervalMs = 4000;
    policy.internals.watchdog.hangDetectionMs = 2000;
  });
  json document = json::parse(group());
  document["nexposts"][0]["host"]["port"] = server.port(stalled);
  for (int cycle = 0; cycle < 20; ++cycle) {
    engine.createGroup(document.dump().c_str());
    engine.joinGroup(kGroupId);
    // Even cycles wait for their connection: cycle 0 for the first, cycle 18 for the tenth. Odd
    // cycles leave at once. The result is ignored, since either state is a valid moment to leave.
    if (cycle % 2 == 0) {
      server.waitForConnection(static_cast<size_t>(cycle / 2 + 1), 2000);  // mid-handshake now and then
    }
    engine.leaveGroup(kGroupId);
    engine.deleteGroup(kGroupId);
  }
  settle();
  EXPECT_EQ(recorder.count("onGroupDeleted"), 20u);
  const TaskExecutor::Statistics_t stats = engine.getTaskExecutor()->getStatistics();
  // In nanoseconds: 1900 times 1000000 is 1.9 seconds, just below the hang limit of 2000 ms set
  // above.
  EXPECT_LT(stats.maxRunNs, 1900ull * 1000000) << "the longest task on the engine queue";
  EXPECT_FALSE(log.contains(ILogger::fatal, "detected hang"));
}

TEST_F(GroupRelayTest, AStopWithJoinedRelayGroupsLeavesNoLinkThread) {
  startEngine();
  engine.createGroup(group(1, kGroupId).c_str());
  engine.createGroup(group(2, "{5e1a7000-0000-4000-8000-0000000000b2}").c_str());
  engine.joinGroup(kGroupId);
  engine.joinGroup("{5e1a7000-0000-4000-8000-0000000000b2}");
  ASSERT_TRUE(recorder.waitFor("onGroupConnected", 2));
  // Taken while connected, to prove that the link's thread carries this name; otherwise a count of
  // zero after the stop would prove nothing.
  const std::multiset<std::string> during = threadNames();
  EXPECT_EQ(during.count("leafQ"), 1u) << "one link for both groups";
  engine.stop();
  engine.performCleanup();
  started = false;
  const std::multiset<std::string> after = threadNames();
  for (const char* name : {"leafQ", "leafReader", "leafRegMonitor", "tcpSslWriter", "skus", "engineMainQ"}) {
    EXPECT_EQ(after.count(name), 0u) << name;
  }
  // The test never deletes a group itself, so these two events come from the stop and the cleanup.
  EXPECT_EQ(recorder.count("onGroupDeleted"), 2u);
}

}  // namespace
