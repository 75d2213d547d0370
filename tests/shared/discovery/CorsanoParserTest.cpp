/*
 * Checks how CorsanoParser::parseToAssets turns a JSON configuration into talk group assets. Each
 * usable entry of talkGroups is appended to the caller's list with the id from thingInfo as the
 * device id. When it returns false the list is left empty, even if it held something before.
 */
#include "shared/discovery/CorsanoParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/CapturingLogger.h"

namespace {

using ConfigurationObjects::TalkgroupAsset;

TEST(CorsanoParser, EachTalkGroupBecomesAnAssetOfTheDevice) {
  const char* json = R"({"thingInfo":{"id":"dev1"},"talkGroups":[
      {"type":1,"id":"{g1}","name":"one","rx":{"address":"239.1.1.1","port":5000}},
      {"name":"no type","id":"{gx}"},
      {"type":1,"name":"no id"},
      {"type":3,"id":"{g2}"}]})";
  std::vector<TalkgroupAsset> assets;
  ASSERT_TRUE(CorsanoParser::parseToAssets(&assets, json));
  // Entries without a type or an id are skipped and don't fail the document, so two of four
  // remain, in document order.
  ASSERT_EQ(assets.size(), 2u);
  EXPECT_EQ(assets[0].id, "dev1");
  EXPECT_EQ(assets[0].group.id, "{g1}");
  EXPECT_EQ(assets[0].group.name, "one");
  EXPECT_EQ(assets[0].group.rx.address, "239.1.1.1");
  EXPECT_EQ(assets[0].group.rx.port, 5000);
  EXPECT_EQ(assets[1].id, "dev1");
  EXPECT_EQ(assets[1].group.id, "{g2}");
  EXPECT_EQ(assets[1].group.type, ConfigurationObjects::Group::gtRaw);
}

TEST(CorsanoParser, RefusesDocumentsWithoutTalkGroups) {
  struct Case {
    const char* name;
    const char* json;
    bool logsNoElements;
  };
  // The last column separates text that gives no usable root, which must not log the
  // missing-elements line, from a readable document without groups, which must. A null root counts
  // as the second kind.
  const Case cases[] = {
      {"null text", nullptr, false},
      {"empty text", "", false},
      {"not JSON", "{talkGroups", false},
      {"an array root", "[1]", false},
      {"a number root", "7", false},
      {"null root", "null", true},
      {"no talkGroups", R"({"thingInfo":{"id":"d"}})", true},
      {"talkGroups null", R"({"talkGroups":null})", true},
      {"talkGroups empty", R"({"talkGroups":[]})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingLogger logger;
    ScopedLogger scoped(&logger);
    std::vector<TalkgroupAsset> assets(1);  // emptied on failure
    EXPECT_FALSE(CorsanoParser::parseToAssets(&assets, c.json));
    EXPECT_TRUE(assets.empty());
    EXPECT_EQ(logger.contains(ILogger::error, "CorsanoParser", "no talk group elements found"), c.logsNoElements);
  }
}

TEST(CorsanoParser, AppendsToWhatTheListHolds) {
  // Starts with one default asset, so the parsed one must land at index 1.
  std::vector<TalkgroupAsset> assets(1);
  ASSERT_TRUE(CorsanoParser::parseToAssets(&assets, R"({"talkGroups":[{"type":1,"id":"a"}]})"));
  ASSERT_EQ(assets.size(), 2u);
  EXPECT_EQ(assets[1].group.id, "a");
  EXPECT_EQ(assets[1].id, "");  // no thingInfo
}

}  // namespace
