// Diagnostic argument logging: the class selection and the masking of every
// member that may hold a secret.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/CapturingLogger.h"
#include "shared/log/ArgumentLogging.h"

namespace {

class ArgumentLoggingTest : public ::testing::Test {
 protected:
  void TearDown() override { setArgumentLoggingSelection(""); }

  CapturingLogger m_log;
  ScopedLogger m_scope{&m_log};
};

TEST_F(ArgumentLoggingTest, ClassSelection) {
  struct Case {
    const char* selection;
    const char* className;
    bool selected;
  };
  const Case cases[] = {
      {"[GROUP]", "Group", true},          {"[*]", "Group", true},          {"[GROUPS]", "Group", false},
      {"", "Group", false},                {"[BRIDGE][GROUP]", "Group", true}, {"[BRIDGE][GROUP]", "EnginePolicy", false},
      {"[*][GROUP]", "Bridge", false},     {"[ENGINEPOLICY]", "EnginePolicy", true},
  };
  for (const Case& c : cases) {
    setArgumentLoggingSelection(c.selection);
    EXPECT_EQ(shouldLogArgumentsForClass(c.className), c.selected) << c.selection << " / " << c.className;
  }
}

// Per document class, the members that hold secrets: each must be masked
// wherever it sits, and the other members must stay readable.
TEST_F(ArgumentLoggingTest, SecretsAreMaskedInEveryDocumentClass) {
  struct Case {
    const char* className;
    const char* document;
    std::vector<const char*> secrets;  // values that must not appear
    std::vector<const char*> kept;     // values that must appear
  };
  const Case cases[] = {
      {"Group",
       R"({"id":"{G1}","name":"alpha","cryptoPassword":"0011AABB",)"
       R"("rallypoints":[{"host":{"address":"relay.example","port":7443},"certificate":"PEM-CERT","certificateKey":"PEM-KEY-1"}]})",
       {"0011AABB", "PEM-KEY-1"},
       {"alpha", "relay.example", "PEM-CERT"}},
      {"EnginePolicy",
       R"({"security":{"certificate":{"certificate":"@file://c.pem","key":"-----BEGIN PRIVATE KEY-----X"}},)"
       R"("timelines":{"security":{"certificate":{"key":"SIGNING-KEY"}}},"networking":{"defaultNic":"lo"}})",
       {"BEGIN PRIVATE KEY", "SIGNING-KEY"},
       {"@file://c.pem", "lo"}},
      {"Bridge", R"({"id":"{B1}","groups":["{G1}","{G2}"],"secret":"S3CR3T"})", {"S3CR3T"}, {"{B1}", "{G2}"}},
      {"AdvancedTxParams", R"({"alias":"me","passphrase":"open sesame","privateKeyPem":"PK"})",
       {"open sesame", "PK"}, {"me"}},
  };
  setArgumentLoggingSelection("[*]");
  for (const Case& c : cases) {
    m_log.clear();
    logArguments("void f(const char*)", c.className, c.document);
    const auto lines = m_log.lines();
    ASSERT_EQ(lines.size(), 1u) << c.className;
    EXPECT_EQ(lines[0].level, ILogger::debug);
    EXPECT_EQ(lines[0].tag, "LogArg");
    const std::string& text = lines[0].message;
    EXPECT_EQ(text.rfind(std::string("func[void f(const char*)], cls[") + c.className + "], cfg[", 0), 0u) << text;
    for (const char* secret : c.secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << c.className << ": " << text;
    }
    for (const char* kept : c.kept) {
      EXPECT_NE(text.find(kept), std::string::npos) << c.className << ": " << text;
    }
    EXPECT_NE(text.find("-cfg-"), std::string::npos) << text;
  }
}

TEST_F(ArgumentLoggingTest, UnreadableTextNullsAndUnselectedClasses) {
  setArgumentLoggingSelection("[GROUP]");
  logArguments("f", "Group", R"({"cryptoPassword":"AABB", broken)");
  logArguments(nullptr, "Group", nullptr);
  logArguments("f", "Bridge", R"({"id":"x"})");
  const auto lines = m_log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "func[f], cls[Group], cfg[-cfg-]");
  EXPECT_EQ(lines[1].message, "func[null], cls[Group], cfg[null]");
}

TEST(MaskConfigurationSecrets, MaskedMembersKeepTheirPlaceAndCaseDoesNotMatter) {
  const nlohmann::json masked = nlohmann::json::parse(maskConfigurationSecrets(
      R"({"PassWord":"a","list":[{"apiKey":"b"},{"name":"c"}],"keys":{"inner":"d"},"n":1})"));
  EXPECT_EQ(masked["PassWord"], "-cfg-");
  EXPECT_EQ(masked["list"][0]["apiKey"], "-cfg-");
  EXPECT_EQ(masked["list"][1]["name"], "c");
  EXPECT_EQ(masked["keys"], "-cfg-");  // a secret-named container is masked whole
  EXPECT_EQ(masked["n"], 1);
}

}  // namespace
