// Device discovery through the library, in a host process of its own: a
// Corsano device heard by SSDP and fetched over HTTP, a Cistech gateway's
// announcement, a TrellisWare radio that does not answer, and a stop while a
// fetch waits on a server that never answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/ApiHost.h"
#include "support/GroupFixtures.h"
#include "support/TestPolicy.h"
#include "support/crypto/TestPki.h"
#include "support/http/TestHttpServer.h"
#include "../../shared/net/UdpTestDoubles.h"

namespace {

// Sends from 127.0.0.1 to a multicast group on "lo".
void sendFromLoopback(const std::string& group, int port, const std::string& bytes) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
  in_addr interface{};
  inet_pton(AF_INET, "127.0.0.1", &interface);
  // Chooses the interface for outgoing multicast. Without it the routing table would decide, and
  // the datagram might not go out on the loopback.
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof(interface));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, group.c_str(), &to.sin_addr);
  EXPECT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
            static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// Waits for a marker file of the host; false after 60 s.
bool awaitMarker(const std::string& path) {
  // A steady clock, so that a change of the system time neither shortens nor stretches the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling the directory, not a wait for time
  }
  return true;
}

// Gives the digest as 32 upper-case digits, the form of the gateway ids that the library reports;
// the comparison is sensitive to case. A byte 0x3F becomes "3F", high half first.
std::string md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

std::string cistechAnnouncement(const std::string& name, const std::string& address, int port) {
  std::string bytes(12, '\0');
  // Each label follows a byte with its length. The escape \x03 ends at the "g" because that is no
  // hex digit; a label that began with a digit or a letter from a to f would be read as part of
  // the escape.
  bytes += "\x03gv1\x05_roip\x04_tcp\x05local";
  // The text so far has 12 + 21 = 33 bytes. Zeros fill it up to 46, where the name starts,
  // followed by the address and the port with a quotation mark after each of the three.
  bytes.resize(46, '\0');
  return bytes + name + '"' + address + '"' + std::to_string(port) + '"';
}

std::vector<std::string> eventIds(const ApiHost::Run& run, const std::string& event) {
  std::vector<std::string> ids;
  for (const std::string& line : run.linesWith("EVENT|" + event + "|")) {
    // Skips the event's name and one more field to reach the id: in
    // "EVENT|onGroupCreated|0|tg-1|{}" the inner search finds the bar after the name, the outer
    // one the bar after "0", and the id starts behind it.
    const size_t start = line.find('|', line.find('|', std::string("EVENT|").size()) + 1) + 1;
    // If no bar follows the id, the length is very large and substr takes the rest of the line.
    ids.push_back(line.substr(start, line.find('|', start) - start));
  }
  return ids;
}

// Discovery keeps its trackers every 10 s, so each expiry here takes up to
// that long: the test runs for about half a minute.
TEST(DeviceDiscoveryHost, DevicesOnTheLanBecomeGroupsAndGoAgain) {
  TestPki::TempDir meet;
  auto marker = [&meet](const char* name) { return meet.path() + "/" + name; };
  const std::string tg = "tg-1";
  const std::string configuration = R"({"thingInfo":{"id":"dev1"},"talkGroups":[)" +
                                    GroupFixtures::audioGroup(tg, testGroup(63), freeUdpPort()) + "]}";
  TestHttpServer::Options_t answering;
  // The server gives this same answer to both versions of the device, so the group has the same id
  // before and after the replacement.
  answering.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(configuration.size()) + "\r\n\r\n" +
                      configuration};
  TestHttpServer device(answering);
  TestHttpServer::Options_t silent;
  // The fetch from this server hangs until the engine is stopped, which is the case the last part
  // of the run needs.
  silent.behaviour = TestHttpServer::neverAccept;
  TestHttpServer silentDevice(silent);

  TestPolicy::MinimalPolicy fixture;
  ConfigurationObjects::EnginePolicy policy = fixture.document();
  policy.audio.enabled = false;
  const std::string ssdpGroup = testGroup(61);
  const int ssdpPort = freeUdpPort();
  const std::string cistechGroup = testGroup(62);
  const int cistechPort = freeUdpPort();
  policy.discovery.ssdp.enabled = true;
  policy.discovery.ssdp.address.address = ssdpGroup;
  policy.discovery.ssdp.address.port = ssdpPort;
  policy.discovery.cistech.enabled = true;
  policy.discovery.cistech.address.address = cistechGroup;
  policy.discovery.cistech.address.port = cistechPort;
  // The gateway is announced just once, so after a second without news it has aged and goes at the
  // next check of the trackers.
  policy.discovery.cistech.ageTimeoutMs = 1000;
  policy.discovery.trellisware.enabled = true;
  policy.discovery.trellisware.security = policy.security.certificate;

  // The address has no port: the library itself decides where to ask a radio, and nothing answers
  // there in this test.
  const std::string radio = R"(radio|{"id":"radio","type":"_cheetahs._tcp","address":{"address":"127.0.0.1"}})";
  const std::string stalled = R"(svc|{"id":"svc","type":"_vktcorsanocore._tcp","uri":"http://127.0.0.1:)" +
                              std::to_string(silentDevice.port()) + R"(/config"})";
  ApiHost::Run run;
  // The host runs on a thread of its own so that this one can send announcements while it waits
  // for events. The thread writes "run", which must not be read before the join.
  std::thread host([&] {
    // clang-format off
    run = ApiHost::run({
        "override", "level=4", "callbacks", "policy=" + policy.serialize(-1), "init", "start", "signal=" + marker("up"),
        "wait-event=onGroupAssetDiscovered", "wait-event=onGroupCreated", "signal=" + marker("created"),
        "wait-event=onGroupAssetUndiscovered", "wait-event=onGroupAssetDiscovered", "wait-event=onGroupCreated",
        "wait-event=onGroupAssetUndiscovered", "signal=" + marker("ssdp-done"),                 // silence
        "wait-event=onGroupAssetDiscovered", "wait-event=onGroupCreated", "wait-event=onGroupAssetUndiscovered",
        "halvexPlatformServiceDiscovered=" + radio, "wait-line=trellisware interrogation failed",
        "halvexPlatformServiceDiscovered=" + stalled, "wait-line=trying connection",
        "stop", "wait-event=onEngineStopped", "shutdown"});
    // clang-format on
  });
  const std::string location = "http://127.0.0.1:" + std::to_string(device.port()) + "/config";
  auto notify = [&](int version, int maxAge) {
    sendFromLoopback(ssdpGroup, ssdpPort,
                     "NOTIFY * HTTP/1.1\r\nX-CORSANO-ID: dev1\r\nX-CORSANO-CV: " + std::to_string(version) +
                         "\r\nLOCATION: " + location + "\r\nCACHE-CONTROL: max-age=" + std::to_string(maxAge) +
                         "\r\n\r\n");
  };
  const std::string gatewayAddress = testGroup(64);
  const int gatewayPort = freeUdpPort();
  // Multicast sent before the host listens would be lost, hence the marker. The sends are nested
  // so that a marker that does not come skips the later ones but still reaches the join; leaving
  // the test with the thread unjoined would end the process.
  if (awaitMarker(marker("up"))) {
    notify(1, 300);
    if (awaitMarker(marker("created"))) {
      notify(1, 300);  // the same version: nothing new
      notify(2, 1);    // replaces the device, which then falls silent
      if (awaitMarker(marker("ssdp-done"))) {
        sendFromLoopback(cistechGroup, cistechPort, cistechAnnouncement("Fire", gatewayAddress, gatewayPort));
      }
    }
  }
  host.join();
  ASSERT_EQ(run.exitCode, 0) << ::testing::PrintToString(run.lines);
  // The last wait is the stop's, taken while a fetch waits on a silent server.
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(run.result("wait-event", i), "found") << i;
  }
  EXPECT_EQ(run.result("wait-line", 0), "found");
  EXPECT_EQ(run.result("wait-line", 1), "found");

  const std::vector<std::string> requests = device.requests();
  // Two fetches for three notifications: versions 1 and 2 were fetched once each and the repeated
  // version 1 was not.
  ASSERT_EQ(requests.size(), 2u);
  for (const std::string& request : requests) {
    EXPECT_EQ(request.rfind("GET /config HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("User-Agent: Quendrix Halvex\r\n"), std::string::npos) << request;
  }
  // The gateway's id is a digest of its name, address and port and of the address that the
  // announcement came from, here the one bound in sendFromLoopback.
  const std::string gateway = md5Hex("Fire|" + gatewayAddress + "|" + std::to_string(gatewayPort) + "@127.0.0.1");
  // The talk group appears twice because version 2 of the device took away the first group and
  // created it again under the same id.
  EXPECT_EQ(eventIds(run, "onGroupAssetDiscovered"), (std::vector<std::string>{tg, tg, gateway}));
  EXPECT_EQ(eventIds(run, "onGroupCreated"), (std::vector<std::string>{tg, tg, gateway}));
  EXPECT_EQ(eventIds(run, "onGroupAssetUndiscovered"), (std::vector<std::string>{tg, tg, gateway}));
  const auto deleted = eventIds(run, "onGroupDeleted");
  // Only the number of deletions is checked, not their order.
  EXPECT_EQ(std::count(deleted.begin(), deleted.end(), tg), 2);
  EXPECT_EQ(std::count(deleted.begin(), deleted.end(), gateway), 1);
  EXPECT_EQ(run.count("trellisware interrogation failed"), 1u);
  EXPECT_EQ(run.count("corsano interrogation failed"), 1u);  // the stalled fetch, ended by the stop
}

// ---- a TrellisWare radio on port 443, in a network namespace of the test's own ----

bool writeProcFile(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  // The text goes out in a single write, since the kernel does not accept an id map in pieces. A
  // short write counts as a failure.
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// Makes the calling (single-threaded) process root of a new user namespace
// with a network namespace of its own whose loopback is up.
bool enterPrivateNetwork() {
  // Read before unshare: in the new user namespace the process has no mapped ids until the maps
  // are written, and these calls would give the overflow id.
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    return false;
  }
  // Without privileges the kernel refuses a gid_map until setgroups is denied, so this comes
  // first. The result is not checked, because the gid_map write below fails if it was needed and
  // did not work.
  writeProcFile("/proc/self/setgroups", "deny");
  // A map line is the id inside, the id outside and how many: "0 1000 1" makes user 1000 root in
  // the namespace and maps nobody else.
  if (!writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    return false;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // Zeroed, so the name copied in below stays terminated.
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // A new network namespace starts with its loopback down. The present flags are read first and
  // IFF_UP is added to them, because setting the flags replaces the whole set.
  const bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP), ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  close(fd);
  return up;
}

// The child's exit status when the namespaces cannot be had, different from the 0 and 1 of
// radioScenario so that the parent can tell a skip from a failure.
constexpr int kNoNamespaces = 77;

// The scenario in the namespace: 0 when it held, 1 (with what failed on
// standard error) when not.
int radioScenario() {
  // The radio's certificate is signed by an authority made for this run. The policy below lists
  // that authority as a CA, which is what lets the library accept the server.
  const TestPki::Identity authority = TestPki::makeAuthority("radio ca", TestPki::KeyType::ecP256);
  const TestPki::Identity server = TestPki::makeLeaf("radio", &authority, TestPki::KeyType::ecP256);
  // The key in this answer is a marker: the check at the end demands that it appears nowhere in
  // the host's output, which runs at log level 4.
  const std::string radio =
      R"([{"voice_codec":"GSM-AMR 5.9","voice_channels":[{"name":"alpha","comsec_key":"K-SECRET-1"}]}])";
  const std::string gateway =
      R"([{"ingress":{"enabled":true,"address":"239.1.1.1","port":5000},)"
      R"("egress":{"enabled":true,"address":"239.1.1.1","port":5000}}])";
  auto answer = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  TestHttpServer::Options_t options;
  // A port below 1024 needs privileges, which the process has as root of the user namespace that
  // owns this network. The host process inherits both namespaces and so reaches the same loopback.
  options.port = 443;
  options.certificatePem = server.certificatePem();
  options.keyPem = server.keyPem();
  // The answers are chosen by path, so the order in which the library asks for the two documents
  // does not matter.
  options.answersByTarget = {{"/raw/tww/configuration", answer(radio)},
                             {"/raw/voice_gateway/configuration", answer(gateway)}};
  TestHttpServer device(options);

  TestPolicy::MinimalPolicy fixture;
  ConfigurationObjects::EnginePolicy policy = fixture.document();
  policy.audio.enabled = false;
  policy.security.caCertificates = {authority.certificatePem()};
  policy.discovery.trellisware.enabled = true;
  policy.discovery.trellisware.security = policy.security.certificate;
  const ApiHost::Run run = ApiHost::run(
      {"override", "level=4", "callbacks", "policy=" + policy.serialize(-1), "init", "start",
       R"(halvexPlatformServiceDiscovered=radio|{"id":"radio","type":"_cheetahs._tcp","address":{"address":"127.0.0.1"}})",
       "wait-event=onGroupAssetDiscovered", "shutdown"});
  const std::vector<std::string> requests = device.requests();
  // Gathered into one value instead of EXPECT checks, because this runs in the forked child, whose
  // test failures the parent would not see. The exit status carries the result.
  const bool held = run.exitCode == 0 && run.result("wait-event") == "found" && requests.size() == 2 &&
                    run.count("trellisware interrogation succeeded") == 1 && run.count("K-SECRET-1") == 0;
  if (!held) {
    for (const std::string& line : run.lines) {
      // Standard error is not buffered, so these lines are not lost when the child ends with
      // _exit.
      std::cerr << line << "\n";
    }
    std::cerr << requests.size() << " requests\n";
  }
  return held ? 0 : 1;
}

TEST(DeviceDiscoveryHost, ARadioAnsweringOnPort443GivesItsChannelsAsAssets) {
  // Entering the namespaces cannot simply be undone, so a child does it and the test process keeps
  // its own network. The child of a fork also has a single thread, which a new user namespace
  // requires.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // _exit ends the child without returning into the test runner, which would otherwise go on
    // with the remaining tests in a second process.
    _exit(enterPrivateNetwork() ? radioScenario() : kNoNamespaces);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child ended by a signal has no exit status to read and fails here.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoNamespaces) {
    GTEST_SKIP() << "this system gives no private user and network namespaces, so port 443 cannot be had";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the scenario's failures are on standard error";
}

}  // namespace
