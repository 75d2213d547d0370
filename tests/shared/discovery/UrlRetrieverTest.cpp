#include "shared/discovery/UrlRetriever.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/CapturingLogger.h"
#include "support/crypto/TestPki.h"
#include "support/http/TestHttpServer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Waits for the completion and counts its calls.
class Completion {
 public:
  void attach(UrlRetriever& retriever) {
    retriever.setCompletionCb([this](UrlRetriever* done) {
      std::lock_guard<std::mutex> lock(m_lock);
      ++m_calls;
      m_status = done->getHttpStatus();
      m_body.assign(reinterpret_cast<const char*>(done->getBody()), done->getBodySize());
      m_at = Clock::now();
      m_done.notify_all();
    });
  }
  bool wait(std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_done.wait_for(lock, deadline, [&] { return m_calls > 0; });
  }
  int calls() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_calls;
  }
  int status() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_status;
  }
  std::string body() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_body;
  }
  Clock::time_point at() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_at;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_done;
  int m_calls = 0;
  int m_status = -1;
  std::string m_body;
  Clock::time_point m_at;
};

// Remembers when each connection attempt began.
class AttemptLogger : public CapturingLogger {
 public:
  void d(const char* tag, const char* format, ...) override HALVEX_PRINTF_FORMAT(3, 4) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (std::string(text).find("trying connection") != std::string::npos) {
      std::lock_guard<std::mutex> lock(m_timesLock);
      m_attempts.push_back(Clock::now());
    }
  }
  std::vector<Clock::time_point> attempts() {
    std::lock_guard<std::mutex> lock(m_timesLock);
    return m_attempts;
  }

 private:
  std::mutex m_timesLock;
  std::vector<Clock::time_point> m_attempts;
};

// A loopback port with nobody listening: connects are refused at once.
int refusedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

long msBetween(Clock::time_point from, Clock::time_point to) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// Elliptic-curve keys keep the set-up short.
constexpr TestPki::KeyType kKey = TestPki::KeyType::ecP256;

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

TestHttpServer::Options_t answering(std::vector<std::string> pieces) {
  TestHttpServer::Options_t options;
  options.pieces = std::move(pieces);
  return options;
}

TEST(UrlRetriever, SendsTheRequestAndKeepsTheBody) {
  TestHttpServer server(answering({kOk}));
  UrlRetriever retriever;
  Completion completion;
  completion.attach(retriever);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/config?x=1#f";
  retriever.setUri(url.c_str());
  ASSERT_TRUE(retriever.beginFetch());
  ASSERT_TRUE(completion.wait());
  EXPECT_EQ(completion.status(), 200);
  EXPECT_EQ(completion.body(), "hello");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0],
            "GET /config HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Quendrix Halvex\r\nAccept: */*\r\n"
            "Cache-Control: max-age=0\r\n\r\n");
  retriever.cancel();
  EXPECT_EQ(completion.calls(), 1);
}

TEST(UrlRetriever, ResponsesFromTheServer) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    int status;
    std::string body;
    const char* errorLine;
  };
  const Case cases[] = {
      {"header and body apart", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "hel", "lo"}, 200, "hello", nullptr},
      {"closed mid-body", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello"}, 200, "", "HTTP read failure"},
      {"no Content-Length", {"HTTP/1.1 200 OK\r\n\r\nhello"}, 200, "", nullptr},
      {"404", {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}, 404, "", nullptr},
      {"malformed", {"garbage\r\n\r\n"}, 0, "", "HTTP parsing failure: general failure"},
      {"too large", {"HTTP/1.1 200 OK\r\nContent-Length: 2097152\r\n\r\nxx"}, 200, "", "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingLogger logger;
    ScopedLogger scoped(&logger);
    TestHttpServer server(answering(c.pieces));
    UrlRetriever retriever;
    Completion completion;
    completion.attach(retriever);
    retriever.setHost("127.0.0.1");
    retriever.setPort(server.port());
    retriever.setUri("/x");
    ASSERT_TRUE(retriever.beginFetch());
    ASSERT_TRUE(completion.wait());
    EXPECT_EQ(completion.status(), c.status);
    EXPECT_EQ(completion.body(), c.body);
    if (c.errorLine != nullptr) {
      EXPECT_TRUE(logger.contains(ILogger::Level::error, c.errorLine));
    }
  }
}

TEST(UrlRetriever, RetriesRefusedConnectsWithGrowingPausesWithinTheLimit) {
  AttemptLogger logger;
  ScopedLogger scoped(&logger);
  UrlRetriever retriever;
  Completion completion;
  completion.attach(retriever);
  retriever.setHost("127.0.0.1");
  retriever.setPort(refusedPort());
  retriever.setUri("/");
  const Clock::time_point start = Clock::now();
  ASSERT_TRUE(retriever.beginFetch());
  ASSERT_TRUE(completion.wait());
  EXPECT_EQ(completion.status(), 0);
  const std::vector<Clock::time_point> attempts = logger.attempts();
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_LT(msBetween(start, attempts[0]), 500);
  EXPECT_NEAR(msBetween(start, attempts[1]), 1500, 400);
  EXPECT_NEAR(msBetween(start, attempts[2]), 4500, 600);
  EXPECT_NEAR(msBetween(start, completion.at()), 5000, 800);
}

TEST(UrlRetriever, SilentServersEndWithinTheLimit) {
  for (TestHttpServer::Behaviour_t behaviour : {TestHttpServer::stall, TestHttpServer::neverAccept}) {
    SCOPED_TRACE(behaviour);
    TestHttpServer::Options_t options;
    options.behaviour = behaviour;
    TestHttpServer server(options);
    UrlRetriever retriever;
    Completion completion;
    completion.attach(retriever);
    retriever.setHost("127.0.0.1");
    retriever.setPort(server.port());
    retriever.setMaxOperationTimeMs(800);
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(retriever.beginFetch());
    ASSERT_TRUE(completion.wait());
    EXPECT_EQ(completion.status(), 0);
    EXPECT_GE(msBetween(start, completion.at()), 700);
    EXPECT_LT(msBetween(start, completion.at()), 2500);
  }
}

TEST(UrlRetriever, CancelEndsAFetchPromptlyAndCompletesOnce) {
  struct Case {
    const char* name;
    bool refused;  // waits between connect attempts; else stalls in the read
  };
  for (const Case& c : {Case{"between connects", true}, Case{"in the read", false}}) {
    SCOPED_TRACE(c.name);
    TestHttpServer::Options_t options;
    options.behaviour = TestHttpServer::stall;
    TestHttpServer server(options);
    UrlRetriever retriever;
    Completion completion;
    completion.attach(retriever);
    retriever.setHost("127.0.0.1");
    retriever.setPort(c.refused ? refusedPort() : server.port());
    retriever.setMaxOperationTimeMs(60000);
    ASSERT_TRUE(retriever.beginFetch());
    if (!c.refused) {
      ASSERT_TRUE(server.waitForRequests(1));
    }
    const Clock::time_point start = Clock::now();
    retriever.cancel();
    EXPECT_LT(msBetween(start, Clock::now()), 1000);
    EXPECT_EQ(completion.calls(), 1);
    EXPECT_EQ(completion.status(), 0);
    retriever.cancel();
    EXPECT_EQ(completion.calls(), 1);
  }
}

TEST(UrlRetriever, ABegunFetchCannotBeginAgain) {
  TestHttpServer server(answering({kOk}));
  UrlRetriever retriever;
  Completion completion;
  completion.attach(retriever);
  retriever.setHost("127.0.0.1");
  retriever.setPort(server.port());
  ASSERT_TRUE(retriever.beginFetch());
  EXPECT_FALSE(retriever.beginFetch());
  ASSERT_TRUE(completion.wait());
  retriever.cancel();
  EXPECT_EQ(completion.calls(), 1);
}

// TLS: the server is trusted only through the configured CA certificates.
class UrlRetrieverTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_ca = new TestPki::Identity(TestPki::makeAuthority("fetch ca", kKey));
    s_otherCa = new TestPki::Identity(TestPki::makeAuthority("other ca", kKey));
    TestPki::CertificateSpec intermediateSpec;
    intermediateSpec.subject = {{"CN", "fetch intermediate"}};
    intermediateSpec.isCa = true;
    intermediateSpec.serial = 7;
    s_intermediate = new TestPki::Identity(TestPki::makeLeaf("fetch intermediate", s_ca, kKey,
                                                             intermediateSpec));
  }
  static void TearDownTestSuite() {
    delete s_ca;
    delete s_otherCa;
    delete s_intermediate;
  }

  struct Result {
    int status;
    std::string body;
  };

  Result fetch(const TestPki::Identity& server, const ConfigurationObjects::Tls& tls,
               std::vector<std::string> chain = {}, const std::string& clientCa = {},
               const TestPki::Identity* client = nullptr) {
    TestHttpServer::Options_t options = answering({kOk});
    options.certificatePem = server.certificatePem();
    options.keyPem = server.keyPem();
    options.chainPems = std::move(chain);
    options.clientCaPem = clientCa;
    TestHttpServer http(options);
    UrlRetriever retriever;
    Completion completion;
    completion.attach(retriever);
    retriever.setHost("127.0.0.1");
    retriever.setPort(http.port());
    retriever.setUri("/config");
    retriever.setUseTls(true);
    retriever.setTlsConfiguration(&tls);
    // Refusals end the fetch at its limit: keep it short.
    retriever.setMaxOperationTimeMs(300);
    if (client != nullptr) {
      const std::string certificate = client->certificatePem();
      const std::string key = client->keyPem();
      retriever.setTlsCertificateAndKeyPem(certificate.c_str(), key.c_str());
    }
    EXPECT_TRUE(retriever.beginFetch());
    EXPECT_TRUE(completion.wait());
    m_clientSubject = http.clientSubject();
    return {completion.status(), completion.body()};
  }

  static ConfigurationObjects::Tls trusting(std::vector<std::string> cas) {
    ConfigurationObjects::Tls tls;
    tls.clear();
    tls.caCertificates = std::move(cas);
    return tls;
  }

  static TestPki::Identity* s_ca;
  static TestPki::Identity* s_otherCa;
  static TestPki::Identity* s_intermediate;
  std::string m_clientSubject;
};

TestPki::Identity* UrlRetrieverTls::s_ca = nullptr;
TestPki::Identity* UrlRetrieverTls::s_otherCa = nullptr;
TestPki::Identity* UrlRetrieverTls::s_intermediate = nullptr;

TEST_F(UrlRetrieverTls, TrustComesOnlyFromConfiguredAuthorities) {
  CapturingLogger logger;
  ScopedLogger scoped(&logger);
  const TestPki::Identity leaf = TestPki::makeLeaf("device", s_ca, kKey);
  const TestPki::Identity underIntermediate = TestPki::makeLeaf("device2", s_intermediate, kKey);
  const TestPki::Identity selfSigned = TestPki::makeLeaf("self", nullptr, kKey);
  TestPki::CertificateSpec expiredSpec;
  expiredSpec.notBeforeOffset = -7200;
  expiredSpec.notAfterOffset = -3600;
  const TestPki::Identity expired = TestPki::makeLeaf("old", s_ca, kKey, expiredSpec);
  TestPki::CertificateSpec listedSpec;
  listedSpec.serial = 0x1234;
  const TestPki::Identity listed = TestPki::makeLeaf("listed", s_ca, kKey, listedSpec);

  const std::string ca = s_ca->certificatePem();
  const std::string intermediate = s_intermediate->certificatePem();

  ConfigurationObjects::Tls allowSelf = trusting({selfSigned.certificatePem()});
  allowSelf.allowSelfSignedCertificates = true;
  ConfigurationObjects::Tls allowSelfNotConfigured = trusting({ca});
  allowSelfNotConfigured.allowSelfSignedCertificates = true;
  ConfigurationObjects::Tls serials = trusting({ca});
  serials.crlSerials = {"12:34"};
  ConfigurationObjects::Tls otherSerials = trusting({ca});
  otherSerials.crlSerials = {"99"};
  ConfigurationObjects::Tls restricted = trusting({ca});
  restricted.subjectRestrictions.elements = {"CN=device"};
  ConfigurationObjects::Tls noVerify = trusting({});
  noVerify.verifyPeers = false;

  struct Case {
    const char* name;
    const TestPki::Identity* server;
    ConfigurationObjects::Tls tls;
    std::vector<std::string> chain;
    int status;
  };
  const Case cases[] = {
      {"CA-issued leaf, CA configured", &leaf, trusting({ca}), {}, 200},
      {"CA not configured", &leaf, trusting({s_otherCa->certificatePem()}), {}, 0},
      {"no CA at all", &leaf, trusting({}), {}, 0},
      {"verifyPeers false is ignored", &leaf, noVerify, {}, 0},
      {"under an intermediate not configured", &underIntermediate, trusting({ca}), {intermediate}, 0},
      {"under an intermediate configured", &underIntermediate, trusting({ca, intermediate}), {}, 200},
      {"self-signed, not allowed though configured", &selfSigned, trusting({selfSigned.certificatePem()}), {}, 0},
      {"self-signed, allowed and configured", &selfSigned, allowSelf, {}, 200},
      {"self-signed, allowed, not configured", &selfSigned, allowSelfNotConfigured, {}, 0},
      {"expired", &expired, trusting({ca}), {}, 0},
      {"listed serial", &listed, serials, {}, 0},
      {"serial not listed", &listed, otherSerials, {}, 200},
      {"subject restrictions refuse", &leaf, restricted, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result result = fetch(*c.server, c.tls, c.chain);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.body, c.status == 200 ? "hello" : "");
  }
  EXPECT_TRUE(logger.contains(ILogger::Level::error, "far-end's certificate has expired - denying access"));
  EXPECT_TRUE(logger.contains(ILogger::Level::error, "far-end presented a self-signed certificate - denying access"));
  EXPECT_TRUE(logger.contains(ILogger::Level::warning, "verifyPeers false is ignored"));
}

TEST_F(UrlRetrieverTls, PresentsTheClientCertificateWhenAsked) {
  const TestPki::Identity leaf = TestPki::makeLeaf("device", s_ca, kKey);
  const TestPki::Identity client = TestPki::makeLeaf("halvex node", s_otherCa, kKey);
  const Result with = fetch(leaf, trusting({s_ca->certificatePem()}), {}, s_otherCa->certificatePem(), &client);
  EXPECT_EQ(with.status, 200);
  EXPECT_NE(m_clientSubject.find("halvex node"), std::string::npos);
  const Result without = fetch(leaf, trusting({s_ca->certificatePem()}), {}, s_otherCa->certificatePem());
  EXPECT_EQ(without.status, 0);
}

TEST_F(UrlRetrieverTls, ABadClientKeyFailsTheBeginning) {
  UrlRetriever retriever;
  retriever.setHost("127.0.0.1");
  retriever.setPort(1);
  retriever.setUseTls(true);
  retriever.setTlsCertificateAndKeyPem("not a certificate", "not a key");
  EXPECT_FALSE(retriever.beginFetch());
}

}  // namespace
