/*
 * Checks an identity made of four strings, from its defaults through reading, writing and use
 * inside another document. The central rule is that an accepted read replaces all four members,
 * whatever they held before, while a refused read changes none. Tests therefore often start from
 * an identity filled with recognisable old values. The rest covers how text is encoded and which
 * general document features an identity leaves out.
 */
#include <gtest/gtest.h>

#include "shared/ConfigurationObjects.h"
#include "support/DocumentTestHarness.h"

using namespace ConfigurationObjects;
using namespace DocumentTests;

namespace {

// Every member gets its own non-empty value, so anything left over after a read is visible and can
// be traced to its member.
Identity filledIdentity() {
  Identity identity;
  identity.nodeId = "old-node";
  identity.userId = "old-user";
  identity.displayName = "old-name";
  identity.avatar = "old-avatar";
  return identity;
}

TEST(Identity, DefaultsAndGoldenText) {
  expectDefaults<Identity>({{"/avatar", R"("")"}, {"/displayName", R"("")"}, {"/nodeId", R"("")"}, {"/userId", R"("")"}});
  expectGolden(Identity{}, R"({"avatar":"","displayName":"","nodeId":"","userId":""})");
  // A positive argument is the indent width and spreads the document over lines; -1 elsewhere
  // gives one compact line.
  EXPECT_EQ(Identity{}.serialize(2), "{\n  \"avatar\": \"\",\n  \"displayName\": \"\",\n  \"nodeId\": \"\",\n  \"userId\": \"\"\n}");
}

// Any complete JSON text is accepted, even an array or a number, and then all members become
// empty, because neither offers a usable key. A member of the wrong kind, such as nodeId 12, is
// also emptied and doesn't keep its old value, while its neighbours are read normally. Text after
// the first value, as in "{}{}", is refused.
TEST(Identity, ReadsIntoAUsedIdentityAsIntoAFreshOne) {
  const struct {
    const char* text;
    bool accepted;
    const char* written;  // after reading into an identity that held values
  } cases[] = {
      {"{}", true, R"({"avatar":"","displayName":"","nodeId":"","userId":""})"},
      {"[]", true, R"({"avatar":"","displayName":"","nodeId":"","userId":""})"},
      {"7", true, R"({"avatar":"","displayName":"","nodeId":"","userId":""})"},
      {R"({"nodeId":12,"userId":"u"})", true, R"({"avatar":"","displayName":"","nodeId":"","userId":"u"})"},
      {R"({"displayName":null,"avatar":["a"],"unknown":1})", true,
       R"({"avatar":"","displayName":"","nodeId":"","userId":""})"},
      // Refused texts leave the earlier values.
      {"not json", false, R"({"avatar":"old-avatar","displayName":"old-name","nodeId":"old-node","userId":"old-user"})"},
      {"{}{}", false, R"({"avatar":"old-avatar","displayName":"old-name","nodeId":"old-node","userId":"old-user"})"},
      {"", false, R"({"avatar":"old-avatar","displayName":"old-name","nodeId":"old-node","userId":"old-user"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Identity used = filledIdentity();
    EXPECT_EQ(used.deserialize(c.text), c.accepted);
    EXPECT_EQ(used.serialize(-1), c.written);
    if (c.accepted) {
      Identity fresh;
      EXPECT_TRUE(fresh.deserialize(c.text));
      // Compares with an identity that never held values, so the result of a read can depend on
      // the text alone.
      EXPECT_EQ(fresh.serialize(-1), used.serialize(-1));
    }
  }
  Identity identity = filledIdentity();
  // A null pointer counts as a refused text: the call returns false and leaves the members alone.
  EXPECT_FALSE(identity.deserialize(nullptr));
  EXPECT_EQ(identity.nodeId, "old-node");
}

TEST(Identity, TextIsCarriedUnescapedAndUnchanged) {
  Identity identity;
  identity.nodeId = "{5c1c7d4e-8e0b-4d3a-9c6f-2b1a0e9d8c7b}";
  identity.displayName = "Zo\xC3\xAB \"Z\" \\ \xE6\x97\xA5\xE6\x9C\xAC";
  identity.avatar = "line1\nline2";
  const std::string text = identity.serialize(-1);
  EXPECT_NE(text.find("Zo\xC3\xAB \\\"Z\\\" \\\\ \xE6\x97\xA5\xE6\x9C\xAC"), std::string::npos) << text;
  Identity back;
  ASSERT_TRUE(back.deserialize(text.c_str()));
  EXPECT_EQ(back.nodeId, identity.nodeId);
  EXPECT_EQ(back.displayName, identity.displayName);
  EXPECT_EQ(back.avatar, identity.avatar);

  // A member that is not UTF-8 cannot be written.
  identity.userId = "\xFF";
  // The library throws on the invalid byte, and serialize answers with an empty object. The loss
  // covers the whole document, including the three valid members.
  EXPECT_EQ(identity.serialize(-1), "{}");
}

TEST(Identity, HeldByAnotherDocumentAndNeverDocumenting) {
  const nlohmann::json holder = nlohmann::json::parse(R"({"identity":{"userId":"u","avatar":"a"}})");
  Identity held = filledIdentity();
  // Replacement works the same when the identity is a member of another document: displayName and
  // nodeId are missing from the text and lose their old values.
  getOptional("identity", held, holder);
  EXPECT_EQ(writeOf(held), R"({"avatar":"a","displayName":"","nodeId":"","userId":"u"})");
  // The implicit conversion to json is what an enclosing document uses, so it has to agree with
  // the direct text.
  nlohmann::json written = held;
  EXPECT_EQ(written.dump(), writeOf(held));

  // An identity accepts an attached value in memory but never writes it, and it can't be switched
  // to documenting.
  held.attached = "app";
  held.initForDocumenting();
  EXPECT_FALSE(held.isDocumenting());
  EXPECT_EQ(held.serialize(-1).find("_attached"), std::string::npos);
  expectEveryKeyTakesEveryKind<Identity>({"", true});
}

}  // namespace
