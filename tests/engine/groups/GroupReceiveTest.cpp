// The receive path of a group: the arrival stage, the dispatch of audio
// datagrams in its order, blobs, RTCP names, transmit-begin notifications,
// garbage of every kind on every kind of group, and the health counters with
// their rate-limited line and report.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "engine/groups/Group.h"
#include "engine/groups/GroupReceiver.h"
#include "engine/groups/TxRtpStream.h"
#include "engine/rtp/GroupDatagrams.h"
#include "engine/rtp/InboundRtpProcessor.h"
#include "shared/config/GroupReports.h"
#include "shared/crypto/Transformer.h"
#include "support/CapturingLogger.h"
#include "support/GroupReceiveFixtures.h"
#include "support/TaskGate.h"

namespace {

using namespace GroupReceiveFixtures;
using Health = ConfigurationObjects::GroupHealthReport;

// Sends datagrams to a group's multicast address over "lo".
class LoopbackSender {
 public:
  LoopbackSender(const std::string& address, int port) : m_fd(::socket(AF_INET, SOCK_DGRAM, 0)) {
    // Sets the interface that multicast leaves by. Without it the routing table would choose one,
    // and a group listening on loopback might hear nothing.
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    ::setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof(loopback));
    m_to.sin_family = AF_INET;
    m_to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &m_to.sin_addr);
  }
  ~LoopbackSender() { ::close(m_fd); }
  void send(const std::vector<uint8_t>& bytes) {
    ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&m_to), sizeof(m_to));
  }

 private:
  int m_fd;
  sockaddr_in m_to{};
};

// Adds up the error counters and leaves out the time of the last error. A counter added to the
// report has to be added here as well, or the tests that expect no error, or exactly one, would
// miss it.
uint64_t healthSum(const Health& h) {
  return h.decryptionErrors + h.encryptionErrors + h.unsupportDecoderErrors + h.decoderFailures +
         h.decoderStartFailures + h.inboundRtpPacketAllocationFailures + h.inboundRtpPacketLoadFailures +
         h.latePacketsDiscarded + h.jitterBufferInsertionFailures + h.presenceDeserializationFailures +
         h.notRtpErrors + h.generalErrors;
}

// The harness is declared last and so destroyed first, while the capturing logger is still
// installed and can take what the groups log on their way out.
class GroupReceiveTest : public ::testing::Test {
 protected:
  // Returns a copy, so a test can keep the counters from before a datagram and compare them with
  // those after it.
  Health health(Group* g) {
    return h.read<Health>([g] { return g->receiver().health().report(); });
  }
  // Counts what passes the arrival stage, including datagrams that later fail to decrypt, to parse
  // or to find a joined group.
  uint64_t rxPackets(Group* g) {
    return h.read<uint64_t>([g] { return g->receiver().health().traffic().packets; });
  }
  size_t talkers(Group* g) {
    return h.read<size_t>([g] { return g->getInboundProcessorCount(); });
  }

  CapturingLogger log;
  ScopedLogger scopedLogger{&log};
  GroupReceiveHarness h;
};

TEST_F(GroupReceiveTest, TheArrivalStageDropsEmptyBuffersAndExactRangersOnTheReaderThread) {
  Group* g = h.joined(Doc::gtRaw);
  const Bytes ranger(GroupDatagrams::RANGER_PACKET_CONTENT,
                     GroupDatagrams::RANGER_PACKET_CONTENT + GroupDatagrams::kRangerSize);
  h.deliver(g, ranger);
  h.deliver(g, Bytes{});
  EXPECT_EQ(rxPackets(g), 0u);
  EXPECT_TRUE(log.contains(ILogger::debug, "Group", "not processing inbound ranger packet"));
  EXPECT_TRUE(log.contains(ILogger::warning, "Group", "no data in inbound packet"));

  // A single extra byte makes it ordinary data: the whole content has to match, not just its
  // beginning.
  Bytes six = ranger;
  six.push_back('!');
  h.deliver(g, six);
  EXPECT_EQ(rxPackets(g), 1u);
  EXPECT_EQ(h.engine.recorder.count("onGroupRawReceived"), 1u);
}

// Whatever path a datagram comes by (the group's own socket, a relay stream,
// an application transport), a group with its receive work full releases it
// at once, counts it, and says so in one line per interval with the count
// since the last line.
TEST_F(GroupReceiveTest, AGroupWithItsReceiveWorkFullReleasesWhatItRefusesOnEveryPath) {
  using Hand = std::function<void(Group*, const Bytes&)>;
  struct Path {
    const char* name;
    Hand hand;
  };
  const Path paths[] = {
      {"direct", [this](Group* g, const Bytes& bytes) { h.arrive(g, bytes); }},
      {"relay", [](Group* g, const Bytes& bytes) { g->onStreamBlobReceived(nullptr, 1, bytes.data(), bytes.size()); }},
      {"application",
       [](Group* g, const Bytes& bytes) {
         // This path has two steps: the group first supplies a buffer holding the bytes and then
         // receives that same buffer. The test does not release it, so the outstanding count below
         // shows that the group gives it back even when it refuses the datagram.
         IPacketReceiver* const receiver = g;
         ReferencedBuffer* const buffer = receiver->onPacketReceiverAllocateReferencedBuffer(7, bytes.data(),
                                                                                             bytes.size());
         ASSERT_NE(buffer, nullptr);
         receiver->onPacketReceived(7, buffer);
       }},
  };
  constexpr uint32_t kRoom = GroupReceiver::kMaxTasksInFlight;
  // The expected log texts spell out the resulting 5 and 10, so they have to change along with
  // this number.
  constexpr uint32_t kShed = 5;
  for (const Path& path : paths) {
    SCOPED_TRACE(path.name);
    Group* g = h.joined(Doc::gtRaw);
    log.clear();
    const int before = h.engine.inboundBuffersOutstanding();
    {
      // The gate's task holds the engine's queue, so accepted datagrams stay in flight until it
      // opens. Waiting until it has been entered matters: a gate still in the queue would not yet
      // hold anything up.
      TaskGate gate;
      h.engine.getTaskExecutor()->submit("gate", gate.task());
      ASSERT_TRUE(gate.waitUntilEntered());
      for (uint32_t i = 0; i < kRoom + kShed; ++i) {
        path.hand(g, Bytes{1, 2, static_cast<uint8_t>(i)});
      }
      EXPECT_EQ(g->receiver().tasksInFlight(), kRoom);
      // Compared with the count from before, and taken while the queue still stands still: only
      // accepted datagrams may hold a buffer at this point.
      EXPECT_EQ(h.engine.inboundBuffersOutstanding() - before, static_cast<int>(kRoom))
          << "a refused datagram is released before the queue moves";
      gate.open();
      h.engine.drain();
    }
    EXPECT_EQ(h.engine.inboundBuffersOutstanding(), before);
    EXPECT_EQ(g->receiver().tasksInFlight(), 0u);
    // The accepted ones are not lost to the overflow; each still reaches the application once the
    // queue moves.
    EXPECT_EQ(h.engine.recorder.count("onGroupRawReceived"), kRoom);
    EXPECT_EQ(health(g).inboundRtpPacketAllocationFailures, kShed);
    EXPECT_EQ(log.count(ILogger::warning, "Group", "receive work full - 5 inbound datagrams dropped"), 1u);

    // Room again; a second overflow within the interval adds to the count
    // but not a line, and the next one after it says how many went since.
    for (int round = 0; round < 2; ++round) {
      TaskGate gate;
      h.engine.getTaskExecutor()->submit("gate", gate.task());
      ASSERT_TRUE(gate.waitUntilEntered());
      for (uint32_t i = 0; i < kRoom + kShed; ++i) {
        path.hand(g, Bytes{3, 4, static_cast<uint8_t>(i)});
      }
      gate.open();
      h.engine.drain();
      // Moved only after each round, so the first round still falls within the interval of the
      // line above and the second one at its end.
      h.engine.clock.advanceMs(static_cast<int64_t>(GroupReceiver::kShedLineIntervalMs));
    }
    EXPECT_EQ(h.engine.inboundBuffersOutstanding(), before);
    EXPECT_EQ(h.engine.recorder.count("onGroupRawReceived"), 3 * kRoom);
    EXPECT_EQ(health(g).inboundRtpPacketAllocationFailures, 3 * kShed);
    // Five refused in the silent round and five in this one. That the line has the full number
    // shows it is not written at the first refusal.
    EXPECT_EQ(log.count(ILogger::warning, "Group", "receive work full - 10 inbound datagrams dropped"), 1u);
    EXPECT_EQ(log.count(ILogger::warning, "Group", "receive work full"), 2u);
    h.engine.recorder.clear();
  }
}

TEST_F(GroupReceiveTest, DatagramsOutsideAJoinedConnectedGroupAreCountedAndGoNoFurther) {
  Group* g = h.configured(Doc::gtRaw);
  // The group is configured but was not joined: the datagram counts as traffic, then stops with a
  // debug line.
  h.deliver(g, Bytes{1, 2, 3});
  EXPECT_EQ(rxPackets(g), 1u);
  EXPECT_EQ(h.engine.recorder.count("onGroupRawReceived"), 0u);
  EXPECT_TRUE(log.contains(ILogger::debug, "Group", "packet received but we're not processing it"));
}

TEST_F(GroupReceiveTest, ARawGroupHandsEveryDatagramToTheApplicationUnlessEventsAreOff) {
  Group* g = h.joined(Doc::gtRaw);
  // Neither the three bytes that begin like RTP nor the full-size block is examined; a raw group
  // passes on whatever it gets.
  h.deliver(g, Bytes{0x80, 0, 0});
  h.deliver(g, Bytes(1500, 0xEE));
  EXPECT_EQ(h.engine.recorder.count("onGroupRawReceived"), 2u);

  Group* quiet = h.joined(Doc::gtRaw, [](nlohmann::json& doc) { doc["disablePacketEvents"] = true; });
  h.deliver(quiet, Bytes{1, 2, 3});
  // joined() has to leave the recorder empty, or the two events of the first group would still be
  // counted here.
  EXPECT_EQ(h.engine.recorder.count("onGroupRawReceived"), 0u);
  EXPECT_EQ(rxPackets(quiet), 1u);
}

TEST_F(GroupReceiveTest, ABridgedRawGroupHandsTheBytesOnToEveryTarget) {
  Group* source = h.joined(Doc::gtRaw);
  Group* first = h.joined(Doc::gtRaw);
  Group* second = h.joined(Doc::gtRaw);
  h.engine.run([&] {
    source->addBridgingTarget(first);
    source->addBridgingTarget(second);
  });
  h.deliver(source, Bytes{4, 5, 6});
  const std::vector<GroupEventRecorder::Event> events = h.engine.recorder.events();
  std::vector<std::string> seen;
  for (const auto& event : events) {
    seen.push_back(event.name + ":" + event.id);
  }
  // Searched for, not compared by position, so the order in which the targets are served stays
  // open. The targets report the bytes as sent, under their own ids.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "onGroupRawReceived:" + source->getId()), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "onGroupRawSent:" + first->getId()), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "onGroupRawSent:" + second->getId()), seen.end());
  // The targets were handed over as plain pointers, so the links are cut before the harness takes
  // the groups down.
  h.engine.run([&] { source->clearBridgingTargets(); });
}

// One datagram into a fresh audio group, and what it became: an event, a
// talker, a health counter or nothing.
TEST_F(GroupReceiveTest, AudioDatagramsAreDispatchedInOrder) {
  const _HalvexNodeId_t everyNode{};
  _HalvexNodeId_t otherNode{};
  // Differs from the all-zero id, which addresses every node, in its last byte only.
  otherNode.bytes[15] = 9;
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> tweak;
    // Built from the group and not beforehand, because the cases with the own SSRC need the value
    // of the group that was just made.
    std::function<Bytes(Group*)> datagram;
    const char* event;  // "" for none
    size_t talkers;
    // A pointer to the member, so that the check below can read the same counter in the report
    // from before and the one from after.
    uint64_t Health::*counter;  // null: no counter may move
  };
  auto own = [](Group* g) {
    return rtp(1, g->getRtpTxState().ssrc);
  };
  const Case cases[] = {
      {"plain G.711", {}, [](Group*) { return rtp(1, 0x1111); }, "onGroupRxStarted", 1, nullptr},
      {"contributing source count 1", {},
       [](Group*) {
         // The low four bits of the first byte count contributing sources. The header now claims
         // one, and a group takes no datagram that has any.
         Bytes d = rtp(1, 0x1111);
         d[0] |= 0x01;
         return d;
       },
       "", 0, &Health::notRtpErrors},
      {"padding bit", {},
       [](Group*) {
         // The padding flag, in contrast, does not stop a datagram from becoming a talker.
         Bytes d = rtp(1, 0x1111);
         d[0] |= 0x20;
         return d;
       },
       "onGroupRxStarted", 1, nullptr},
      {"extension length past the end", {},
       [](Group*) {
         const auto header = talker("x", 1);
         Bytes d = rtp(1, 0x1111, &header);
         // After the 12 bytes of the fixed header come two bytes of profile and two of length,
         // counted in 32-bit words. 0x40 in the upper length byte claims at least 16384 words, or
         // 65536 bytes, far past the end.
         d[14] = 0x40;
         return d;
       },
       "", 0, &Health::notRtpErrors},
      {"Cisco CAS", {}, [](Group*) { return InboundRtpFixtures::datagram(1, 0, Bytes(4, 0), 123, false, nullptr, 0); },
       "", 0, nullptr},
      {"own SSRC", {}, own, "", 0, nullptr},
      {"own SSRC with loopback", [](nlohmann::json& d) { d["allowLoopback"] = true; }, own, "onGroupRxStarted", 1,
       nullptr},
      {"blob for every node", {}, [&](Group*) { return audioBlob(7, everyNode, Bytes{1, 2, 3}); },
       "onGroupBlobReceived", 0, nullptr},
      {"blob for another node", {}, [&](Group*) { return audioBlob(7, otherNode, Bytes{1, 2, 3}); }, "", 0,
       nullptr},
      {"blob without data", {}, [&](Group*) { return audioBlob(7, everyNode, Bytes{}); }, "", 0, nullptr},
      {"ignored audio traffic", [](nlohmann::json& d) { d["ignoreAudioTraffic"] = true; },
       [](Group*) { return rtp(1, 0x1111); }, "", 0, nullptr},
      {"telephone events", [](nlohmann::json& d) { d["rfc4733RtpPayloadId"] = 101; },
       [](Group*) { return rtp(1, 0x1111, nullptr, 101, 8); }, "", 0, nullptr},
      {"too short for a telephone event", [](nlohmann::json& d) { d["rfc4733RtpPayloadId"] = 101; },
       [](Group*) { return rtp(1, 0x1111, nullptr, 101, 2); }, "", 0, &Health::unsupportDecoderErrors},
      {"untranslated payload type", {}, [](Group*) { return rtp(1, 0x1111, nullptr, 96); }, "", 0,
       &Health::unsupportDecoderErrors},
      {"translated payload type",
       [](nlohmann::json& d) {
         // The same type 96 that fails in the case before is read as 0 here, for which a decoder
         // is found.
         d["inboundRtpPayloadTypeTranslations"] = nlohmann::json::array({{{"external", 96}, {"halvex", 0}}});
       },
       [](Group*) { return rtp(1, 0x1111, nullptr, 96); }, "onGroupRxStarted", 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.engine.recorder.clear();
    log.clear();
    // A new group for each case, so talkers and counters left by one cannot pass for the result of
    // the next.
    Group* g = h.joined(Doc::gtAudio, c.tweak);
    const Health before = health(g);
    h.deliver(g, c.datagram(g));
    const std::vector<std::string> names = h.engine.recorder.names();
    if (*c.event != 0) {
      EXPECT_EQ(h.engine.recorder.count(c.event), 1u);
    }
    // The events a case does not expect must stay away, which also catches a datagram that is
    // handled twice in different ways.
    for (const char* event : {"onGroupRxStarted", "onGroupBlobReceived", "onGroupRtpReceived"}) {
      if (std::string(event) != c.event) {
        EXPECT_EQ(h.engine.recorder.count(event), 0u) << event;
      }
    }
    EXPECT_EQ(talkers(g), c.talkers);
    const Health after = health(g);
    // The sum shows that one counter moved at most, the check after it that it was the right one.
    // A datagram counted under two headings would fail here.
    EXPECT_EQ(healthSum(after) - healthSum(before), c.counter != nullptr ? 1u : 0u);
    if (c.counter != nullptr) {
      EXPECT_EQ(after.*c.counter, before.*c.counter + 1);
    }
  }
}

TEST_F(GroupReceiveTest, TelephoneEventsAreLoggedOneLineEachAndAnUnknownTypeShowsTheReceivedType) {
  Group* g = h.joined(Doc::gtAudio, [](nlohmann::json& d) {
    d["rfc4733RtpPayloadId"] = 101;
    d["inboundRtpPayloadTypeTranslations"] = nlohmann::json::array({{{"external", 96}, {"halvex", 125}}});
  });
  // Eight bytes of payload are two events of four bytes each, hence the two lines below. The
  // payload starts at byte 12, so the next two lines set the first event.
  Bytes events = rtp(1, 0x2222, nullptr, 101, 8);
  events[12] = 11;    // '#'
  events[13] = 0x8A;  // end, volume 10
  h.deliver(g, events);
  // 8738 is 0x2222 in decimal.
  EXPECT_EQ(log.count(ILogger::info, "Group", "RFC4733: ssrc=8738"), 2u);
  EXPECT_TRUE(log.contains(ILogger::info, "Group", "eventId:11 ('#'), endOfEventFlag:1, reserved:0, volume:10"));

  // 96 is translated to 125, for which there is no decoder either. The line has to name 96, the
  // type that was on the wire.
  h.deliver(g, rtp(2, 0x2222, nullptr, 96));
  EXPECT_TRUE(log.contains(ILogger::error, "Group", "cannot locate decoder for payload type 96"));
}

TEST_F(GroupReceiveTest, RegisteredPayloadTypesGoToTheApplicationBeforeBlobsAndTalkers) {
  Group* g = h.joined(Doc::gtAudio);
  h.engine.run([g] { EXPECT_TRUE(g->registerRtpHandler(100)); });
  const auto header = talker("app", 1);
  // Carries a talker header as well, so that without the handler's precedence there would be
  // something else in it to act on.
  h.deliver(g, rtp(9, 0x3333, &header, 100, 5));
  ASSERT_EQ(h.engine.recorder.count("onGroupRtpReceived"), 1u);
  const nlohmann::json rtpHeader = nlohmann::json::parse(h.engine.recorder.last("onGroupRtpReceived").text);
  EXPECT_EQ(rtpHeader["pt"], 100);
  EXPECT_EQ(rtpHeader["seq"], 9);
  EXPECT_EQ(rtpHeader["ssrc"], 0x3333);
  EXPECT_EQ(talkers(g), 0u);

  // The same type now falls through to the search for a decoder and is counted as unsupported,
  // which shows that it was the handler that had caught it.
  h.engine.run([g] { EXPECT_TRUE(g->unregisterRtpHandler(100)); });
  h.deliver(g, rtp(10, 0x3333, &header, 100, 5));
  EXPECT_EQ(h.engine.recorder.count("onGroupRtpReceived"), 1u);
  EXPECT_EQ(health(g).unsupportDecoderErrors, 1u);
}

TEST_F(GroupReceiveTest, ABlobReportsItsHeaderAndCarrierOnAudioAndPresenceGroups) {
  Group* audio = h.joined(Doc::gtAudio);
  // On an audio group the blob travels inside an RTP datagram, and the report passes on that
  // carrier's header next to the blob's own size and type.
  h.deliver(audio, audioBlob(7, _HalvexNodeId_t{}, Bytes{1, 2, 3, 4}));
  const nlohmann::json info = nlohmann::json::parse(h.engine.recorder.last("onGroupBlobReceived").text);
  EXPECT_EQ(info["size"], 4);
  EXPECT_EQ(info["payloadType"], 7);
  EXPECT_EQ(info["rtpHeader"]["ssrc"], 0x0B10B);

  Group* presence = h.joined(Doc::gtPresence);
  // On a presence group there is no RTP around it: the blob header comes first and the data
  // follows directly.
  Bytes blob(BlobDatagrams::kBlobHeaderSize, 0);
  blob[0] = 1;
  h.deliver(presence, blob);  // 35 bytes: an empty blob
  EXPECT_TRUE(log.contains(ILogger::warning, "Group", "no blob bytes in processAsBlob"));
  _HalvexNodeId_t other{};
  other.bytes[0] = 1;
  BlobDatagrams::BlobHeader_t header;
  header.target = other;
  // One byte more than the header, so there is data to deliver and only the target decides.
  blob.resize(36, 0xAA);
  BlobDatagrams::writeBlobHeader(header, blob.data());
  h.deliver(presence, blob);  // for another node
  header.target = _HalvexNodeId_t{};
  BlobDatagrams::writeBlobHeader(header, blob.data());
  h.deliver(presence, blob);
  // Of the three datagrams only the last counts: the first had no data and the second was for
  // another node. The audio group's event went when the second group was joined.
  EXPECT_EQ(h.engine.recorder.count("onGroupBlobReceived"), 1u);
  // An empty blob or one for somebody else is not an error of the group.
  EXPECT_EQ(healthSum(health(presence)), 0u);
}

TEST_F(GroupReceiveTest, ATransmitBeginNotificationBecomesAHeaderOnlyPacketOfItsTalkerUpToItsLimit) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "clear");
    Group* g = h.joined(Doc::gtAudio, [&](nlohmann::json& d) {
      if (encrypted) d["cryptoPassword"] = "0123456789abcdef";
    });
    // Encrypts with the group's own encryptor, so the group can read it as if it came from a
    // member. The checks have to come out the same with and without encryption.
    auto send = [&](const Bytes& clear) {
      if (!encrypted) {
        h.deliver(g, clear);
        return;
      }
      // Ciphertext may be longer than the clear text, so the buffer starts with room for the
      // largest expansion and is then cut to the length really written.
      Bytes sealed(clear.size() + Crypto::Transformer::kMaxExpansion);
      const size_t n = g->getEncryptor()->transform(clear.data(), clear.size(), 0, sealed.data());
      ASSERT_GT(n, 0u);
      sealed.resize(n);
      h.deliver(g, sealed);
    };
    // One past the limit. The refused ones are sent first because a talker stays once it is made:
    // after the valid notification, a wrongly accepted one with the same SSRC would not raise the
    // count.
    send(txBeginNotification(0x7001, 43));
    EXPECT_EQ(talkers(g), 0u);
    send(txBeginNotification(g->getRtpTxState().ssrc, 42));  // our own, looped back
    EXPECT_EQ(talkers(g), 0u);
    send(txBeginNotification(0x7001, 42));
    ASSERT_EQ(talkers(g), 1u);
    const auto header = h.read<InboundRtpProcessor::TalkerHeader_t>(
        [g] { return g->findInboundProcessor(0x7001)->talkerHeader(); });
    // Only the first eight characters are compared, as the field is of fixed width and has no
    // terminating zero to rely on.
    EXPECT_EQ(std::string(header.alias.text, 8), "notified");
    EXPECT_EQ(header.priority, 3);
    EXPECT_EQ(header.txId, 77u);
    // Neither the one past the limit nor our own looped back counts as an error.
    EXPECT_EQ(healthSum(health(g)), 0u);
  }
}

TEST_F(GroupReceiveTest, RtcpNamesTheirTalkerOnlyOnTheRtcpContext) {
  Group* g = h.joined(Doc::gtAudio);
  h.deliver(g, rtp(1, 0x5151));
  h.deliver(g, rtcpSrSdes(0x5151, "radio-7"), Group::kRtcpContext);
  auto alias = [&] {
    const auto header =
        h.read<InboundRtpProcessor::TalkerHeader_t>([g] { return g->findInboundProcessor(0x5151)->talkerHeader(); });
    // Reads the whole field by its size. The name is filled up with spaces, so radio-7 comes back
    // with nine of them behind it.
    return std::string(header.alias.text, sizeof(header.alias.text));
  };
  EXPECT_EQ(alias(), "radio-7         ");
  EXPECT_TRUE(log.contains(ILogger::debug, "Group", "rtcp caused cname to change to [radio-7] for ssrc 20817"));

  // On the main context the same bytes are RTP of payload type 72.
  h.deliver(g, rtcpSrSdes(0x6161, "other"));
  // The second byte of a sender report is 200. RTP reads it as the marker bit and a 7-bit type,
  // 200 - 128 = 72, for which there is no decoder.
  EXPECT_EQ(health(g).unsupportDecoderErrors, 1u);

  // A talker created later takes the cached name.
  h.deliver(g, rtcpSrSdes(0x7171, "later"), Group::kRtcpContext);
  h.deliver(g, rtp(1, 0x7171));
  const auto later =
      h.read<InboundRtpProcessor::TalkerHeader_t>([g] { return g->findInboundProcessor(0x7171)->talkerHeader(); });
  EXPECT_EQ(std::string(later.alias.text, 5), "later");
}

// Hostile bytes of every shape on every kind of group: nothing crashes or
// reads beyond its bytes (ASan), each is counted, and however many arrive
// there is at most one error line and one health report per interval.
TEST_F(GroupReceiveTest, GarbageIsCountedAndReportedAtMostOncePerInterval) {
  // A fixed seed gives the same noise on each run, so a failure can be repeated.
  std::mt19937 random(44);
  Bytes noise(1500);
  for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
  noise[0] = 0xAB;  // neither a blob nor RTP
  Bytes badExtension = rtp(1, 0x99, nullptr);
  // Sets the extension flag although no extension was written, so bytes of the payload are taken
  // for its header and length.
  badExtension[0] |= 0x10;
  Bytes cc1 = rtp(1, 0x99);
  cc1[0] |= 0x01;
  // A sender report with a length field of 0. RTCP counts words less one, so the packet claims to
  // end after its own four bytes.
  const Bytes rtcpZero = {0x80, 200, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  // The item behind the source id claims 200 bytes where only two follow.
  const Bytes rtcpOne = {0x80, 202, 0, 1, 0, 0, 0, 1, 1, 200, 'a', 'b'};
  Bytes rtcpItemPast = rtcpSrSdes(0x99, "abc");
  // The sender report takes 28 bytes. Behind it come four bytes of header, four of source id and
  // one of item type, so offset 9 is the item's length, which now claims 250 bytes for a name of
  // three.
  rtcpItemPast[28 + 9] = 250;

  // Never joined: it only lends its encryptor, so that the encrypted groups get a datagram sealed
  // under a password they do not have.
  Group* stranger = h.configured(Doc::gtAudio, [](nlohmann::json& d) { d["cryptoPassword"] = "fedcba9876543210"; });
  const Bytes clear = rtp(5, 0x4242);
  Bytes foreign(clear.size() + Crypto::Transformer::kMaxExpansion);
  foreign.resize(stranger->getEncryptor()->transform(clear.data(), clear.size(), 0, foreign.data()));

  // The second value is the context a datagram arrives on: seven come on the main one, three as
  // RTCP.
  const std::vector<std::pair<Bytes, uint64_t>> garbage = {
      {Bytes{0x01}, 0},        {Bytes{1, 2, 3, 4, 5}, 0},      {Bytes(11, 0x80), 0}, {cc1, 0},
      {badExtension, 0},       {txBeginNotification(0x99, 43), 0}, {noise, 0},       {rtcpZero, 1},
      {rtcpOne, 1},            {rtcpItemPast, 1},
  };
  for (const Doc::Type_t kind : {Doc::gtAudio, Doc::gtPresence, Doc::gtRaw}) {
    SCOPED_TRACE(kind);
    for (const bool encrypted : {false, true}) {
      h.engine.recorder.clear();
      log.clear();
      Group* g = h.joined(kind, [&](nlohmann::json& d) {
        if (encrypted) d["cryptoPassword"] = "0123456789abcdef";
      });
      // The clock does not move during the rounds, so all the errors fall into one interval.
      for (int round = 0; round < 3; ++round) {
        for (const auto& datagram : garbage) {
          // Only arrives here; the queue is drained once after the last round, so the datagrams
          // can pile up as in a real flood.
          h.arrive(g, datagram.first, datagram.second);
        }
        h.arrive(g, Bytes{});
        h.arrive(g, Bytes(GroupDatagrams::RANGER_PACKET_CONTENT,
                          GroupDatagrams::RANGER_PACKET_CONTENT + GroupDatagrams::kRangerSize));
        if (encrypted) {
          h.arrive(g, foreign);
        }
      }
      h.engine.drain();
      // The ten of the list in three rounds make 30, with the foreign one 33. The empty buffer and
      // the ranger are dropped before the count.
      EXPECT_EQ(rxPackets(g), 3 * (garbage.size() + (encrypted ? 1 : 0)));
      EXPECT_EQ(h.engine.recorder.count("onGroupRxStarted"), 0u);
      EXPECT_EQ(h.engine.recorder.count("onGroupBlobReceived"), 0u);
      EXPECT_EQ(talkers(g), 0u);
      const Health counted = health(g);
      if (kind == Doc::gtRaw) {
        // What decrypts (all of it, in the clear) goes to the application.
        EXPECT_EQ(h.engine.recorder.count("onGroupRawReceived") + counted.decryptionErrors, rxPackets(g));
        // A raw group has no format to check, so failing to decrypt is the only error it can
        // count. In the clear there is none, which is why the next two lines allow zero as well.
        EXPECT_EQ(healthSum(counted), counted.decryptionErrors);
        EXPECT_LE(h.engine.recorder.count("onGroupHealthReport"), 1u);
        EXPECT_LE(log.count(ILogger::error, "Group", ""), 1u);
        continue;
      }
      if (kind == Doc::gtAudio && !encrypted) {
        // Seven come on the main context, but the notification past its limit is turned away
        // without being counted, which leaves six.
        EXPECT_EQ(counted.notRtpErrors, 3u * 6u);  // the RTCP ones pass as RTP and fail as RTCP, uncounted
      }
      // A lower bound, because with encryption a datagram may be counted at different stages. Six
      // a round is the clear audio group's share; the others have to reach seven.
      EXPECT_GE(healthSum(counted), 3u * (encrypted || kind == Doc::gtPresence ? 7u : 6u));
      if (encrypted) {
        // The foreign datagram comes once a round. It may fail in decryption or only when its
        // contents make no sense, so the three counters are taken together.
        EXPECT_GE(counted.decryptionErrors + counted.notRtpErrors + counted.presenceDeserializationFailures, 3u);
      }
      EXPECT_EQ(h.engine.recorder.count("onGroupHealthReport"), 1u);
      EXPECT_EQ(log.count(ILogger::error, "Group", ""), 1u);
    }
  }
}

// The whole road: datagrams on the group's multicast port over "lo", read by
// its connection, through the arrival stage to their talkers and events.
TEST_F(GroupReceiveTest, TalkersAndGarbageArriveOverUdpOnLoopback) {
  Group* g = h.joined(Doc::gtAudio);
  const ConfigurationObjects::NetworkAddress& rx = g->getConfiguration().rx;
  LoopbackSender sender(rx.address, rx.port);
  const auto low = talker("low", 2);
  const auto high = talker("high", 4);
  for (uint16_t seq = 1; seq <= 3; ++seq) {
    sender.send(rtp(seq, 0xC1, &low));
  }
  // Waiting here fixes the order of the talkers: low is known before the first datagram of high is
  // sent, which the list below relies on.
  ASSERT_TRUE(h.engine.recorder.waitFor("onGroupRxStarted"));
  for (uint16_t seq = 1; seq <= 3; ++seq) {
    sender.send(rtp(seq, 0xC2, &high));
  }
  // The second change is the one that brings high in. Taking the last event any earlier could find
  // a list with only one speaker.
  ASSERT_TRUE(h.engine.recorder.waitFor("onGroupRxSpeakersChanged", 2));
  // This block and the single byte after it are the two that the last check expects as not being
  // RTP.
  sender.send(Bytes(1500, 0x01));
  sender.send(Bytes{0x80});
  sender.send(audioBlob(3, _HalvexNodeId_t{}, Bytes{9, 9}));
  ASSERT_TRUE(h.engine.recorder.waitFor("onGroupBlobReceived"));
  h.engine.drain();
  // The second talker joins a reception that is already running, so it changes the speakers but
  // does not start anything again.
  EXPECT_EQ(h.engine.recorder.count("onGroupRxStarted"), 1u);
  const nlohmann::json list = nlohmann::json::parse(h.engine.recorder.last("onGroupRxSpeakersChanged").text)["list"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["alias"], "low");
  EXPECT_EQ(list[1]["alias"], "high");
  // With priorities 2 and 4 the higher number is heard and the lower one is silenced, although it
  // spoke first.
  EXPECT_TRUE(h.read<bool>([g] { return g->findInboundProcessor(0xC1)->isSilenced(); }));
  EXPECT_FALSE(h.read<bool>([g] { return g->findInboundProcessor(0xC2)->isSilenced(); }));
  // Datagrams of one socket arrive in order: the garbage came before the blob.
  EXPECT_EQ(health(g).notRtpErrors, 2u);
}

TEST_F(GroupReceiveTest, ErrorsAreCountedAlwaysAndReportedAgainOnlyAfterThirtySeconds) {
  Group* g = h.joined(Doc::gtAudio, [](nlohmann::json& d) { d["cryptoPassword"] = "a148faa8d76b100a"; });
  h.engine.clock.advanceMs(1000);
  // Three bytes are too few to be decrypted with the group's password, so each of these adds one
  // decryption error.
  h.deliver(g, Bytes{1, 2, 3});
  h.engine.clock.advanceMs(1000);
  h.deliver(g, Bytes{1, 2, 3});
  Health now = health(g);
  EXPECT_EQ(now.decryptionErrors, 2u);
  // The time follows each error, also the second one, which was counted but not reported.
  EXPECT_EQ(now.lastErrorTs, h.engine.clock.nowMs());
  EXPECT_EQ(h.engine.recorder.count("onGroupHealthReport"), 1u);
  EXPECT_EQ(log.count(ILogger::error, "Group", "failed to decrypt inbound packet of 3 bytes"), 1u);
  // The report went out with the new count and the previous error time.
  const nlohmann::json first = nlohmann::json::parse(h.engine.recorder.last("onGroupHealthReport").text);
  EXPECT_EQ(first["groupHealthReport"]["decryptionErrors"], 1);
  EXPECT_EQ(first["groupHealthReport"]["lastErrorTs"], 0);

  h.engine.clock.advanceMs(28999);  // 29999 ms after the report
  h.deliver(g, Bytes{1, 2, 3});
  EXPECT_EQ(h.engine.recorder.count("onGroupHealthReport"), 1u);
  // The interval is over at exactly 30000 ms after the last report, not one millisecond later.
  h.engine.clock.advanceMs(1);
  h.deliver(g, Bytes{1, 2, 3});
  EXPECT_EQ(h.engine.recorder.count("onGroupHealthReport"), 2u);
  // All four errors are counted, though only the first and the last brought a report.
  EXPECT_EQ(health(g).decryptionErrors, 4u);
}

TEST_F(GroupReceiveTest, PresenceDatagramsThatDoNotReadAreCounted) {
  Group* g = h.joined(Doc::gtPresence);
  // Begins like a JSON object, so it gets as far as being read as a descriptor and fails there.
  h.deliver(g, Bytes{'{', 'x'});
  EXPECT_EQ(health(g).presenceDeserializationFailures, 1u);
  EXPECT_TRUE(log.contains(ILogger::warning, "Group", "not a valid presence descriptor - 2 bytes"));
  const std::string descriptor = R"({"identity":{"nodeId":"{11111111-2222-3333-4444-555555555555}"}})";
  // Sent without the zero byte that announcements end with, and without any times. It is still
  // accepted, so the counter stays at 1.
  h.deliver(g, Bytes(descriptor.begin(), descriptor.end()));
  EXPECT_EQ(health(g).presenceDeserializationFailures, 1u);
}

// Anyone may send them: a stream of them is counted whole but logged once per interval.
TEST_F(GroupReceiveTest, AStreamOfUnreadablePresenceDatagramsGetsOneLinePerInterval) {
  Group* g = h.joined(Doc::gtPresence);
  for (int i = 0; i < 50; ++i) {
    h.deliver(g, Bytes{'{', 'x'});
  }
  // One millisecond short of the interval: the 51st is counted but brings no new line.
  h.engine.clock.advanceMs(GroupReceiver::kUnreadablePresenceLineIntervalMs - 1);
  h.deliver(g, Bytes{'{', 'x'});
  EXPECT_EQ(health(g).presenceDeserializationFailures, 51u);
  EXPECT_EQ(log.count(ILogger::warning, "Group", "not a valid presence descriptor - 2 bytes"), 1u);
  h.engine.clock.advanceMs(1);
  // Three bytes and not two, so that the new line can be told from the first one by the size it
  // names.
  h.deliver(g, Bytes{'{', 'x', 'y'});
  EXPECT_EQ(log.count(ILogger::warning, "Group", "not a valid presence descriptor - 3 bytes"), 1u);
  EXPECT_EQ(health(g).presenceDeserializationFailures, 52u);
}

// Reader threads write the receive capture while the engine queue opens and
// closes it with every join and leave.
TEST_F(GroupReceiveTest, CaptureWritesFromReaderThreadsAreSafeWhileTheGroupLeavesAndJoins) {
  Group* g = h.joined(Doc::gtRaw, [](nlohmann::json& d) { d["rxCapture"] = {{"enabled", true}, {"maxMb", 1}}; });
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      // The number is limited so that the readers cannot fill memory if the cycles take long; the
      // flag ends them earlier once the cycles are done.
      for (int sent = 0; sent < 5000 && !stop.load(); ++sent) {
        h.arrive(g, Bytes(200, 0x33));
      }
    });
  }
  size_t captured = 0;
  for (int cycle = 0; cycle < 20; ++cycle) {
    // Leaving and joining are two separate tasks, so datagrams can also arrive in between, when
    // the capture is closed.
    h.engine.run([g] { g->leave(false); });
    h.engine.run([&] {
      g->join();
      // Asked in the same task as the join, before the next cycle can close the capture again.
      captured += g->isCapturingRx() ? 1 : 0;
    });
  }
  stop = true;
  // The readers use the harness and the group by reference, so they have to end before either goes
  // away. The drain after it works off what they had still queued.
  for (std::thread& reader : readers) reader.join();
  h.engine.drain();
  // Each of the 20 joins has opened the capture again, whatever the readers were doing at that
  // moment.
  EXPECT_EQ(captured, 20u);
}

}  // namespace
