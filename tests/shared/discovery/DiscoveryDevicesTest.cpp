// Devices the discovery manager learns talk groups from: SSDP notifications
// of Corsano devices and the fetch of their configuration, Cistech
// announcements, services the platform reports, and the bounds on fetching.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <netinet/in.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "shared/discovery/CistechAnnouncement.h"
#include "shared/discovery/DiscoveryManager.h"
#include "shared/discovery/SsdpNotify.h"
#include "shared/memory/ReferenceHandle.h"
#include "shared/memory/ReferencedBuffer.h"
#include "shared/runtime/TaskExecutor.h"
#include "support/CapturingLogger.h"
#include "support/DiscoveryDoubles.h"
#include "support/crypto/TestPki.h"
#include "support/http/TestHttpServer.h"

namespace {

using namespace DiscoveryDoubles;

std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// The last CRLF is the empty line that ends the headers, so each header passed in must bring its
// own line end.
std::string notify(const std::string& headers) { return "NOTIFY * HTTP/1.1\r\n" + headers + "\r\n"; }

TEST(SsdpNotify, ReadsTheCorsanoHeaders) {
  struct Case {
    const char* name;
    std::string datagram;
    bool read;
    const char* id;
    long version;
    long validAge;
  };
  // The three headers a notification can't do without; the cases below leave one out at a time or
  // add to them.
  const std::string all = "X-CORSANO-ID: dev1\r\nX-CORSANO-CV: 3\r\nLOCATION: http://10.0.0.5/config\r\n";
  // With the three needed headers behind them, these 65 make 68. The datagram must be refused
  // although nothing it needs is missing.
  std::string many;
  for (int i = 0; i < 65; ++i) {
    many += "X-Other-" + std::to_string(i) + ": x\r\n";
  }
  // A missing max-age and a max-age of 0 both give the default of 900 seconds. Version 0 is
  // refused like a missing header. For refused datagrams the last three columns are not compared.
  const Case cases[] = {
      {"no cache-control", notify(all), true, "dev1", 3, 900},
      {"max-age", notify(all + "CACHE-CONTROL: max-age=1800\r\n"), true, "dev1", 3, 1800},
      {"max-age 0", notify(all + "Cache-Control: max-age=0\r\n"), true, "dev1", 3, 900},
      {"names in any case", "notify * HTTP/1.1\r\nx-corsano-id: d\r\nx-corsano-cv: 1\r\nlocation: l\r\n\r\n", true, "d",
       1, 900},
      {"a later header wins", notify(all + "X-CORSANO-CV: 7\r\n"), true, "dev1", 7, 900},
      {"version 0", notify("X-CORSANO-ID: d\r\nX-CORSANO-CV: 0\r\nLOCATION: l\r\n"), false, "", 0, 0},
      {"no id", notify("X-CORSANO-CV: 2\r\nLOCATION: l\r\n"), false, "", 0, 0},
      {"no location", notify("X-CORSANO-ID: d\r\nX-CORSANO-CV: 2\r\n"), false, "", 0, 0},
      {"not a notify", "M-SEARCH * HTTP/1.1\r\n" + all + "\r\n", false, "", 0, 0},
      {"no line end", "NOTIFY * HTTP/1.1", false, "", 0, 0},
      {"headers not ended", "NOTIFY * HTTP/1.1\r\n" + all, false, "", 0, 0},
      {"too many headers", notify(many + all), false, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = bytesOf(c.datagram);
    SsdpNotify::Notify_t parsed;
    ASSERT_EQ(SsdpNotify::parse(bytes.data(), bytes.size(), &parsed), c.read);
    if (c.read) {
      EXPECT_EQ(parsed.id, c.id);
      EXPECT_EQ(parsed.version, c.version);
      EXPECT_EQ(parsed.validAgeSecs, c.validAge);
    }
  }
}

// Computes the digest with OpenSSL directly. The letters are upper case because the asset ids are
// compared as exact text.
std::string md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so the byte 0xAF gives "AF".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

// A gateway's announcement: DNS header, gv1._roip._tcp.local, and from byte
// 46 the tokens as given (each with its end byte).
std::vector<uint8_t> cistech(const std::string& tokens, const char* service = "gv1") {
  std::vector<uint8_t> bytes(12, 0);
  // This is the length byte of the service label, so service must have three characters. The loop
  // writes the length bytes of the other labels.
  bytes.push_back(3);
  for (const std::string& label : {std::string(service), std::string("_roip"), std::string("_tcp"),
                                   std::string("local")}) {
    if (label != service) {
      bytes.push_back(static_cast<uint8_t>(label.size()));
    }
    bytes.insert(bytes.end(), label.begin(), label.end());
  }
  // The labels end at 12 + 4 + 6 + 5 + 6 = 33 bytes; zeros fill the gap up to byte 46, where the
  // tokens begin.
  bytes.resize(46, 0);
  bytes.insert(bytes.end(), tokens.begin(), tokens.end());
  return bytes;
}

TEST(CistechAnnouncement, ReadsThreeBoundedTokensAfterTheSignature) {
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    CistechAnnouncement::Outcome_t outcome;
  };
  std::vector<uint8_t> shortOne = cistech("");
  // Cuts right behind "local". The labels are complete, yet the datagram is too short to count as
  // signed.
  shortOne.resize(33);
  // The NUL case passes its length, 5 + 10 + 5 = 20, because a plain C string would stop at the
  // first NUL. Its literal is split because "\0239" would be read as the octal escape \023
  // followed by 9. The two long names mark the bound: 63 bytes are read, 64 are not.
  const Case cases[] = {
      {"NUL ends", cistech(std::string("Fire\0" "239.2.2.2\0" "5000\0", 20)), CistechAnnouncement::kRead},
      {"quote and dash end", cistech("Fire\"239.2.2.2-5000\""), CistechAnnouncement::kRead},
      {"33 bytes", shortOne, CistechAnnouncement::kNoSignature},
      {"gv2", cistech("Fire\"239.2.2.2\"5000\"", "gv2"), CistechAnnouncement::kNoSignature},
      {"port not ended", cistech("Fire\"239.2.2.2\"5000"), CistechAnnouncement::kBadToken},
      {"64-byte name", cistech(std::string(64, 'n') + "\"a\"1\""), CistechAnnouncement::kBadToken},
      {"63-byte name", cistech(std::string(63, 'n') + "\"a\"1\""), CistechAnnouncement::kRead},
      {"nothing after the signature", cistech(""), CistechAnnouncement::kBadToken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CistechAnnouncement::Announcement_t announcement;
    EXPECT_EQ(CistechAnnouncement::parse(c.datagram.data(), c.datagram.size(), &announcement), c.outcome);
  }
  CistechAnnouncement::Announcement_t announcement;
  const std::vector<uint8_t> bytes = cistech("Fire\"239.2.2.2-5000\"");
  ASSERT_EQ(CistechAnnouncement::parse(bytes.data(), bytes.size(), &announcement), CistechAnnouncement::kRead);
  EXPECT_EQ(announcement.name, "Fire");
  EXPECT_EQ(announcement.address, "239.2.2.2");
  EXPECT_EQ(announcement.port, "5000");
  // The sender's address is part of the hashed text, so the same announcement from two gateways
  // gives two ids.
  const std::string id = CistechAnnouncement::assetId(announcement, "10.1.2.3");
  EXPECT_EQ(id, md5Hex("Fire|239.2.2.2|5000@10.1.2.3"));
  const ConfigurationObjects::TalkgroupAsset asset = CistechAnnouncement::makeAsset(announcement, id);
  EXPECT_EQ(asset.id, id);
  EXPECT_EQ(asset.group.id, id);
  EXPECT_EQ(asset.group.type, ConfigurationObjects::Group::gtAudio);
  EXPECT_EQ(asset.group.name, "Fire");
  EXPECT_EQ(asset.group.source, "org.halvex.corsano.cistech");
  EXPECT_EQ(asset.group.rx.address, "239.2.2.2");
  // The port arrives as text and is used as a number for both directions. Presence goes to the
  // next port, 5000 + 1 = 5001.
  EXPECT_EQ(asset.group.rx.port, 5000);
  EXPECT_EQ(asset.group.tx.port, 5000);
  EXPECT_EQ(asset.group.rtcpPresenceRx.port, 5001);
  EXPECT_EQ(asset.group.txAudio.encoder, ConfigurationObjects::TxAudio::ctG711ulaw);
  EXPECT_EQ(asset.group.txAudio.framingMs, 20);
}

TEST(DiscoveryUrls, OnlyHttpUrlsOfTheExpectedHostAreFetched) {
  struct Case {
    const char* url;
    const char* host;
    bool fetchable;
  };
  // An empty host accepts whatever host the URL names, though the scheme must still be http or
  // https, in any case. With a host given, the URL's host must match it; port and query play no
  // part, and a host name does not match an address.
  const Case cases[] = {
      {"http://127.0.0.1:8080/config", "127.0.0.1", true},
      {"HTTPS://10.0.0.5:8443/config?x=1", "10.0.0.5", true},
      {"http://device.example/config", "", true},
      {"http://10.0.0.6/config", "10.0.0.5", false},
      {"http://device.example/config", "10.0.0.5", false},
      {"ftp://10.0.0.5/config", "10.0.0.5", false},
      {"file:///etc/passwd", "", false},
      {"/config", "", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DiscoveryManager::isFetchableUrl(c.url, c.host), c.fetchable) << c.url << " " << c.host;
  }
}

// The process's open eventfds (each fetch has one to wake its poll).
size_t openEventDescriptors() {
  size_t count = 0;
  // Linux lists a process's descriptors here as links, and the link of an eventfd has that word in
  // its target.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // A descriptor may be closed between listing and reading. The error code overload lets such an
    // entry be skipped where the other would throw.
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.string().find("eventfd") != std::string::npos) {
      ++count;
    }
  }
  return count;
}

// Runs a ScriptedManager on a real task queue, with a clock the tests move by hand and a listener
// that records events in order. Datagrams go in through deliver(), which waits for the queue, so
// its direct effects can be checked at once; fetches finish later and need a waitFor.
class DiscoveryDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_queue.name = "engineMainQ";
    m_queue.start();
    m_manager = ReferenceHandle<ScriptedManager>(new ScriptedManager(m_state, m_clock));
    // The queue and the listener are handed over before start(), so that work begun there already
    // has somewhere to run and report.
    m_manager->setTaskExecutor(&m_queue);
    m_manager->setDiscoveryListener(&m_listener);
    // Limits a fetch to two seconds; tests that need a quicker end or a hanging fetch set their
    // own value.
    m_manager->fetchLimitMs = 2000;
    ConfigurationObjects::DiscoveryConfiguration c;
    c.ssdp.enabled = true;
    c.ssdp.interfaceName = "lo";
    c.cistech.enabled = true;
    c.cistech.interfaceName = "lo";
    c.cistech.address.address = "224.0.0.251";
    c.cistech.address.port = 5353;
    c.cistech.ageTimeoutMs = 30000;
    c.trellisware.enabled = true;
    // Not a certificate, and configure() must accept it all the same; the radio test puts its own
    // values here.
    c.trellisware.security.certificate = "unused";
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs on a
    // manager that did not start.
    ASSERT_TRUE(m_manager->configure(&c));
    ASSERT_TRUE(m_manager->start());
  }
  void TearDown() override {
    // The order matters. Stopping comes first, then drain() lets work already queued run while the
    // manager still exists, and the queue stops last because drain() needs it running.
    m_manager->stop();
    drain();
    m_manager.reset();
    m_queue.stop();
  }
  // An empty task that is waited for: the tests rely on everything queued before it having run
  // when this returns. A failed assertion here leaves just this function, not the caller.
  void drain() { ASSERT_TRUE(m_queue.submitAndWait("drain", [] {})); }

  // A datagram from sender, as a socket hands it over.
  void deliver(uint64_t ctx, const std::vector<uint8_t>& bytes, const char* sender) {
    // The buffer comes from the manager's own allocation callback and goes back to it through
    // onPacketReceived, as on the receiving path.
    ReferencedBuffer* buffer = m_manager->onPacketReceiverAllocateReferencedBuffer(ctx, bytes.data(), bytes.size());
    // With a null sender the scratch area is left alone, which is how the tests make a datagram of
    // unknown origin.
    if (sender != nullptr) {
      sockaddr_storage source{};
      auto& v4 = reinterpret_cast<sockaddr_in&>(source);
      v4.sin_family = AF_INET;
      inet_pton(AF_INET, sender, &v4.sin_addr);
      // The whole sockaddr_storage goes in, with the bytes an IPv4 address does not use zeroed by
      // the initializer.
      buffer->scratch.replace(reinterpret_cast<const unsigned char*>(&source), sizeof(source));
    }
    m_manager->onPacketReceived(ctx, buffer);
    drain();
  }
  // extra is added as it stands, so it must be complete header lines, each with its CRLF.
  void notifyFrom(const std::string& id, int version, const std::string& location, const char* sender = "127.0.0.1",
                  const std::string& extra = "") {
    deliver(DiscoveryManager::ctxSsdp,
            bytesOf(notify("X-CORSANO-ID: " + id + "\r\nX-CORSANO-CV: " + std::to_string(version) +
                           "\r\nLOCATION: " + location + "\r\n" + extra)),
            sender);
  }
  // Members are destroyed in reverse order, so m_manager, declared last, goes before the clock,
  // queue and listener it was given.
  DiscoveryState m_state;
  ManualClock m_clock;
  TaskExecutor m_queue;
  RecordingListener m_listener;
  ReferenceHandle<ScriptedManager> m_manager;
};

// The id is the dev1 of the notifications. processCorsanoConfiguration is handed this text alone,
// so the id is what ties the groups to the notified service.
const std::string kConfiguration =
    R"({"thingInfo":{"id":"dev1"},"talkGroups":[{"type":1,"id":"tg-1","rx":{"address":"239.3.3.3","port":7000}}]})";

std::string okResponse(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(DiscoveryDevicesTest, ANotifiedDeviceIsFetchedAgainOnlyWhenItsVersionGrows) {
  CapturingLogger logger;
  ScopedLogger scoped(&logger);
  TestHttpServer::Options_t options;
  options.pieces = {okResponse(kConfiguration)};
  TestHttpServer server(options);
  const std::string location = "http://127.0.0.1:" + std::to_string(server.port()) + "/config?x=1";

  notifyFrom("dev1", 1, location, "127.0.0.1", "CACHE-CONTROL: max-age=60\r\n");
  // The fetch does not run to its end within notifyFrom, so the forwarded body has to be waited
  // for.
  ASSERT_TRUE(m_listener.waitFor("forwardCorsano:", std::chrono::seconds(10)));
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string request = server.requests()[0];
  // The query of the location is not part of the request line. Searching backwards from position 0
  // can match only at the very start, so this tests for a prefix.
  EXPECT_EQ(request.rfind("GET /config HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("User-Agent: Quendrix Halvex\r\n"), std::string::npos) << request;
  EXPECT_EQ(m_listener.forwarded(), std::vector<std::string>{kConfiguration});
  // The service counts from its notification on, before its configuration has been processed.
  EXPECT_EQ(m_manager->serviceCount(), 1u);

  // What the engine hands back on the queue becomes the device's assets.
  m_manager->processCorsanoConfiguration(m_listener.forwarded()[0].c_str());
  // take() also empties the record, so each later check lists just the events since the one
  // before.
  EXPECT_EQ(m_listener.take(), (std::vector<std::string>{"forwardCorsano:", "assetDiscovered:tg-1"}));

  // The same version only extends the service's life; the next one replaces it.
  notifyFrom("dev1", 1, location);
  EXPECT_EQ(server.requests().size(), 1u);
  notifyFrom("dev1", 2, location);
  ASSERT_TRUE(server.waitForRequests(2));
  ASSERT_TRUE(m_listener.waitFor("forwardCorsano:", std::chrono::seconds(10)));
  // The old version's assets are withdrawn before the new configuration arrives, so listeners
  // never hold groups of both versions.
  EXPECT_EQ(m_listener.take(), (std::vector<std::string>{"assetUndiscovered:tg-1", "forwardCorsano:"}));
  m_manager->processCorsanoConfiguration(m_listener.forwarded()[1].c_str());
  EXPECT_EQ(m_listener.take(), std::vector<std::string>{"assetDiscovered:tg-1"});

  // Silence past the valid age (900 s without a max-age) drops it with its assets.
  m_clock.advanceMs(900 * 1000 - 1);
  // The version 2 notification had no max-age, so its 900 seconds apply and not the 60 of the
  // first one. At 899,999 ms the service is still there; the next millisecond completes the age
  // and drops it.
  m_manager->performHousekeeping();
  EXPECT_TRUE(m_listener.take().empty());
  m_clock.advanceMs(1);
  m_manager->performHousekeeping();
  EXPECT_EQ(m_listener.take(), std::vector<std::string>{"assetUndiscovered:tg-1"});
  EXPECT_EQ(m_manager->serviceCount(), 0u);
}

TEST_F(DiscoveryDevicesTest, ANotificationNamingAnotherHostOrSchemeIsIgnored) {
  CapturingLogger logger;
  ScopedLogger scoped(&logger);
  struct Case {
    const char* name;
    std::string location;
    const char* sender;
  };
  const Case cases[] = {
      {"another host", "http://127.0.0.2:1/config", "127.0.0.1"},
      {"a host name", "http://localhost:1/config", "127.0.0.1"},
      {"ftp", "ftp://127.0.0.1/config", "127.0.0.1"},
      {"no sender", "http://127.0.0.1:1/config", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must log its own warning; a line left from the one before would satisfy the check.
    logger.clear();
    notifyFrom("dev-x", 1, c.location, c.sender);
    EXPECT_TRUE(logger.contains(ILogger::warning, "DiscoveryManager", "names a location that is not its own"));
    // The refused notification must leave no service behind either, or a later one with the same
    // version would merely extend it.
    EXPECT_EQ(m_manager->serviceCount(), 0u);
    EXPECT_EQ(m_manager->activeFetchCount(), 0u);
  }
}

TEST_F(DiscoveryDevicesTest, CistechAnnouncementsBecomeAssetsUntilTheyAge) {
  CapturingLogger logger;
  ScopedLogger scoped(&logger);
  const std::vector<uint8_t> announcement = cistech("Fire\"239.2.2.2\"5000\"");
  // Same name, address and port, but another sender, hence another id and an asset of its own.
  const std::string fromFirst = md5Hex("Fire|239.2.2.2|5000@10.1.2.3");
  const std::string fromSecond = md5Hex("Fire|239.2.2.2|5000@10.1.2.4");
  deliver(DiscoveryManager::ctxCistech, announcement, "10.1.2.3");
  m_clock.advanceMs(10000);
  deliver(DiscoveryManager::ctxCistech, announcement, "10.1.2.3");
  deliver(DiscoveryManager::ctxCistech, announcement, "10.1.2.4");
  // The repeat from the first gateway is a rediscovery under the same id, while the second
  // gateway's copy is new.
  EXPECT_EQ(m_listener.take(), (std::vector<std::string>{"assetDiscovered:" + fromFirst,
                                                         "assetRediscovered:" + fromFirst,
                                                         "assetDiscovered:" + fromSecond}));
  // The id needs the sender's address, so without one no asset can be made.
  deliver(DiscoveryManager::ctxCistech, announcement, nullptr);
  EXPECT_TRUE(logger.contains(ILogger::error, "DiscoveryManager", "no source ip address information"));
  deliver(DiscoveryManager::ctxCistech, cistech(std::string(64, 'n') + "\"a\"1\""), "10.1.2.3");
  EXPECT_TRUE(m_listener.take().empty());

  // The last announcements came at 10 s, so this puts both assets at exactly the 30000 ms of
  // ageTimeoutMs. Reaching the limit is enough to drop them.
  m_clock.advanceMs(30000);
  m_manager->performHousekeeping();
  std::vector<std::string> gone = m_listener.take();
  // Both age out in one housekeeping run and their order is not part of the contract, so both
  // lists are sorted first.
  std::sort(gone.begin(), gone.end());
  std::vector<std::string> expected{"assetUndiscovered:" + fromFirst, "assetUndiscovered:" + fromSecond};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(gone, expected);
}

TEST_F(DiscoveryDevicesTest, ReportedServicesAreCheckedBeforeAnyFetch) {
  CapturingLogger logger;
  ScopedLogger scoped(&logger);
  struct Case {
    const char* name;
    std::string json;
    const char* line;
  };
  // The type is checked first, then the place to fetch from. A URL must agree with the reported
  // address if there is one, and a bare path or a radio has no host unless an address is reported.
  const Case cases[] = {
      {"not a document", "{", "failed to parse notification information"},
      {"another type", R"({"id":"s","type":"_http._tcp"})", "does not support '_http._tcp'"},
      {"url of another host",
       R"({"id":"s","type":"_vktcorsanocore._tcp","address":{"address":"127.0.0.1","port":80},)"
       R"("uri":"http://127.0.0.2/config"})",
       "names no single http(s) host"},
      {"a path without address", R"({"id":"s","type":"_vktcorsanocore._tcp","uri":"/config"})",
       "names no single http(s) host"},
      {"a radio without address", R"({"id":"s","type":"_cheetahs._tcp"})", "names no single http(s) host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logger.clear();
    m_manager->platformServiceDiscovered("s", c.json.c_str());
    // Some of these lines are warnings and others errors; the test accepts either level.
    EXPECT_TRUE(logger.contains(ILogger::warning, c.line) || logger.contains(ILogger::error, c.line));
    EXPECT_EQ(m_manager->activeFetchCount(), 0u);
  }
}

// An interrogation takes two fetches, yet its failure must be reported once, both when the fetches
// can't start and when they start and then fail.
TEST_F(DiscoveryDevicesTest, ARadioInterrogationFailsOnceWhetherItsFetchesRunOrCannotBegin) {
  CapturingLogger logger;
  ScopedLogger scoped(&logger);
  // A matching certificate and key, so that the second case gets past loading them and fails at
  // the connection.
  const TestPki::Identity client = TestPki::makeAuthority("radio client", TestPki::KeyType::ecP256);
  struct Case {
    const char* name;
    std::string certificate;
    std::string key;
  };
  const Case cases[] = {
      {"a client key that does not load", "not a certificate", ""},
      {"nobody answers on port 443", client.certificatePem(), client.keyPem()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logger.clear();
    // SetUp has already started the manager, so it is stopped before it takes the new
    // configuration. Starting from the current one keeps the other settings.
    m_manager->stop();
    ConfigurationObjects::DiscoveryConfiguration configuration = m_manager->getConfiguration();
    configuration.trellisware.security.certificate = c.certificate;
    configuration.trellisware.security.key = c.key;
    ASSERT_TRUE(m_manager->configure(&configuration));
    ASSERT_TRUE(m_manager->start());
    m_manager->fetchLimitMs = 300;
    // Port 0 names no port, and the fetches then go to 443. The second case needs that port to be
    // unserved on the loopback address.
    m_manager->platformServiceDiscovered("radio", R"({"id":"radio","type":"_cheetahs._tcp",)"
                                                  R"("address":{"address":"127.0.0.1","port":0}})");
    // In the second case the failure comes from the running fetches, so it has to be waited for.
    ASSERT_TRUE(logger.waitFor(ILogger::error, "DiscoveryManager", "trellisware interrogation failed",
                               std::chrono::seconds(10)));
    // Reported once both fetches had ended.
    EXPECT_EQ(m_manager->activeFetchCount(), 0u);
    EXPECT_EQ(logger.count(ILogger::error, "DiscoveryManager", "trellisware interrogation failed"), 1u);
    EXPECT_TRUE(m_listener.take().empty());
  }
}

TEST_F(DiscoveryDevicesTest, FetchesAreBoundedAndStopEndsThemAll) {
  CapturingLogger logger;
  ScopedLogger scoped(&logger);
  TestHttpServer::Options_t options;
  // The server takes no connection, so a fetch gets no answer and stays active until its limit or
  // a stop.
  options.behaviour = TestHttpServer::neverAccept;
  TestHttpServer server(options);
  // Counted with the fixture and the server already running, so their own descriptors are in both
  // counts and the difference is down to the fetches.
  const size_t descriptorsBefore = openEventDescriptors();
  // A minute is far longer than the test should take, so the fetches end through stop() and not by
  // running out of time.
  m_manager->fetchLimitMs = 60000;
  const std::string json = R"({"id":"s","type":"_vktcorsanocore._tcp","uri":"http://127.0.0.1:)" +
                           std::to_string(server.port()) + R"(/config"})";
  // The bound is inclusive on purpose: with 16 slots this makes 17 calls, and the last finds them
  // all taken. Reporting the same service again still starts a fetch each time.
  for (size_t i = 0; i <= DiscoveryManager::kMaxActiveFetches; ++i) {
    m_manager->platformServiceRediscovered("s", json.c_str());
  }
  EXPECT_EQ(m_manager->activeFetchCount(), DiscoveryManager::kMaxActiveFetches);
  EXPECT_TRUE(logger.contains(ILogger::warning, "DiscoveryManager", "16 fetches run already"));
  // The refused call reports its failure at once, while the 16 running ones have not reported yet.
  EXPECT_EQ(logger.count(ILogger::error, "DiscoveryManager", "corsano interrogation failed"), 1u);

  const auto before = std::chrono::steady_clock::now();
  m_manager->stop();
  // Five seconds is well under the 60 of the fetch limit, so meeting it shows that stop() wakes
  // the waiting fetches.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_EQ(m_manager->activeFetchCount(), 0u);
  // Each stopped fetch reports one failure, which with the refused call makes 16 + 1 = 17.
  EXPECT_EQ(logger.count(ILogger::error, "DiscoveryManager", "corsano interrogation failed"),
            DiscoveryManager::kMaxActiveFetches + 1);
  EXPECT_TRUE(m_listener.take().empty());
  // The stopped fetches gave their descriptors back with the stop: no later
  // housekeeping may be needed for that.
  EXPECT_EQ(openEventDescriptors(), descriptorsBefore);
}

}  // namespace
