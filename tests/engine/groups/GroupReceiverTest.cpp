// The receive part of a group on its own, through a double of its owner: the
// arrival stage and the group reference its task holds, the audio checks in
// their order (which step takes which datagram), the counting and pacing of
// failures, and the bounded RTCP name cache.
#include "engine/groups/GroupReceiver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/groups/RxStatus.h"
#include "engine/rtp/GroupDatagrams.h"
#include "support/CapturingLogger.h"
#include "support/FakeGroupEngine.h"
#include "support/GroupFixtures.h"
#include "support/GroupReceiveFixtures.h"
#include "support/TaskGate.h"

namespace {

using namespace GroupReceiveFixtures;
using Health = ConfigurationObjects::GroupHealthReport;

// The double reports this as the group's own SSRC, which lets a row of the checks table send a
// datagram that looks like the group's own transmission. The other datagrams use different SSRCs,
// so none of them is taken for an echo by accident.
constexpr uint32_t kOwnSsrc = 0x0E0E0E0E;

// The group as the receiver sees it: every answer settable, every request
// kept in order as a short text ("talker:<ssrc>", "bridges", ...).
class FakeReceiverOwner : public IGroupReceiverOwner {
 public:
  // The configuration is read anew for each double, so a test or table row may change owner.config
  // without the change reaching the next one.
  explicit FakeReceiverOwner(FakeGroupEngine& engine)
      : engine(engine), config(GroupFixtures::read(GroupFixtures::audioGroup("RX", "239.5.5.5", 41000))) {}

  const std::string& getGroupId() const override { return id; }
  const ConfigurationObjects::Group& getConfiguration() const override { return config; }
  bool isReceiving() const override { return receiving; }
  uint32_t ownSsrc() const override { return kOwnSsrc; }
  Crypto::Transformer* rxDecryptor() const override { return nullptr; }
  // Events go to the recorder of the engine, not of this double, so doubles built on one engine
  // share it. A test that builds several has to clear the recorder between them.
  IGroupNotifications* notifications() const override { return &engine.recorder; }
  uint64_t nowMs() const override { return static_cast<uint64_t>(engine.clock.nowMs()); }
  // Holds and releases share one counter, so a zero after a drain shows that they balanced. It is
  // atomic because the arrival stage takes holds on the reading threads while queued tasks give
  // them back.
  void holdGroup() override { ++holds; }
  void releaseGroup() override { --holds; }
  TaskExecutor* workQueue() const override { return engine.getTaskExecutor(); }
  bool hasBridgingTargets() const override { return bridged; }
  void forwardRawToBridges(const uint8_t*, size_t) override { calls.push_back("raw bridges"); }
  void forwardAudioToBridges(uint64_t, const uint8_t*, size_t) override { calls.push_back("bridges"); }
  // 0xFFFF stands for no handler. RTP payload types have seven bits, so no real datagram can match
  // it.
  bool hasRtpHandlers() const override { return handledPayloadType != 0xFFFF; }
  bool takesRtpPayloadType(uint16_t payloadType) const override { return payloadType == handledPayloadType; }
  bool onPresenceDescriptorReceived(const uint8_t*, size_t) override {
    calls.push_back("presence");
    return true;
  }
  // The report is copied at the moment it falls due, so later counting cannot alter what a test
  // sees. Without a receiver set, an empty report is stored, which still keeps the number of
  // reports right.
  void onHealthReportDue() override { reports.push_back(receiver != nullptr ? receiver->health().report() : Health()); }
  // The status a test puts in talkerStatus goes back to the receiver as the talker's result, which
  // is how the failure tests produce late packets without a real talker. The SSRC is recorded in
  // decimal, so 0x61 shows up as "talker:97".
  uint32_t passToTalker(uint64_t, const RtpUtils::RtpHeaderFields_t& fields, const uint8_t*, size_t,
                        uint64_t) override {
    calls.push_back("talker:" + std::to_string(fields.ssrc));
    return talkerStatus;
  }
  // A null alias means that the name is gone and is recorded as "-", so an expiry can be told from
  // a new name.
  void onRtcpNameChanged(uint32_t ssrc, const char* alias) override {
    calls.push_back("name:" + std::to_string(ssrc) + ":" + (alias != nullptr ? alias : "-"));
  }
  const _HalvexNodeId_t& getNodeId() const override { return engine.nodeId; }
  IPooledPacket* allocatePooledPacket(IPooledPacket::PooledPacketType_t type) override {
    return engine.allocatePooledPacket(type);
  }
  const RtpPayloadManager* rtpPayloadManager() const override { return engine.payloadManager.get(); }

  FakeGroupEngine& engine;
  ConfigurationObjects::Group config;
  std::string id = "RX";
  bool receiving = true;
  bool bridged = false;
  uint16_t handledPayloadType = 0xFFFF;
  uint32_t talkerStatus = GroupRx::rxOk;
  std::atomic<int> holds{0};
  // A plain vector without a lock: it is filled by queued tasks, so a test reads it only once the
  // engine has drained.
  std::vector<std::string> calls;  // "engineMainQ"
  std::vector<Health> reports;     // what each report due would show
  // It starts null because the receiver needs its owner at construction and so comes into being
  // after it. A test that wants counters in the reports sets it afterwards.
  GroupReceiver* receiver = nullptr;  // set: reports show its counters
};

class GroupReceiverTest : public ::testing::Test {
 protected:
  GroupReceiverTest() { engine.useBuiltInRtpMap(); }

  // Hands over one datagram without waiting, so its task may still be queued on return. The buffer
  // belongs to the receiver from then on and is not released here. A context of 1 marks RTCP, 0
  // the audio path.
  void arrive(const Bytes& bytes, uint64_t ctx = 0) {
    ReferencedBuffer* buffer =
        engine.allocateInboundReferencedBuffer(bytes.empty() ? nullptr : bytes.data(), bytes.size());
    ASSERT_NE(buffer, nullptr);
    receiver.arrival().onPacketReceived(ctx, buffer);
  }
  // After the drain the task has run, so the owner's calls, the events and the counters can be
  // read from the test's thread.
  void deliver(const Bytes& bytes, uint64_t ctx = 0) {
    arrive(bytes, ctx);
    engine.drain();
  }
  // What the datagrams became: the owner's requests, then the events.
  std::vector<std::string> outcome() {
    std::vector<std::string> seen = owner.calls;
    for (const std::string& name : engine.recorder.names()) {
      seen.push_back(name);
    }
    return seen;
  }

  // The order of these members matters: each one refers to those above it, and they are destroyed
  // in reverse. The receiver goes before its owner, the owner before the engine, and the logger
  // outlives them all.
  CapturingLogger log;
  ScopedLogger scopedLogger{&log};
  FakeGroupEngine engine;
  FakeReceiverOwner owner{engine};
  GroupReceiver receiver{owner, &owner};
};

TEST_F(GroupReceiverTest, EachDatagramTakesOneTaskThatHoldsTheGroupUntilItHasRun) {
  const Bytes ranger(GroupDatagrams::RANGER_PACKET_CONTENT,
                     GroupDatagrams::RANGER_PACKET_CONTENT + GroupDatagrams::kRangerSize);
  deliver(Bytes{});
  deliver(ranger);
  EXPECT_EQ(owner.holds.load(), 0);
  EXPECT_EQ(receiver.health().traffic().packets, 0u) << "dropped on arrival, before any task";
  EXPECT_TRUE(log.contains(ILogger::warning, "Group", "no data in inbound packet"));

  // While the gate's task occupies the queue, the two datagrams behind it cannot run, so the count
  // of holds stays at two long enough to be read. Without the gate the tasks might finish before
  // the check.
  TaskGate gate;
  engine.getTaskExecutor()->submit("gate", gate.task());
  ASSERT_TRUE(gate.waitUntilEntered());
  arrive(rtp(1, 0x51));
  arrive(rtp(2, 0x52));
  EXPECT_EQ(owner.holds.load(), 2) << "one hold per queued datagram";
  gate.open();
  engine.drain();
  EXPECT_EQ(owner.holds.load(), 0);
  // The SSRCs appear in decimal, 0x51 as 81 and 0x52 as 82, in the order of arrival.
  EXPECT_EQ(owner.calls, (std::vector<std::string>{"talker:81", "talker:82"}));
  EXPECT_EQ(receiver.health().traffic().packets, 2u);
  EXPECT_EQ(engine.packetsOutstanding(), 0);
}

// A read of the reader's comes whole: one task (one hold on the group) per
// read, its datagrams in order, and the group's room counted in datagrams:
// the part of a read beyond it is released at once and counted.
TEST_F(GroupReceiverTest, AReadTakesOneTaskAndCountsItsDatagramsAgainstTheRoom) {
  constexpr uint32_t kRead = 7;
  // Three reads more than the whole reads that fit, so between 15 and 21 datagrams find no room
  // whatever the bound is. With a bound of 100, for example, it would be 17 reads and 119
  // datagrams, of which 19 are refused and the 15th read is taken only in part.
  constexpr uint32_t kReads = GroupReceiver::kMaxTasksInFlight / kRead + 3;
  constexpr uint32_t kTaken = GroupReceiver::kMaxTasksInFlight;
  const int before = engine.inboundBuffersOutstanding();
  {
    TaskGate gate;
    engine.getTaskExecutor()->submit("gate", gate.task());
    ASSERT_TRUE(gate.waitUntilEntered());
    // Every datagram gets its own SSRC, so the owner's calls show exactly which ones got in and in
    // what order.
    uint32_t ssrc = 1;
    for (uint32_t read = 0; read < kReads; ++read) {
      ReferencedBuffer* buffers[kRead];
      for (ReferencedBuffer*& buffer : buffers) {
        const Bytes bytes = rtp(1, ssrc++);
        buffer = engine.allocateInboundReferencedBuffer(bytes.data(), bytes.size());
        ASSERT_NE(buffer, nullptr);
      }
      receiver.arrival().onPacketsReceived(0, buffers, kRead);
    }
    EXPECT_EQ(receiver.tasksInFlight(), kTaken);
    // The division rounds up because a read that got in only partly still takes a task and a hold,
    // while one refused entirely takes none. A bound of 100 would give 106 / 7 = 15 holds.
    EXPECT_EQ(owner.holds.load(), static_cast<int>((kTaken + kRead - 1) / kRead)) << "one task per read that got in";
    EXPECT_EQ(engine.inboundBuffersOutstanding() - before, static_cast<int>(kTaken))
        << "what did not fit is released before the queue moves";
    gate.open();
    engine.drain();
  }
  // The earliest datagrams keep their places and the later ones are refused, so the SSRCs seen run
  // from 1 to the bound without a gap.
  std::vector<std::string> expected;
  for (uint32_t ssrc = 1; ssrc <= kTaken; ++ssrc) {
    expected.push_back("talker:" + std::to_string(ssrc));
  }
  EXPECT_EQ(owner.calls, expected);
  EXPECT_EQ(owner.holds.load(), 0);
  EXPECT_EQ(receiver.tasksInFlight(), 0u);
  EXPECT_EQ(engine.inboundBuffersOutstanding(), before);
  EXPECT_EQ(receiver.health().report().inboundRtpPacketAllocationFailures, kReads * kRead - kTaken);
  EXPECT_TRUE(log.contains(ILogger::warning, "Group",
                           "receive work full - " + std::to_string(kReads * kRead - kTaken) + " inbound datagrams"));
}

// Reading threads (several connections and relay links feed one group) hand
// reads of every size while the engine queue takes them: each thread's
// datagrams go on in the order it handed them, every buffer is given back
// once, and what the room refused is counted, nothing lost between.
TEST_F(GroupReceiverTest, ReadsFromSeveralThreadsGoOnInOrderAndEveryBufferOnce) {
  constexpr uint32_t kThreads = 4;
  // This must stay below 100000, the distance between the threads' SSRC ranges. Thread 0 uses
  // 100000 to 102999 and thread 3 uses 400000 to 402999, so an SSRC tells both its thread and its
  // place in that thread's sequence.
  constexpr uint32_t kPerThread = 3000;
  const int before = engine.inboundBuffersOutstanding();
  std::vector<std::thread> readers;
  for (uint32_t t = 0; t < kThreads; ++t) {
    readers.emplace_back([&, t] {
      uint32_t next = 0;
      // The read size runs from 1 to 32 and then starts again at 1.
      for (uint32_t size = 1; next < kPerThread; size = size % 32 + 1) {
        ReferencedBuffer* buffers[32];
        uint32_t count = 0;
        // The second condition cuts the last read short. One pass over the sizes is 528 datagrams,
        // so after five passes and the sizes 1 to 26 only 9 are left for the read of 27. The count
        // passed on is therefore the number filled, not the size.
        for (; count < size && next < kPerThread; ++count, ++next) {
          const Bytes bytes = rtp(1, (t + 1) * 100000 + next);
          buffers[count] = engine.allocateInboundReferencedBuffer(bytes.data(), bytes.size());
        }
        if (size == 1) {
          receiver.arrival().onPacketReceived(0, buffers[0]);  // as a relay link hands one over
        } else {
          receiver.arrival().onPacketsReceived(0, buffers, count);
        }
        // True when the read just handed over reached or crossed a multiple of 512, as at 528
        // after a read of 32. The occasional yield lets the queue and the other readers in
        // between.
        if (next % 512 < size) {
          std::this_thread::yield();
        }
      }
    });
  }
  // The readers have to be finished before the drain, or new datagrams could still be queued
  // behind it.
  for (std::thread& reader : readers) {
    reader.join();
  }
  engine.drain();
  // Refusals are added to the health report by a task, so those that came after the last queued
  // task would otherwise be missing from the sum below. The queue is empty here, so this datagram
  // is sure of its room.
  deliver(rtp(1, (kThreads + 1) * 100000));  // its task counts what was shed since the last one
  ASSERT_EQ(owner.calls.back(), "talker:" + std::to_string((kThreads + 1) * 100000));
  // The extra datagram belongs to no reader: its SSRC of 500000 would give thread index 4, and it
  // would make the total one too high.
  owner.calls.pop_back();
  std::vector<uint32_t> last(kThreads, 0);
  for (const std::string& call : owner.calls) {
    // For "talker:201500" this gives 201500, and the division below gives 2 - 1 = 1, the second
    // thread.
    const uint32_t ssrc = static_cast<uint32_t>(std::stoul(call.substr(call.find(':') + 1)));
    const uint32_t thread = ssrc / 100000 - 1;
    ASSERT_LT(thread, kThreads) << call;
    // Strictly greater also catches a datagram delivered twice. Gaps are allowed, since a refused
    // datagram leaves one.
    EXPECT_GT(ssrc, last[thread]) << "out of order: " << call;
    last[thread] = ssrc;
  }
  // Each of the 12000 datagrams was either passed to the talker or counted as refused. How many
  // fall on each side depends on timing, so only the sum can be checked.
  EXPECT_EQ(owner.calls.size() + receiver.health().report().inboundRtpPacketAllocationFailures,
            static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(engine.inboundBuffersOutstanding(), before);
  EXPECT_EQ(owner.holds.load(), 0);
  EXPECT_EQ(receiver.tasksInFlight(), 0u);
}

// One datagram into a fresh receiver per row, and which step took it.
TEST_F(GroupReceiverTest, AudioDatagramsMeetTheChecksInTheirOrder) {
  using Setup = std::function<void(FakeReceiverOwner&)>;
  const Bytes cas = InboundRtpFixtures::datagram(0, 0, Bytes(4, 0), 123, false, nullptr, 0);
  // The SSRC is 0x44, which the log line checked after the table prints as 68.
  Bytes rfc4733 = InboundRtpFixtures::datagram(1, 160, Bytes(8, 0x01), 101, false, nullptr, 0x44);
  struct Case {
    const char* name;
    Setup setup;
    Bytes datagram;
    uint64_t ctx;
    std::vector<std::string> expected;
    // A pointer to the counter lets each row name its own, while the sum of the failure counters,
    // checked for every row, shows that no other one moved.
    uint64_t Health::*counter;  // the failure counted, or null
  };
  const std::vector<Case> cases = {
      {"not RTP", {}, Bytes{1, 2, 3}, 0, {}, &Health::notRtpErrors},
      {"a talker", {}, rtp(1, 0x61), 0, {"talker:97"}, nullptr},
      {"our own stream", {}, rtp(1, kOwnSsrc), 0, {}, nullptr},
      {"our own stream, looped back on purpose", [](FakeReceiverOwner& o) { o.config.allowLoopback = true; },
       rtp(1, kOwnSsrc), 0, {"talker:" + std::to_string(kOwnSsrc)}, nullptr},
      {"Cisco CAS", {}, cas, 0, {}, nullptr},
      {"a transmit-begin notification", {}, txBeginNotification(0x99, RtpUtils::kMaxTalkerHeaderBytes), 0,
       {"talker:153"}, nullptr},
      {"a transmit-begin notification of our own stream", {},
       txBeginNotification(kOwnSsrc, RtpUtils::kMaxTalkerHeaderBytes), 0, {}, nullptr},
      {"a transmit-begin notification too long", {}, txBeginNotification(0x99, RtpUtils::kMaxTalkerHeaderBytes + 1),
       0, {}, nullptr},
      {"RTCP on its context", {}, rtcpSrSdes(0x77, "alpha"), 1, {"name:119:alpha"}, nullptr},
      {"bridged, forwarding", [](FakeReceiverOwner& o) { o.bridged = true; }, rtp(1, 0x61), 0, {"bridges"}, nullptr},
      {"bridged, forwarding a blob", [](FakeReceiverOwner& o) { o.bridged = true; },
       audioBlob(5, _HalvexNodeId_t{}, Bytes{9, 8, 7}), 0, {"bridges"}, nullptr},
      {"bridged, dropping",
       [](FakeReceiverOwner& o) {
         // With bridging targets present, the value of bom decides the way: left as configured the
         // datagram goes to the bridges, with 1 it ends here, and with 2 it goes on to the talker
         // as if there were no bridge.
         o.bridged = true;
         o.config.bom = static_cast<decltype(o.config.bom)>(1);
       },
       rtp(1, 0x61), 0, {}, nullptr},
      {"bridged, playing here",
       [](FakeReceiverOwner& o) {
         o.bridged = true;
         o.config.bom = static_cast<decltype(o.config.bom)>(2);
       },
       rtp(1, 0x61), 0, {"talker:97"}, nullptr},
      {"an application payload type", [](FakeReceiverOwner& o) { o.handledPayloadType = kUlaw; }, rtp(1, 0x61), 0,
       {"onGroupRtpReceived"}, nullptr},
      {"a blob", {}, audioBlob(5, _HalvexNodeId_t{}, Bytes{9, 8, 7}), 0, {"onGroupBlobReceived"}, nullptr},
      {"ignored audio", [](FakeReceiverOwner& o) { o.config.ignoreAudioTraffic = true; }, rtp(1, 0x61), 0, {},
       nullptr},
      {"telephone events", [](FakeReceiverOwner& o) { o.config.rfc4733RtpPayloadId = 101; }, rfc4733, 0, {},
       nullptr},
      {"a payload type without decoder", {}, rtp(1, 0x61, nullptr, 77), 0, {}, &Health::unsupportDecoderErrors},
      {"a translated payload type",
       [](FakeReceiverOwner& o) {
         // The datagram arrives with payload type 96 and is handled as kUlaw, so it reaches the
         // talker. The 97 in the expected call is its SSRC, 0x61, not a payload type.
         ConfigurationObjects::RtpPayloadTypeTranslation translation;
         translation.external = 96;
         translation.halvex = kUlaw;
         o.config.inboundRtpPayloadTypeTranslations.push_back(translation);
       },
       rtp(1, 0x61, nullptr, 96), 0, {"talker:97"}, nullptr},
      {"while not receiving", [](FakeReceiverOwner& o) { o.receiving = false; }, rtp(1, 0x61), 0, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder belongs to the shared engine, so events of the previous row would otherwise
    // count for this one.
    engine.recorder.clear();
    FakeReceiverOwner rowOwner(engine);
    // Many rows leave the setup empty, and calling an empty std::function throws.
    if (c.setup) c.setup(rowOwner);
    GroupReceiver rowReceiver(rowOwner, &rowOwner);
    ReferencedBuffer* buffer = engine.allocateInboundReferencedBuffer(c.datagram.data(), c.datagram.size());
    ASSERT_NE(buffer, nullptr);
    rowReceiver.arrival().onPacketReceived(c.ctx, buffer);
    // The queued task uses the row's receiver and owner, which are gone at the end of this pass,
    // so it has to finish first.
    engine.drain();
    std::vector<std::string> seen = rowOwner.calls;
    for (const std::string& name : engine.recorder.names()) seen.push_back(name);
    EXPECT_EQ(seen, c.expected);
    const Health& health = rowReceiver.health().report();
    const uint64_t failures = health.notRtpErrors + health.unsupportDecoderErrors + health.decryptionErrors;
    EXPECT_EQ(failures, c.counter != nullptr ? 1u : 0u);
    if (c.counter != nullptr) {
      EXPECT_EQ(health.*c.counter, 1u);
    }
    // This holds for the rows that drop their datagram too, even for bytes that are not RTP and
    // for a group that is not receiving.
    EXPECT_EQ(rowReceiver.health().traffic().packets, 1u) << "every datagram that reaches the task counts";
    EXPECT_EQ(rowOwner.holds.load(), 0);
  }
  // The log is shared by all rows, so the lines written by single rows can be looked for once the
  // table is through.
  EXPECT_TRUE(log.contains(ILogger::info, "Group", "RFC4733: ssrc=68"));
  EXPECT_TRUE(log.contains(ILogger::error, "Group", "cannot locate decoder for payload type 77"));
  EXPECT_EQ(engine.packetsOutstanding(), 0);
}

// Counted every time; the line and the report at most once per interval,
// the report already showing the new count but the previous error time.
// Raw datagrams of a bridged group: each reaches the application, but one
// that comes back moments after it was forwarded (the bridge's own send) is
// not forwarded again.
TEST_F(GroupReceiverTest, ARawDatagramBackFromTheBridgeIsNotForwardedAgain) {
  owner.config.type = ConfigurationObjects::Group::gtRaw;
  owner.bridged = true;
  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  const Bytes other = {'o', 't', 'h', 'e', 'r'};
  // The clock stands still in this loop, so all twenty copies fall into one window. The first is
  // forwarded and the other nineteen are not, which with the different datagram after them makes
  // two forwards but 21 events to the application.
  for (int loop = 0; loop < 20; ++loop) {
    deliver(hello);
  }
  deliver(other);
  EXPECT_EQ(owner.calls, (std::vector<std::string>{"raw bridges", "raw bridges"}));
  EXPECT_EQ(engine.recorder.count("onGroupRawReceived"), 21u);

  // After the window the same bytes are a new datagram.
  owner.calls.clear();
  // Moving on by exactly the window is enough for the bytes to count as new. The first copy is
  // then forwarded and opens a new window, which stops the second.
  engine.clock.advanceMs(static_cast<int64_t>(RecentDatagrams::kWindowMs));
  deliver(hello);
  deliver(hello);
  EXPECT_EQ(owner.calls, (std::vector<std::string>{"raw bridges"}));
}

TEST_F(GroupReceiverTest, FailuresAreAlwaysCountedAndReportedAtMostOncePerInterval) {
  // Needed for the checks on owner.reports: without it the stored reports would be empty.
  owner.receiver = &receiver;
  owner.talkerStatus = GroupRx::rxLatePacket;
  const uint64_t start = static_cast<uint64_t>(engine.clock.nowMs());
  deliver(rtp(1, 0x61));
  engine.clock.advanceMs(1000);
  deliver(rtp(2, 0x61));
  // Together with the 1000 ms already passed this makes exactly one interval since the first
  // report, which is enough for the next one.
  engine.clock.advanceMs(RxHealth::kHealthReportIntervalMs - 1000);
  deliver(rtp(3, 0x61));

  EXPECT_EQ(receiver.health().report().latePacketsDiscarded, 3u);
  EXPECT_EQ(receiver.health().report().lastErrorTs, start + RxHealth::kHealthReportIntervalMs);
  ASSERT_EQ(owner.reports.size(), 2u);
  // The first failure is reported at once, with a count of 1 and an error time of 0, as there was
  // none before. The second, 1000 ms later, is only counted. The third brings the second report,
  // with a count of 3 and the error time of the second failure.
  EXPECT_EQ(owner.reports[0].latePacketsDiscarded, 1u);
  EXPECT_EQ(owner.reports[0].lastErrorTs, 0u);
  EXPECT_EQ(owner.reports[1].latePacketsDiscarded, 3u);
  EXPECT_EQ(owner.reports[1].lastErrorTs, start + 1000);
  EXPECT_EQ(log.count(ILogger::error, "Group", "late packet discarded"), 2u);

  // A talker's uncounted results count nothing.
  for (uint32_t status : {GroupRx::rxSubchannelTagMismatch, GroupRx::rxHeaderOnly, GroupRx::rxIgnoredSource}) {
    owner.talkerStatus = status;
    deliver(rtp(4, 0x61));
  }
  EXPECT_EQ(owner.reports.size(), 2u);
  EXPECT_EQ(receiver.health().report().lastErrorTs, start + RxHealth::kHealthReportIntervalMs);
}

TEST_F(GroupReceiverTest, RtcpNamesReachTheirTalkersOnceAndExpireWithTheirTimeout) {
  deliver(rtcpSrSdes(0x77, "alpha"), 1);
  deliver(rtcpSrSdes(0x77, "alpha"), 1);
  deliver(rtcpSrSdes(0x77, "alp"), 1);  // a prefix of the name changes nothing
  deliver(rtcpSrSdes(0x77, "bravo"), 1);
  deliver(rtcpSrSdes(0x77, "a name longer than sixteen"), 1);
  // Five datagrams give three calls, since the repeated name and its prefix are passed over. The
  // long name is cut to its first 16 characters, both in the call and in the cache.
  EXPECT_EQ(owner.calls,
            (std::vector<std::string>{"name:119:alpha", "name:119:bravo", "name:119:a name longer th"}));
  EXPECT_STREQ(receiver.rtcpNames().aliasFor(0x77), "a name longer th");

  owner.calls.clear();
  const int32_t timeout = owner.config.rtpProfile.rtcpPresenceTimeoutMs;
  // The clock has not moved since the last name arrived, so its age is now one millisecond short
  // of the timeout and it has to survive. One more millisecond makes the age equal to the timeout,
  // which is enough to expire it.
  engine.clock.advanceMs(timeout - 1);
  engine.run([&] { receiver.expireRtcpPresence(static_cast<uint64_t>(engine.clock.nowMs())); });
  EXPECT_TRUE(owner.calls.empty());
  engine.clock.advanceMs(1);
  engine.run([&] { receiver.expireRtcpPresence(static_cast<uint64_t>(engine.clock.nowMs())); });
  EXPECT_EQ(owner.calls, (std::vector<std::string>{"name:119:-"}));
  EXPECT_EQ(receiver.rtcpNames().aliasFor(0x77), nullptr);
}

TEST_F(GroupReceiverTest, AFloodOfNamedSsrcsStopsAtTheCacheBound) {
  for (uint32_t ssrc = 1; ssrc <= RtcpNameCache::kMaxNames + 50; ++ssrc) {
    arrive(rtcpSrSdes(ssrc, "n" + std::to_string(ssrc)), 1);
    // Draining at every half of the bound keeps the arrival stage from refusing datagrams. Refused
    // ones would never reach the name cache, and the counts below would then depend on the queue
    // instead of the cache's bound.
    if (ssrc % (GroupReceiver::kMaxTasksInFlight / 2) == 0) {
      engine.drain();  // within the receive work a group may have queued
    }
  }
  engine.drain();
  EXPECT_EQ(receiver.rtcpNames().size(), RtcpNameCache::kMaxNames);
  // The 50 names beyond the bound are not announced to the owner either, so the talkers hear only
  // of names that the cache holds.
  EXPECT_EQ(owner.calls.size(), RtcpNameCache::kMaxNames);
  // A name the cache already has is still refreshed.
  deliver(rtcpSrSdes(1, "renamed"), 1);
  // SSRC 1 was the first one in, so this also shows that the flood did not push it out to make
  // room.
  EXPECT_STREQ(receiver.rtcpNames().aliasFor(1), "renamed");
}

}  // namespace
