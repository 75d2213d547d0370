// A node flooded with well-formed RTP from another process (this one) on the
// loopback interface: it still answers a report right after the flood, and a
// real talker who starts once the flood is over is heard.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "shared/config/Group.h"
#include "shared/net/UdpTestDoubles.h"
#include "support/PttNodes.h"
#include "support/TestPolicy.h"

namespace {

// Checks that a node stays usable under heavy receive load: two engine processes join one
// multicast audio group, and this process sends hand-built RTP to that group's address. The test's
// callback waits until both nodes have joined, floods, then signals them on. B asks for its
// reports first and lets the group go quiet before it invites A to talk, so the tone it measures
// is sent after the flood. Signals passed through the shared meeting keep this order.
constexpr const char* kGroupId = "{e2e0c0de-0000-4000-8000-00000000f100}";
constexpr double kHeardDbfs = -30.0;  // as the call tests hear a tone
// 60000 datagrams in bursts of 200 make 300 bursts, and 300 pauses of 10 ms make the three
// seconds.
constexpr uint32_t kDatagrams = 60000;  // three seconds of it
constexpr uint32_t kSsrcs = 8;
constexpr size_t kPayloadBytes = 1000;
constexpr uint32_t kBurst = 200;  // per 10 ms: about 20,000 a second

// Sets no password, so the plain datagrams built in flood() can be read as RTP. Both nodes must be
// given the same address and port; only the alias differs.
std::string plainAudioGroup(const std::string& address, int port, const std::string& alias) {
  ConfigurationObjects::Group group;
  group.type = ConfigurationObjects::Group::gtAudio;
  group.id = kGroupId;
  group.name = "e2e flood";
  group.alias = alias;
  group.rx.address = group.tx.address = address;
  group.rx.port = group.tx.port = port;
  group.txAudio.encoder = ConfigurationObjects::TxAudio::ctOpus8000;
  return group.serialize(-1);
}

// G.711 datagrams of several streams to the group's address over "lo".
void flood(const std::string& address, int port) {
  // The ASSERTs here return from flood() alone, so the caller carries on and still releases the
  // waiting nodes, while the test is already marked failed.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  in_addr loopback{};
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof(loopback));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::inet_pton(AF_INET, address.c_str(), &to.sin_addr), 1);
  std::vector<uint8_t> datagram(12 + kPayloadBytes, 0x55);
  for (uint32_t i = 0; i < kDatagrams; ++i) {
    // Streams take turns, each with its own running sequence and timestamp: i = 17 gives SSRC
    // 0x0F100D01, sequence 2 and timestamp 320. A stream gets 7500 datagrams, so its 16-bit
    // sequence never wraps.
    const uint32_t ssrc = 0x0F100D00 + i % kSsrcs;
    const uint16_t sequence = static_cast<uint16_t>(i / kSsrcs);
    const uint32_t timestamp = static_cast<uint32_t>(i / kSsrcs) * 160;
    // RTP version 2 without padding, extension or CSRCs, then payload type 0 (PCMU) with the
    // marker clear. The shifts put the larger fields in network byte order.
    const uint8_t header[12] = {0x80, 0x00, static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence),
                                static_cast<uint8_t>(timestamp >> 24), static_cast<uint8_t>(timestamp >> 16),
                                static_cast<uint8_t>(timestamp >> 8), static_cast<uint8_t>(timestamp),
                                static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
                                static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)};
    std::copy(header, header + sizeof(header), datagram.begin());
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    // sleep_for lasts at least the time asked, so 20,000 a second is an upper bound.
    if ((i + 1) % kBurst == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ::close(fd);
}

TEST(Flood, AFloodedNodeAnswersAReportAndHearsATalkerAfterwards) {
  TestPolicy::MinimalPolicy policyA, policyB;
  PttNodes::Meeting meeting;
  const std::string address = testGroup(61);
  const int port = freeUdpPort();
  const auto node = [&](const TestPolicy::MinimalPolicy& policy, const std::string& alias,
                        const std::vector<std::string>& scenario) {
    std::vector<std::string> calls = {meeting.call(), "policy=" + policy.text(), "callbacks", "init", "start",
                                      "mic=16000,1", "speaker=16000,1", "group=" + plainAudioGroup(address, port, alias),
                                      "create", "join", "wait-event=onGroupJoined", "wait-event=onGroupConnected"};
    calls.insert(calls.end(), scenario.begin(), scenario.end());
    calls.insert(calls.end(), {"leave", "wait-event=onGroupLeft", "shutdown"});
    return calls;
  };
  bool flooded = false;
  const auto runs = PttNodes::runTogether(
      {node(policyA, "alpha",
            {"signal=a-joined", "await=b-ready,120", "tone=1000", "tx=3", "wait-event=onGroupTxStarted", "hold=2000",
             "endtx", "wait-event=onGroupTxEnded", "signal=a-ended", "await=b-done,60"}),
       node(policyB, "bravo",
            {"signal=b-joined", "await=flooded,120", "stats", "wait-event=onGroupStatsReport,20", "health",
             "wait-event=onGroupHealthReport,20", "wait-quiet=60", "listen", "signal=b-ready", "await=a-ended,60",
             "measure=1000", "signal=b-done"})},
      240000, [&] {
        // A node that never joins makes this skip the flood, leaving flooded false.
        if (meeting.await("a-joined", 120) && meeting.await("b-joined", 120)) {
          flood(address, port);
          flooded = true;
        }
        // Signalled even when the flood was skipped, so that B doesn't sit out its 120 second
        // wait.
        meeting.signal("flooded");
      });
  const ApiHost::Run& a = runs[0];
  const ApiHost::Run& b = runs[1];
  // Without a flood the checks below would pass and prove nothing.
  ASSERT_TRUE(flooded);
  EXPECT_EQ(a.exitCode, 0) << ::testing::PrintToString(a.lines);
  EXPECT_EQ(b.exitCode, 0) << ::testing::PrintToString(b.lines);
  EXPECT_EQ(b.result("shutdown"), "0");
  EXPECT_FALSE(PttNodes::events(b, "onGroupStatsReport").empty()) << "the report asked after the flood";

  // Part of the flood was shed, and said so in a few lines rather than one
  // per datagram.
  const std::vector<PttNodes::Event_t> health = PttNodes::events(b, "onGroupHealthReport");
  ASSERT_FALSE(health.empty());
  // The limit is tiny beside the 60000 datagrams sent, so logging per shed datagram would break
  // it.
  EXPECT_LE(b.count("receive work full"), 40u);

  const PttNodes::Tone_t heard = PttNodes::tone(b, 1000);
  EXPECT_GT(heard.dbfs, kHeardDbfs);
  // A holds its tone for two seconds, so half of it may be missing.
  EXPECT_GE(heard.activeWindows, 10u) << "a second of the talker at least";
}

}  // namespace
