#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/trace.h>
#include <openssl/x509.h>

#include <filesystem>
#include <string>

#include "shared/crypto/Crypto.h"
#include "support/CapturingLogger.h"

namespace {

const std::string kMac = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";

bool firstStore(const char* id, std::string& out) {
  out = std::string("first:") + id;
  return true;
}

bool secondStore(const char* id, std::string& out) {
  out = std::string("second:") + id;
  return true;
}

// The FIPS set-up may be attempted once per process, so each test of it runs
// in a process of its own.
template <typename Body>
void inFreshProcess(Body body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

std::string expandedCertificate(const char* reference) {
  std::string text = reference;
  Crypto::finalizeCertPem(text, Crypto::poApplication);
  return text;
}

TEST(CryptoModule, InitialisationKeepsTheFirstLoadersUntilDeinitialised) {
  EXPECT_FALSE(Crypto::isOk());
  EXPECT_TRUE(Crypto::initialize(firstStore, firstStore));
  EXPECT_TRUE(Crypto::isOk());
  EXPECT_TRUE(Crypto::initialize(secondStore, secondStore));
  EXPECT_EQ(expandedCertificate("@certstore://a"), "first:a");

  Crypto::deinitialize();
  EXPECT_FALSE(Crypto::isOk());
  EXPECT_FALSE(Crypto::isFips140Validated());

  EXPECT_TRUE(Crypto::initialize(secondStore, secondStore));
  EXPECT_EQ(expandedCertificate("@certstore://a"), "second:a");
  Crypto::deinitialize();
}

TEST(CryptoModule, FipsConfigurationTextNamesTheModuleAndItsMac) {
  const std::string text = Crypto::fipsConfigurationText("/opt/fips/fips.so", kMac);
  EXPECT_EQ(text,
            "openssl_conf = openssl_init\n"
            "config_diagnostics = 1\n"
            "[openssl_init]\n"
            "providers = provider_sect\n"
            "[provider_sect]\n"
            "fips = fips_sect\n"
            "[fips_sect]\n"
            "activate = 1\n"
            "conditional-errors = 1\n"
            "security-checks = 1\n"
            "module = /opt/fips/fips.so\n"
            "module-mac = 00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:"
            "10:11:12:13:14:15:16:17:18:19:1A:1B:1C:1D:1E:1F\n");

  struct Case {
    std::string mac;
    bool accepted;
  };
  const Case macs[] = {
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", true},
      {"00:01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:10:11:12:13:14:15:16:17:18:19:1a:1b:1c:1d:1e:1f", true},
      {"", false},
      {kMac.substr(2), false},
      {kMac + "00", false},
      {"G" + kMac.substr(1), false},
  };
  for (const Case& c : macs) {
    const std::string built = Crypto::fipsConfigurationText("/m.so", c.mac);
    EXPECT_EQ(!built.empty(), c.accepted) << c.mac;
    if (c.accepted) {
      EXPECT_NE(built.find("module-mac = 00:01:02:03:04:05:06:07:08:09:0A:0B:"), std::string::npos) << c.mac;
    }
  }
  EXPECT_EQ(Crypto::fipsConfigurationText("/m.so", kMac).find("@VKT_FIPS_MODULE@"), std::string::npos);
}

TEST(CryptoModule, FipsSetUpHasOneAttemptAndAFailureLeavesTheDefaultProviderInPlace) {
  inFreshProcess([] {
    CapturingLogger log;
    const ScopedLogger installed(&log);
    EXPECT_FALSE(Crypto::setFipsEngine("/nonexistent/fips.so", false, kMac.c_str()));  // not initialised: no attempt
    ASSERT_TRUE(Crypto::initialize(nullptr, nullptr));

    EXPECT_FALSE(Crypto::setFipsEngine("/nonexistent/fips.so", false, kMac.c_str()));
    EXPECT_TRUE(log.contains(ILogger::fatal, "OSSL_PROVIDER_available failed"));
    EXPECT_FALSE(Crypto::isFips140Validated());
    EXPECT_FALSE(Crypto::setFipsEngine("/nonexistent/fips.so", false, kMac.c_str()));

    // The default context still serves every operation.
    EXPECT_EQ(EVP_default_properties_is_fips_enabled(nullptr), 0);
    Crypto::Digester digester;
    EXPECT_TRUE(digester.open());
    Crypto::deinitialize();
    EXPECT_FALSE(Crypto::setFipsEngine("/nonexistent/fips.so", false, kMac.c_str()));
  });
}

TEST(CryptoModule, FipsSetUpWithoutAMacFailsAndUsesUpTheAttempt) {
  inFreshProcess([] {
    CapturingLogger log;
    const ScopedLogger installed(&log);
    unsetenv("HALVEX_FIPS_MODULE_MAC");
    ASSERT_TRUE(Crypto::initialize(nullptr, nullptr));
    EXPECT_FALSE(Crypto::setFipsEngine("/nonexistent/fips.so", true));
    EXPECT_TRUE(log.contains(ILogger::fatal, "MAC"));
    EXPECT_FALSE(Crypto::setFipsEngine("/nonexistent/fips.so", true, kMac.c_str()));
    Crypto::deinitialize();
  });
}

// Debian ships no FIPS provider. OpenSSL's legacy module, loaded under the
// provider name "fips", stands in for one: it loads and is available, but
// offers no algorithm with the property "fips=yes". Once the set-up reports
// success, operations must therefore fail, which shows they are served by the
// FIPS-only default context rather than by the default provider.
TEST(CryptoModule, SuccessfulFipsSetUpMakesEveryOperationDemandTheFipsProvider) {
  const char* modules = OPENSSL_info(OPENSSL_INFO_MODULES_DIR);
  const std::string standInPath = std::string(modules ? modules : "") + "/legacy.so";
  const char* standIn = standInPath.c_str();
  if (modules == nullptr || !std::filesystem::exists(standInPath)) {
    GTEST_SKIP() << "no provider module to stand in for the FIPS provider";
  }
  inFreshProcess([standIn] {
    ASSERT_TRUE(Crypto::initialize(nullptr, nullptr));
    EXPECT_TRUE(Crypto::setFipsEngine(standIn, false, kMac.c_str()));
    EXPECT_TRUE(Crypto::isFips140Validated());
    EXPECT_EQ(EVP_default_properties_is_fips_enabled(nullptr), 1);
    Crypto::Digester digester;
    EXPECT_FALSE(digester.open());  // served by the stand-in, which has no SHA-256
    Crypto::deinitialize();
    EXPECT_FALSE(Crypto::isFips140Validated());
  });
}

TEST(CryptoModule, TraceSinkLogsOnlyWrittenTextWithoutItsNewline) {
  struct Case {
    const char* text;
    size_t count;
    int command;
    const char* logged;  // null: nothing logged
  };
  const Case cases[] = {
      {"begin\n", 6, OSSL_TRACE_CTRL_BEGIN, nullptr},          {"end\n", 4, OSSL_TRACE_CTRL_END, nullptr},
      {"text\n", 0, OSSL_TRACE_CTRL_WRITE, nullptr},           {"line\n", 5, OSSL_TRACE_CTRL_WRITE, "line"},
      {"no newline", 10, OSSL_TRACE_CTRL_WRITE, "no newline"}, {"two\n\n", 5, OSSL_TRACE_CTRL_WRITE, "two\n"},
      {"partial text", 7, OSSL_TRACE_CTRL_WRITE, "partial"},
  };
  for (const Case& c : cases) {
    CapturingLogger log;
    const ScopedLogger installed(&log);
    EXPECT_EQ(Crypto::myOSSL_trace_cb(c.text, c.count, 7, c.command, nullptr), c.count) << c.text;
    const auto lines = log.lines();
    if (c.logged == nullptr) {
      EXPECT_TRUE(lines.empty()) << c.text;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.text;
    EXPECT_EQ(lines[0].level, ILogger::debug);
    EXPECT_EQ(lines[0].tag, "OSSL-07");
    EXPECT_EQ(lines[0].message, c.logged);
  }

  CapturingLogger log;
  const ScopedLogger installed(&log);
  const std::string longText(3000, 'x');
  EXPECT_EQ(Crypto::myOSSL_trace_cb(longText.c_str(), longText.size(), 123, OSSL_TRACE_CTRL_WRITE, nullptr),
            longText.size());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].message, std::string(1023, 'x'));
  EXPECT_EQ(log.lines()[0].tag, "OSSL-123");
}

TEST(CryptoModule, ErrorStackDrainsOldestFirstAndReportsAreLogged) {
  ERR_clear_error();
  EXPECT_TRUE(Crypto::getOpenSslErrorStack().empty());

  ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
  ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
  const auto texts = Crypto::getOpenSslErrorStack();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find("cert already in hash table"), std::string::npos) << texts[0];
  EXPECT_NE(texts[1].find("bad decrypt"), std::string::npos) << texts[1];
  EXPECT_TRUE(Crypto::getOpenSslErrorStack().empty());

  CapturingLogger log;
  const ScopedLogger installed(&log);
  ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
  Crypto::processOldestOpenSslError();
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, ILogger::error);
  EXPECT_EQ(log.lines()[0].tag, "Crypto");
  EXPECT_NE(log.lines()[0].message.find("bad decrypt"), std::string::npos);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
