/*
 * Pins how a bridge request is read: odd members fall back to defaults, and text that isn't one
 * complete JSON document is refused. Results are compared as JSON built by the codec below, which
 * has to be declared before the first use of the template for Bridge.
 */
#include <gtest/gtest.h>

#include "shared/ConfigurationObjects.h"
#include "support/DocumentTestHarness.h"

using namespace ConfigurationObjects;
using namespace DocumentTests;
using nlohmann::json;

// The bridge request is only read; the tables look at it through this view.
template <>
struct DocumentTests::DocumentCodec<Bridge> {
  static bool read(const std::string& text, Bridge& doc) { return doc.deserialize(text.c_str()); }
  static std::string write(const Bridge& doc) {
    // A braced list of pairs that start with a string becomes a JSON object, and its keys come out
    // sorted whatever the order here.
    return json{{"id", doc.id}, {"name", doc.name}, {"groups", doc.groups}, {"enabled", doc.enabled}}.dump();
  }
};

namespace {

TEST(Bridge, LenientReadWithEnabledByDefault) {
  expectDefaults<Bridge>({{"/id", R"("")"}, {"/name", R"("")"}, {"/groups", "[]"}, {"/enabled", "true"}});
  // One element that isn't a string empties the whole group list. Only a real false disables the
  // bridge; 0 and "x" leave it enabled.
  expectOddValues<Bridge>({
      {R"({"id":"B1","name":"ops","groups":["G1","g2"],"enabled":false})", "",
       R"({"enabled":false,"groups":["G1","g2"],"id":"B1","name":"ops"})"},
      {R"({"groups":"A"})", "/groups", "[]"},
      {R"({"groups":["A",5]})", "/groups", "[]"},
      {R"({"enabled":"x"})", "/enabled", "true"},
      {R"({"enabled":0})", "/enabled", "true"},
      {R"({"id":5,"name":null})", "", R"({"enabled":true,"groups":[],"id":"","name":""})"},
      {"[]", "", R"({"enabled":true,"groups":[],"id":"","name":""})"},
  });
  expectEveryKeyTakesEveryKind<Bridge>({R"({"enabled":false,"groups":["a","b"],"id":"x","name":"y"})", true});
}

TEST(Bridge, RefusedTextLeavesTheDocumentAndAReadResetsIt) {
  Bridge bridge;
  ASSERT_TRUE(bridge.deserialize(R"({"id":"B","groups":["a","b"],"enabled":false})"));
  // The cast gives all list elements one type, without which the loop would not compile. "{} {}"
  // is refused because text follows a complete document.
  for (const char* text : {static_cast<const char*>(nullptr), "", "{", "not json", "{} {}"}) {
    EXPECT_FALSE(bridge.deserialize(text)) << (text ? text : "null");
  }
  EXPECT_EQ(bridge.id, "B");
  ASSERT_TRUE(bridge.deserialize(R"({"name":"n"})"));
  // Members missing from the new text return to their defaults, so enabled is true again.
  EXPECT_EQ(writeOf(bridge), R"({"enabled":true,"groups":[],"id":"","name":"n"})");
}

}  // namespace
