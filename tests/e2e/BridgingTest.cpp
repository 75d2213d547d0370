// Bridges between groups, each node a process of its own on the loopback
// interface with IPv4 multicast: raw datagrams crossing a chain of two
// bridges, and a talker on one group heard on another through a bridging
// node, forwarded with its own SSRC or mixed into the bridging node's own
// stream (and then heard on the bridging node's speaker as well).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "shared/config/Group.h"
#include "shared/net/UdpTestDoubles.h"
#include "support/PttNodes.h"
#include "support/TestPolicy.h"

namespace {

using Doc = ConfigurationObjects::Group;

// What a listener's speaker holds of a tone it heard (dBFS).
constexpr double kHeardDbfs = -30.0;
constexpr uint8_t kOpusPayloadType = 118;

// One group of this run: its own multicast address and port.
struct RunGroup {
  std::string id;
  std::string address;
  int port;
};

RunGroup runGroup(const std::string& id, int salt) { return RunGroup{id, testGroup(salt), freeUdpPort()}; }

std::string document(const RunGroup& group, Doc::Type_t type, const std::function<void(Doc&)>& edit = {}) {
  Doc doc;
  doc.type = type;
  doc.id = group.id;
  doc.name = group.id;
  doc.rx.address = doc.tx.address = group.address;
  doc.rx.port = doc.tx.port = group.port;
  if (type == Doc::gtAudio) doc.txAudio.encoder = ConfigurationObjects::TxAudio::ctOpus8000;
  if (edit) edit(doc);
  return doc.serialize(-1);
}

std::string bridge(const std::string& id, const std::vector<std::string>& groups) {
  return nlohmann::json{{"id", id}, {"name", id}, {"groups", groups}}.dump();
}

// A group up to joined and connected, as the next calls of a node.
std::vector<std::string> joinGroup(const std::string& document) {
  return {"group=" + document, "create", "join", "wait-event=onGroupJoined", "wait-event=onGroupConnected"};
}

std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

void expectRanThrough(const ApiHost::Run& run, const char* node) {
  EXPECT_EQ(run.exitCode, 0) << node << ": " << ::testing::PrintToString(run.lines);
  EXPECT_EQ(run.result("shutdown"), "0") << node;
}

// A plain socket on a multicast group of "lo", reading or sending.
class MulticastSocket {
 public:
  explicit MulticastSocket(const RunGroup& group) : m_fd(::socket(AF_INET, SOCK_DGRAM, 0)) {
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    ::setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof(loopback));
    m_to.sin_family = AF_INET;
    m_to.sin_port = htons(static_cast<uint16_t>(group.port));
    ::inet_pton(AF_INET, group.address.c_str(), &m_to.sin_addr);
  }
  ~MulticastSocket() { ::close(m_fd); }
  bool listen() {
    const int on = 1;
    // The bridging node's own socket shares the port.
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    sockaddr_in local = m_to;
    if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) return false;
    ip_mreq membership{};
    membership.imr_multiaddr = m_to.sin_addr;
    membership.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    return ::setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) == 0;
  }
  void send(const std::string& text) {
    ::sendto(m_fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&m_to), sizeof(m_to));
  }
  // The datagrams that arrive before the deadline, until one holds the text.
  bool receiveHolding(const std::string& text, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[2048];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd readable{m_fd, POLLIN, 0};
      if (::poll(&readable, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
      if (n > 0 && std::string(buffer, static_cast<size_t>(n)).find(text) != std::string::npos) return true;
    }
    return false;
  }
  // How many datagrams holding the text arrive within the time.
  int countHolding(const std::string& text, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[2048];
    int count = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd readable{m_fd, POLLIN, 0};
      if (::poll(&readable, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
      if (n > 0 && std::string(buffer, static_cast<size_t>(n)).find(text) != std::string::npos) ++count;
    }
    return count;
  }

 private:
  int m_fd;
  sockaddr_in m_to{};
};

// The SSRCs of the voice datagrams (Opus, payload type 118, with a payload)
// in a group's packet capture (pcap records: 16 bytes of record header, then Ethernet, IPv4 and UDP
// headers before the datagram).
std::set<uint32_t> capturedSsrcs(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<uint32_t> ssrcs;
  constexpr size_t kFileHeader = 24, kRecordHeader = 16, kLinkHeaders = 14 + 20 + 8;
  for (size_t at = kFileHeader; at + kRecordHeader <= bytes.size();) {
    uint32_t included = 0;
    std::memcpy(&included, bytes.data() + at + 8, sizeof(included));
    const size_t start = at + kRecordHeader + kLinkHeaders;
    at += kRecordHeader + included;
    if (at > bytes.size() || included < kLinkHeaders + 12) break;
    const uint8_t* rtp = bytes.data() + start;
    const size_t length = included - kLinkHeaders;
    const bool extension = (rtp[0] & 0x10) != 0;
    size_t header = 12;
    if (extension && length >= 16) header = 16 + 4u * ((rtp[14] << 8) | rtp[15]);
    if ((rtp[0] >> 6) != 2 || (rtp[1] & 0x7F) != kOpusPayloadType || length <= header) continue;
    ssrcs.insert((uint32_t{rtp[8]} << 24) | (uint32_t{rtp[9]} << 16) | (uint32_t{rtp[10]} << 8) | rtp[11]);
  }
  return ssrcs;
}

// Three raw groups and the bridges [G1, G2] and [G2, G3]: a datagram sent to
// G1 by a plain socket goes out on G3's address.
TEST(Bridging, ARawDatagramCrossesAChainOfBridges) {
  TestPolicy::MinimalPolicy policy;
  PttNodes::Meeting meeting;
  const RunGroup g1 = runGroup("{e2e0b51d-0000-4000-8000-000000000001}", 61);
  const RunGroup g2 = runGroup("{e2e0b51d-0000-4000-8000-000000000002}", 62);
  const RunGroup g3 = runGroup("{e2e0b51d-0000-4000-8000-000000000003}", 63);
  MulticastSocket onG3(g3);
  ASSERT_TRUE(onG3.listen());
  bool arrived = false;
  const auto runs = PttNodes::runTogether(
      {concat({{meeting.call(), "policy=" + policy.text(), "callbacks", "init", "start"},
               joinGroup(document(g1, Doc::gtRaw)), joinGroup(document(g2, Doc::gtRaw)),
               joinGroup(document(g3, Doc::gtRaw)),
               {"bridge=" + bridge("B12", {g1.id, g2.id}), "wait-event=onBridgeCreated",
                "bridge=" + bridge("B23", {g2.id, g3.id}), "wait-event=onBridgeCreated", "signal=a-ready",
                "await=t-done", "shutdown"}})},
      120000, [&] {
        if (!meeting.await("a-ready")) return;
        MulticastSocket toG1(g1);
        // Sent a few times: the first may beat the bridge node's membership
        // report on a busy machine.
        for (int attempt = 0; attempt < 5 && !arrived; ++attempt) {
          toG1.send("bridged raw datagram");
          arrived = onG3.receiveHolding("bridged raw datagram", 2000);
        }
        meeting.signal("t-done");
      });
  expectRanThrough(runs[0], "A");
  EXPECT_TRUE(arrived) << "nothing from G1 reached G3's address";
  EXPECT_EQ(PttNodes::events(runs[0], "onBridgeCreated").size(), 2u);
}

// Two raw groups whose addresses cross (GA receives X and sends to Y, GB
// receives Y and sends to X) and one bridge [GA, GB]: a datagram on X is
// forwarded once to X by GB, and GA does not forward its own copy again.
TEST(Bridging, CrossedRawGroupsForwardADatagramOnceInsteadOfFeedingOnIt) {
  TestPolicy::MinimalPolicy policy;
  PttNodes::Meeting meeting;
  const RunGroup x = runGroup("{e2e0b51d-0000-4000-8000-0000000000a1}", 64);
  const RunGroup y = runGroup("{e2e0b51d-0000-4000-8000-0000000000b2}", 65);
  auto sendingTo = [](const RunGroup& tx) {
    return [tx](Doc& d) {
      d.tx.address = tx.address;
      d.tx.port = tx.port;
    };
  };
  MulticastSocket onX(x);
  ASSERT_TRUE(onX.listen());
  int first = 0;
  int later = -1;
  const auto runs = PttNodes::runTogether(
      {concat({{meeting.call(), "policy=" + policy.text(), "callbacks", "init", "start"},
               joinGroup(document(x, Doc::gtRaw, sendingTo(y))), joinGroup(document(y, Doc::gtRaw, sendingTo(x))),
               {"bridge=" + bridge("BXY", {x.id, y.id}), "wait-event=onBridgeCreated", "signal=a-ready",
                "await=t-done", "shutdown"}})},
      120000, [&] {
        if (!meeting.await("a-ready")) return;
        MulticastSocket toX(x);
        // A new text per attempt: the first may beat the node's membership
        // report on a busy machine, and its copy then never comes back.
        for (int attempt = 0; attempt < 5 && first < 2; ++attempt) {
          const std::string text = "crossed seed " + std::to_string(attempt);
          toX.send(text);
          first = onX.countHolding(text, 1500);
        }
        later = onX.countHolding("crossed seed", 1000);
        meeting.signal("t-done");
      });
  expectRanThrough(runs[0], "A");
  EXPECT_EQ(first, 2) << "the sent datagram and the bridge's one copy";
  EXPECT_EQ(later, 0) << "forwarding went on after the copy";
}

// A bridges G1 and G2; B talks on G1 with a tone, C listens on G2, and A
// listens too. The second bridge [G2, G1] beside [G1, G2] would close a loop
// and is refused.
class BridgedCall : public ::testing::TestWithParam<int> {};

TEST_P(BridgedCall, ATalkerOnOneGroupIsHeardOnTheOther) {
  const int bom = GetParam();
  TestPolicy::MinimalPolicy policyA, policyB, policyC;
  PttNodes::Meeting meeting;
  const RunGroup g1 = runGroup("{e2e0b51d-0000-4000-8000-000000000011}", 64 + bom);
  const RunGroup g2 = runGroup("{e2e0b51d-0000-4000-8000-000000000012}", 67 + bom);
  auto bridging = [bom](Doc& doc) {
    doc.bom = static_cast<Doc::BridgingOpMode_t>(bom);
    doc.txAudio.smoothedHangTimeMs = 500;
  };
  auto captured = [](Doc& doc) {
    doc.rxCapture.enabled = true;
    doc.txCapture.enabled = true;
  };
  const std::vector<std::string> start = {"callbacks", "init", "start"};
  const auto runs = PttNodes::runTogether({
      concat({{meeting.call(), "policy=" + policyA.text()}, start, {"mic=16000,1", "speaker=16000,1"},
              joinGroup(document(g1, Doc::gtAudio, bridging)),
              joinGroup(document(g2, Doc::gtAudio, bridging)),
              {"bridge=" + bridge("X", {g1.id, g2.id}), "wait-event=onBridgeCreated",
               "bridge=" + bridge("Y", {g2.id, g1.id}), "wait-event=onBridgeCreateFailed", "signal=a-ready",
               "await=b-ended", "hold=1000", "measure=1000,500,2500", "await=c-done", "shutdown"}}),
      concat({{meeting.call(), "policy=" + policyB.text()}, start, {"mic=16000,1"},
              joinGroup(document(g1, Doc::gtAudio, captured)),
              {"await=a-ready", "await=c-joined", "tone=1000", "tx=3", "wait-event=onGroupTxStarted", "hold=2500",
               "endtx", "wait-event=onGroupTxEnded", "signal=b-ended", "await=c-done", "shutdown"}}),
      concat({{meeting.call(), "policy=" + policyC.text()}, start, {"speaker=16000,1"},
              joinGroup(document(g2, Doc::gtAudio, captured)),
              {"signal=c-joined", "await=a-ready", "wait-event=onGroupRxStarted", "await=b-ended",
               "wait-quiet", "measure=1000,500,2500", "signal=c-done", "shutdown"}}),
  });
  const ApiHost::Run& a = runs[0];
  const ApiHost::Run& b = runs[1];
  const ApiHost::Run& c = runs[2];
  expectRanThrough(a, "A");
  expectRanThrough(b, "B");
  expectRanThrough(c, "C");

  const std::vector<PttNodes::Event_t> refused = PttNodes::events(a, "onBridgeCreateFailed");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].id, "Y");
  EXPECT_NE(refused[0].detail.find("-9"), std::string::npos) << refused[0].detail;

  const PttNodes::Tone_t heard = PttNodes::tone(c, 1000);
  EXPECT_GT(heard.dbfs, kHeardDbfs);
  EXPECT_GE(heard.activeWindows, 10u) << "a second of sound at least";
  for (const int other : {500, 2500}) {
    EXPECT_LT(PttNodes::tone(c, other).dbfs, heard.dbfs - 20.0) << other << " Hz";
  }
  // The bridging node plays the talker itself when it mixes; forwarding
  // plays nothing there.
  const PttNodes::Tone_t atBridge = PttNodes::tone(a, 1000);
  if (bom == 2) {
    EXPECT_GT(atBridge.dbfs, kHeardDbfs);
    EXPECT_GE(atBridge.activeWindows, 10u) << "a second of sound at least";
    for (const int other : {500, 2500}) {
      EXPECT_LT(PttNodes::tone(a, other).dbfs, atBridge.dbfs - 20.0) << other << " Hz";
    }
  } else {
    EXPECT_EQ(atBridge.activeWindows, 0u);
  }

  // Forwarding keeps the talker's SSRC; mixing sends under A's own.
  const std::set<uint32_t> sentByB = capturedSsrcs(policyB.dataDirectory() + "/capture/" + g1.id + "/tx.pcap");
  const std::set<uint32_t> heardByC = capturedSsrcs(policyC.dataDirectory() + "/capture/" + g2.id + "/rx.pcap");
  ASSERT_EQ(sentByB.size(), 1u);
  ASSERT_FALSE(heardByC.empty());
  if (bom == 0) {
    EXPECT_EQ(heardByC, sentByB);
  } else {
    EXPECT_EQ(heardByC.count(*sentByB.begin()), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, BridgedCall, ::testing::Values(0, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? std::string("Forwarded") : std::string("Mixed");
                         });

}  // namespace
