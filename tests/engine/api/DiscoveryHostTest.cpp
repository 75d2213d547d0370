// The platform-service exports as an application calls them, in a host
// process of its own: their guards, their debug lines, and that they reach
// the running discovery manager.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/ApiHost.h"
#include "support/GroupFixtures.h"
#include "support/TestPolicy.h"
#include "support/crypto/TestPki.h"
#include "../../shared/net/UdpTestDoubles.h"

namespace {

// One host process runs the whole script, so each export is called in three states: before init,
// after init but before start, and while running.
TEST(DiscoveryHost, PlatformServiceExportsAreGuardedAndReachTheManager) {
  TestPolicy::MinimalPolicy fixture;
  ConfigurationObjects::EnginePolicy policy = fixture.document();
  policy.audio.enabled = false;
  policy.discovery.sap.enabled = true;
  policy.discovery.sap.address.address = "127.0.0.1";
  policy.discovery.sap.address.port = freeUdpPort();
  // The text before the bar arrives as the id and the rest as the JSON, as the debug lines
  // expected below show.
  const std::string service = R"(s1|{"id":"s1","type":"_other._tcp"})";
  // clang-format off
  const ApiHost::Run run = ApiHost::run({
      "override", "level=4",
      "halvexPlatformServiceDiscovered=" + service, "halvexPlatformServiceRediscovered=" + service,
      "halvexPlatformServiceUndiscovered=s1",                                        // not initialised
      "policy=" + policy.serialize(-1), "init",
      "halvexPlatformServiceDiscovered=" + service, "halvexPlatformServiceRediscovered=" + service,
      "halvexPlatformServiceUndiscovered=s1",                                        // not started
      "start",
      "halvexPlatformServiceDiscovered=" + service,
      "wait-line=platformServiceRediscovered does not support '_other._tcp'",
      "halvexPlatformServiceRediscovered=" + service, "halvexPlatformServiceUndiscovered=s1",
      "wait-line=platformServiceUndiscovered s1",
      "shutdown",
  });
  // clang-format on
  ASSERT_EQ(run.exitCode, 0) << ::testing::PrintToString(run.lines);
  // The index passed to result() picks the nth call of that export, so 0 is the call before init,
  // 1 the one before start and 2 the one on the running engine.
  for (const char* name : {"halvexPlatformServiceDiscovered", "halvexPlatformServiceRediscovered",
                           "halvexPlatformServiceUndiscovered"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run.result(name, 0), "-2");
    EXPECT_EQ(run.result(name, 1), "-5");
    EXPECT_EQ(run.result(name, 2), "0");
    EXPECT_EQ(run.count(std::string("not started in ") + name), 1u);
  }
  EXPECT_EQ(run.result("wait-line", 0), "found");
  EXPECT_EQ(run.result("wait-line", 1), "found");
  // Each export is called three times but its argument line is expected once, so a refused call
  // must not print it.
  EXPECT_EQ(run.count(R"(halvexPlatformServiceDiscovered(s1, {"id":"s1","type":"_other._tcp"}))"), 1u);
  EXPECT_EQ(run.count(R"(halvexPlatformServiceRediscovered(s1, {"id":"s1","type":"_other._tcp"}))"), 1u);
  EXPECT_EQ(run.count("halvexPlatformServiceUndiscovered(s1)"), 1u);
  // Both reports of the service reached the manager.
  EXPECT_EQ(run.count("platformServiceRediscovered does not support '_other._tcp'"), 2u);
}

using Clock = std::chrono::steady_clock;

// CRC-16/CCITT-FALSE, bit by bit.
uint16_t referenceCrc(const std::string& text) {
  // An empty text yields this start value, 0xFFFF. The usual check text "123456789" yields 0x29B1.
  uint16_t crc = 0xFFFF;
  for (const unsigned char byte : text) {
    crc ^= static_cast<uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit) {
      // The shifted value is computed as an int, so the cast is what drops the bit that leaves at
      // the top. That bit decides whether the polynomial is applied.
      crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

// A plain UDP receiver of a multicast group on "lo", keeping every datagram
// with its arrival time, and the time it first saw a marker file.
class AdvertListener {
 public:
  // The thread starts last, once the socket is bound and has joined the group, so run() finds
  // everything ready. A failed bind or join is reported but does not stop construction.
  AdvertListener(const std::string& group, int port, std::string marker) : m_marker(std::move(marker)) {
    m_socket = socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    // Both options have to be set before bind; they let other sockets that set them too hold the
    // same address and port.
    setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    setsockopt(m_socket, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, group.c_str(), &local.sin_addr);
    EXPECT_EQ(bind(m_socket, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    ip_mreq membership{};
    inet_pton(AF_INET, group.c_str(), &membership.imr_multiaddr);
    // The membership is tied to the loopback interface rather than to whichever one the routing
    // table would pick.
    inet_pton(AF_INET, "127.0.0.1", &membership.imr_interface);
    EXPECT_EQ(setsockopt(m_socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)), 0);
    m_thread = std::thread([this] { run(); });
  }
  // The order matters: the flag ends the loop within about one poll timeout, join waits for that,
  // and only then is the descriptor closed, so run() never polls a closed one.
  ~AdvertListener() {
    m_running = false;
    m_thread.join();
    close(m_socket);
  }
  struct Datagram {
    Clock::time_point at;
    std::vector<uint8_t> bytes;
  };
  // Returns a copy made under the lock, so the caller can walk it while the thread goes on
  // receiving.
  std::vector<Datagram> datagrams() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_datagrams;
  }
  // When the marker was first seen; the epoch when never.
  Clock::time_point markerSeen() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_markerSeen;
  }

 private:
  void run() {
    while (m_running) {
      pollfd p{m_socket, POLLIN, 0};
      // The 20 ms timeout bounds how late a quiet loop notices the marker file or the end of the
      // run.
      if (poll(&p, 1, 20) == 1) {
        std::vector<uint8_t> bytes(4096);
        const ssize_t got = recv(m_socket, bytes.data(), bytes.size(), 0);
        // Errors and empty datagrams are dropped; a datagram longer than the 4096-byte buffer
        // would be kept cut short.
        if (got > 0) {
          bytes.resize(static_cast<size_t>(got));
          std::lock_guard<std::mutex> lock(m_lock);
          m_datagrams.push_back({Clock::now(), std::move(bytes)});
        }
      }
      // The lock taken for the datagram has gone out of scope by here. The mutex is not recursive,
      // so holding both would deadlock.
      std::lock_guard<std::mutex> lock(m_lock);
      // Only the first sighting counts: once the time is set, the file is no longer looked up.
      if (m_markerSeen == Clock::time_point() && access(m_marker.c_str(), F_OK) == 0) {
        m_markerSeen = Clock::now();
      }
    }
  }

  int m_socket = -1;
  std::string m_marker;
  std::atomic<bool> m_running{true};
  std::mutex m_lock;
  std::vector<Datagram> m_datagrams;
  Clock::time_point m_markerSeen;
  std::thread m_thread;
};

// One node advertises a joined group on a SAP address of this run; a plain
// listener checks the datagram byte by byte and a second node reports the
// group heard and, after the leave, gone. The engine keeps discovery every
// 10 s, so the first advert comes about 10 s after the join and the
// undiscovery up to 10 s after the age-out: the test takes about 25 s.
TEST(DiscoveryHost, AJoinedGroupIsAdvertisedOnSapAndHeardByAnotherNode) {
  // Three marker files order the two processes. The hearer writes "heard" after the discovery, the
  // advertiser then leaves and writes "left", and the hearer writes "done" after the undiscovery.
  // The advertiser shuts down only then, so the group goes because it was left, not because its
  // process ended.
  TestPki::TempDir meet;
  const std::string heard = meet.path() + "/heard";
  const std::string left = meet.path() + "/left";
  const std::string done = meet.path() + "/done";
  const std::string sapAddress = testGroup(17);
  const int sapPort = freeUdpPort();
  const std::string groupAddress = testGroup(18);
  const int groupPort = freeUdpPort();
  const std::string id = "{12345678-9ABC-DEF0-1234-56789ABCDEF0}";
  const std::string nodeId = "{0A0B0C0D-1111-2222-3333-444455556666}";

  TestPolicy::MinimalPolicy fixtureA;
  TestPolicy::MinimalPolicy fixtureB;
  // Both nodes get the same SAP settings; only the advertising switch differs, so just one of them
  // sends.
  auto policyOf = [&](const TestPolicy::MinimalPolicy& fixture, bool advertise) {
    ConfigurationObjects::EnginePolicy policy = fixture.document();
    policy.audio.enabled = false;
    policy.discovery.sap.enabled = true;
    policy.discovery.sap.address.address = sapAddress;
    policy.discovery.sap.address.port = sapPort;
    policy.discovery.sap.ageTimeoutMs = 1000;
    policy.discovery.sap.advertising.enabled = advertise;
    policy.discovery.sap.advertising.intervalMs = 2000;
    return "policy=" + policy.serialize(-1);
  };
  // Listening begins before either node runs, so the first advert cannot be missed.
  AdvertListener listener(sapAddress, sapPort, left);

  ApiHost::Run advertiser;
  ApiHost::Run hearer;
  // Each run returns only when its script has ended, and the scripts wait for each other, so they
  // need a thread each. The results are read after both joins.
  std::thread a([&] {
    advertiser = ApiHost::run({
        "override", "level=4", "callbacks", R"(identity={"nodeId":")" + nodeId + R"("})", policyOf(fixtureA, true),
        "init", "start", "version", "halvexCreateGroup=" + GroupFixtures::audioGroup(id, groupAddress, groupPort),
        "halvexJoinGroup=" + id, "wait-event=onGroupJoined", "wait-line=sending sap/sdp advert", "await=" + heard,
        "halvexLeaveGroup=" + id, "wait-event=onGroupLeft", "signal=" + left, "await=" + done, "shutdown"});
  });
  std::thread b([&] {
    hearer = ApiHost::run({"override", "level=4", policyOf(fixtureB, false), "init", "start",
                           "wait-line=onGroupDiscovered " + id, "signal=" + heard, "await=" + left,
                           "wait-line=onGroupUndiscovered " + id, "signal=" + done, "shutdown"});
  });
  a.join();
  b.join();
  ASSERT_EQ(advertiser.exitCode, 0) << ::testing::PrintToString(advertiser.lines);
  ASSERT_EQ(hearer.exitCode, 0) << ::testing::PrintToString(hearer.lines);
  EXPECT_EQ(advertiser.result("wait-line"), "found");
  EXPECT_EQ(advertiser.result("await", 0), "found");
  EXPECT_EQ(hearer.result("wait-line", 0), "found");
  EXPECT_EQ(hearer.result("wait-line", 1), "found");
  EXPECT_EQ(hearer.count("onGroupDiscovered " + id + " = [{"), 1u);

  const std::vector<AdvertListener::Datagram> datagrams = listener.datagrams();
  ASSERT_FALSE(datagrams.empty());
  const std::vector<uint8_t>& bytes = datagrams.front().bytes;
  // The text starts at byte 37: 4 header bytes, 4 origin bytes and 29 bytes of payload type with
  // its terminator.
  ASSERT_GT(bytes.size(), 37u);
  // In SAP, 0x20 is version 1 with all flags clear: an IPv4 origin, an announcement, neither
  // encrypted nor compressed. The zero after it says that no authentication data precedes the
  // payload type.
  EXPECT_EQ(bytes[0], 0x20);
  EXPECT_EQ(bytes[1], 0x00);
  const std::string text(bytes.begin() + 37, bytes.end());
  const uint16_t crc = referenceCrc(text);
  // The message id hash is the CRC of the text alone, high byte first.
  EXPECT_EQ(bytes[2], static_cast<uint8_t>(crc >> 8));
  EXPECT_EQ(bytes[3], static_cast<uint8_t>(crc & 0xFF));
  // The origin field is expected to carry the SAP group address. Both sides are in network byte
  // order, so the bytes compare directly.
  in_addr origin{};
  inet_pton(AF_INET, sapAddress.c_str(), &origin);
  EXPECT_EQ(std::memcmp(bytes.data() + 4, &origin.s_addr, 4), 0);
  // The explicit length of 29 keeps the terminating zero in the comparison; without it the string
  // would end after 28 characters.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + 8, 29),
            std::string("application/vnd.zentrivo.hap\0", 29));
  const std::string expected = "a=halvexgroup:" + id + " 1 " + groupAddress + " " + std::to_string(groupPort) +
                               "\r\nt=0 0\r\na=halvexnode:" + nodeId + "\r\na=tool:Halvex Engine " +
                               advertiser.result("version") + "\r\na=halvexdigest:";
  EXPECT_EQ(text.substr(0, expected.size()), expected) << text;
  // After the digest label come 64 characters and a two-character line end. Only their number is
  // checked, not the digest itself.
  EXPECT_EQ(text.size(), expected.size() + 64 + 2) << text;

  // Nothing is advertised once the group has left.
  const Clock::time_point leftAt = listener.markerSeen();
  // An epoch here would mean the marker was never seen, and the time limit below would have no
  // meaning.
  ASSERT_NE(leftAt, Clock::time_point());
  for (const AdvertListener::Datagram& datagram : datagrams) {
    // The second of slack covers an advert already under way and the delay in noticing the marker.
    EXPECT_LT(datagram.at, leftAt + std::chrono::seconds(1));
  }
}

}  // namespace
