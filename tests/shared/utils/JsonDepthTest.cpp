/*
 * Checks a scan that measures how deeply JSON text nests before anything parses it, and then two
 * readers that must refuse text that is too deep. The scan counts brackets and braces outside
 * strings and does not validate the text. The readers are run in child processes, because the
 * failure they guard against is a crash and not a wrong result.
 */
#include "shared/utils/JsonDepth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/config/Group.h"
#include "shared/discovery/CorsanoParser.h"

namespace {

// Repeats the opener and then the closer. With {"k": as opener the innermost value is missing,
// which is not valid JSON but is enough for a scan that only counts.
std::string nested(size_t depth, const char* open = "[", const char* close = "]") {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += open;
  for (size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonDepth, CountsArraysAndObjectsOutsideStrings) {
  struct Case {
    const char* name;
    std::string text;
    size_t maxDepth;
    bool within;
  };
  // In the case of the escaped backslash the string ends at the second quote and the object
  // closes, so the two brackets after it reach depth 2 and exceed 1. Surplus closers must not
  // disturb the count for the opener that follows them.
  const std::vector<Case> cases = {
      {"flat", R"({"a":1,"b":[1,2]})", 2, true},
      {"one too deep", R"({"a":{"b":[1]}})", 2, false},
      {"at the bound", nested(128), 128, true},
      {"past the bound", nested(129), 128, false},
      {"objects count too", nested(3, "{\"k\":", "}"), 2, false},
      {"brackets in a string", R"({"a":"[[[[{{{{"})", 1, true},
      {"an escaped quote stays in the string", R"({"a":"\"[[[["})", 1, true},
      {"an escaped backslash ends before the quote", R"({"a":"\\"}[[)", 1, false},
      {"closers without openers", "]]]]}}}}[", 1, true},
      {"empty", "", 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonDepth::within(c.text, c.maxDepth), c.within) << c.name;
  }
  EXPECT_TRUE(JsonDepth::within(nullptr, 5, 0));
  EXPECT_TRUE(JsonDepth::withinText(nullptr));
  // This form takes no bound from the caller, and 129 levels are past its own.
  EXPECT_FALSE(JsonDepth::withinText(nested(129).c_str()));
}

// Copying a value that nests without end overflows the stack: each case runs
// in a child, so that a regression fails this test and not the whole program.
TEST(JsonDepthDeathTest, DeeplyNestedDocumentsFromOutsideAreRefusedNotCopied) {
  // In this style the child starts the test program afresh and does not continue from a fork,
  // which is sound even when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string deep = nested(150000);
  // The copy is made whatever deserialize returned: a group that kept the deep value would crash
  // there. Exit code 0 therefore means that the text was refused and that the copy survived.
  EXPECT_EXIT(
      {
        ConfigurationObjects::Group group;
        const std::string text = R"({"id":"{G}","type":1,"_attached":)" + deep + "}";
        const bool read = group.deserialize(text.c_str());
        const ConfigurationObjects::Group copy = group;
        std::exit(read ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  // Here the refusal must also leave the list empty, so that a caller does not get part of a
  // rejected document.
  EXPECT_EXIT(
      {
        std::vector<ConfigurationObjects::TalkgroupAsset> assets;
        const std::string text = R"({"talkGroups":[{"name":"x","_attached":)" + deep + "}]}";
        const bool read = CorsanoParser::parseToAssets(&assets, text.c_str());
        std::exit(read || !assets.empty() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
