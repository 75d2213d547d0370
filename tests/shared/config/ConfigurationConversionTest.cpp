// The lenient readers, required keys and whole-text helpers shared by every
// document class, exercised through two small probe documents.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "shared/ConfigurationObjects.h"
#include "shared/config/DocumentJson.h"

using nlohmann::json;
using namespace ConfigurationObjects;

namespace Probe {

// The underlying type decides what an out-of-range number becomes: -1 read as Unsigned_t is kept
// as 4294967295, while Signed_t keeps it as -1. Neither result needs to match a named enumerator
// of Unsigned_t.
enum class Unsigned_t : uint32_t { zero = 0, seven = 7 };
enum class Signed_t : int32_t { minusOne = -1, seven = 7 };

// A held document with a required key between two optional ones.
class Inner : public ConfigurationObjectBase {
 public:
  int32_t a = 1;
  std::string name;
  int32_t b = 2;

  // Must restore the same values as the member initializers, because from_json relies on it for
  // keys that are absent. It leaves the base class members alone, so they survive a read.
  void clear() {
    a = 1;
    name.clear();
    b = 2;
  }
  bool deserialize(const char* text) { return deserializeDocument(*this, text); }
  std::string serialize(int indent = -1) const { return serializeDocument(*this, indent); }
};

// The order of the reads is part of what the tests observe. When "name" is missing or not a
// string, the read stops there: a already holds the new value and b still has the 2 that clear()
// gave it.
void from_json(const json& j, Inner& p) {
  p.clear();
  getOptional("a", p.a, j, 1);
  getRequired("name", p.name, j);
  getOptional("b", p.b, j, 2);
}

// The keys are listed out of order on purpose for the sorting check: nlohmann::json keeps object
// members sorted, so the text comes out as a, b, name.
void to_json(json& j, const Inner& p) { j = json{{"name", p.name}, {"b", p.b}, {"a", p.a}}; }

// A top-level document without required keys.
class Outer : public ConfigurationObjectBase {
 public:
  Inner inner;
  std::vector<Inner> items;
  std::vector<std::string> tags;
  std::string text;
  int32_t after = 0;

  void clear() {
    inner.clear();
    items.clear();
    tags.clear();
    text.clear();
    after = 0;
  }
  bool deserialize(const char* t) { return deserializeDocument(*this, t); }
  std::string serialize(int indent = -1) const { return serializeDocument(*this, indent); }
  std::string serializeWrapped(int indent = -1) const {
    return serializeWrappedDocument(*this, "GroupTxDetail", indent);
  }
};

// The first three readers take no default, so an unusable value leaves what clear() put there,
// which makes the clear() call essential. The last two pass their default explicitly.
void from_json(const json& j, Outer& p) {
  p.clear();
  getOptional("inner", p.inner, j);
  getOptional("items", p.items, j);
  getOptional("tags", p.tags, j);
  getOptional("text", p.text, j, EMPTY_STRING);
  getOptional("after", p.after, j, 0);
}

void to_json(json& j, const Outer& p) {
  json inner;
  to_json(inner, p.inner);
  // Starting from an array rather than a plain json value makes an empty list come out as []
  // instead of null.
  json items = json::array();
  for (const auto& item : p.items) {
    json one;
    to_json(one, item);
    items.push_back(std::move(one));
  }
  j = json{{"inner", inner}, {"items", items}, {"tags", p.tags}, {"text", p.text}, {"after", p.after}};
}

}  // namespace Probe

namespace {

// The compact text of what the 4-argument reader stores for `input`, or "D"
// when it stores the default.
template <class T, class Convert>
std::string readWith(const json& input, const T& defaultValue, Convert convert) {
  // The output starts as the default, so a reader that stores the default and one that stores
  // nothing both give "D". A converted value equal to the default would also look like "D", so the
  // rows avoid inputs that convert to false, 7, 0.5 or "dflt".
  T out = defaultValue;
  const json holder = json{{"v", input}};
  readOptionalWith("v", out, holder, &defaultValue, convert);
  const std::string text = json(out).dump();
  const std::string defaultText = json(defaultValue).dump();
  return text == defaultText ? "D" : text;
}

// The lambda lets the type of the output argument select the conversion, which the bare name
// toValue could not do when passed as an argument.
template <class T>
std::string readAs(const json& input, const T& defaultValue) {
  return readWith(input, defaultValue, [](const json& v, T& o) { return Convert::toValue(v, o); });
}

// Enums go through getOptional and back out through enumToJson, so the text shows the stored
// number. E must have an enumerator named seven, which serves as the default.
template <class E>
std::string readEnum(const json& input) {
  E out = E::seven;
  getOptional("v", out, json{{"v", input}}, E::seven);
  return out == E::seven ? "D" : json(enumToJson(out)).dump();
}

struct ConversionRow {
  const char* input;
  std::vector<const char*> expected;  // one per kind, in the order of kKinds
};

// These names only label failures, but their order must match both the list built by readAllKinds
// and the columns of each row. A new kind has to be added at the same position in all three.
const char* const kKinds[] = {"bool", "i32", "u32",    "u16",   "u8",    "i64",
                              "u64",  "u64 with bool", "double", "string", "unsigned enum", "signed enum"};

// The two 64-bit unsigned entries differ only in the converter: for the input true the plain one
// gives the default and the other gives 1.
std::vector<std::string> readAllKinds(const json& input) {
  return {
      readAs<bool>(input, false),
      readAs<int32_t>(input, 7),
      readAs<uint32_t>(input, 7),
      readAs<uint16_t>(input, 7),
      readAs<uint8_t>(input, 7),
      readAs<int64_t>(input, 7),
      readAs<unsigned long long>(input, 7),
      readWith<uint64_t>(input, 7, Convert::toUnsigned64AcceptingBool),
      readAs<double>(input, 0.5),
      readAs<std::string>(input, "dflt"),
      readEnum<Probe::Unsigned_t>(input),
      readEnum<Probe::Signed_t>(input),
  };
}

TEST(ConfigurationConversion, EachKindAcceptsAndNarrowsAsSpecified) {
  const char* D = "D";
  // Integers wrap to the field's width: 70000 becomes 70000 - 65536 = 4464 in 16 bits and 70000 -
  // 273 * 256 = 112 in 8 bits. Floating numbers lose their fraction first and must then fit, so
  // -0.5 becomes 0 and is accepted by unsigned fields, while -2.9 becomes -2 and is refused there.
  // That is why 18446744073709551615 reads as -1 in an int32_t but 4294967295.0 gives the default.
  const std::vector<ConversionRow> rows = {
      {"null", {D, D, D, D, D, D, D, D, D, D, D, D}},
      {"true", {"true", "1", "1", "1", "1", "1", D, "1", D, D, D, D}},
      {"1", {D, "1", "1", "1", "1", "1", "1", "1", "1.0", D, "1", "1"}},
      {"-1",
       {D, "-1", "4294967295", "65535", "255", "-1", "18446744073709551615", "18446744073709551615", "-1.0", D,
        "4294967295", "-1"}},
      {"2.9", {D, "2", "2", "2", "2", "2", "2", "2", "2.9", D, "2", "2"}},
      {"-2.9", {D, "-2", D, D, D, "-2", D, D, "-2.9", D, D, "-2"}},
      {"-0.5", {D, "0", "0", "0", "0", "0", "0", "0", "-0.5", D, "0", "0"}},
      {"70000", {D, "70000", "70000", "4464", "112", "70000", "70000", "70000", "70000.0", D, "70000", "70000"}},
      // A floating number beyond the field's range is refused, never cast.
      {"70000.5", {D, "70000", "70000", D, D, "70000", "70000", "70000", "70000.5", D, "70000", "70000"}},
      {"4294967295.0",
       {D, D, "4294967295", D, D, "4294967295", "4294967295", "4294967295", "4294967295.0", D, "4294967295", D}},
      {"9.3e18", {D, D, D, D, D, D, "9300000000000000000", "9300000000000000000", "9.3e+18", D, D, D}},
      {"18446744073709551615",
       {D, "-1", "4294967295", "65535", "255", "-1", "18446744073709551615", "18446744073709551615",
        "1.8446744073709552e+19", D, "4294967295", "-1"}},
      {"1e300", {D, D, D, D, D, D, D, D, "1e+300", D, D, D}},
      {"\"x\"", {D, D, D, D, D, D, D, D, D, "\"x\"", D, D}},
      {"[]", {D, D, D, D, D, D, D, D, D, D, D, D}},
      {"{}", {D, D, D, D, D, D, D, D, D, D, D, D}},
  };
  for (const auto& row : rows) {
    const std::vector<std::string> got = readAllKinds(json::parse(row.input));
    // A row with a missing or extra column ends the test here, before the loop below could index
    // past the shorter list.
    ASSERT_EQ(got.size(), row.expected.size());
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k], row.expected[k]) << row.input << " as " << kKinds[k];
    }
  }
}

// The same 32 bits survive a trip through both signs: -1 is stored as 4294967295, written as that
// number, and narrows to -1 again when the signed enum reads it.
TEST(ConfigurationConversion, UnsignedEnumMinusOneIsWrittenBackUnsigned) {
  Probe::Unsigned_t value = Probe::Unsigned_t::zero;
  getOptional("v", value, json::parse(R"({"v":-1})"), Probe::Unsigned_t::zero);
  json written = json{{"v", enumToJson(value)}};
  EXPECT_EQ(written.dump(), R"({"v":4294967295})");
  Probe::Signed_t signedValue = Probe::Signed_t::seven;
  getOptional("v", signedValue, written, Probe::Signed_t::seven);
  EXPECT_EQ(json(enumToJson(signedValue)).dump(), "-1");
}

TEST(ConfigurationConversion, ReaderWithoutDefaultLeavesFieldWhenKeyIsUnusable) {
  // The first three are objects whose key has the wrong kind, is null or is absent. The last three
  // are holders that are not objects at all, the final one being a null json value.
  const json cases[] = {json::parse(R"({"v":{}})"), json::parse(R"({"v":null})"), json::parse(R"({"other":1})"), json::parse("[1]"),
                        json::parse("5"), json()};
  for (const auto& j : cases) {
    // The starting values differ from what an empty or reset field would hold, so any write by the
    // reader shows.
    int32_t number = 42;
    std::string text = "kept";
    std::vector<std::string> list = {"a"};
    getOptional("v", number, j);
    getOptional("v", text, j);
    getOptional("v", list, j);
    EXPECT_EQ(number, 42) << j.dump();
    EXPECT_EQ(text, "kept") << j.dump();
    EXPECT_EQ(list, std::vector<std::string>{"a"}) << j.dump();
  }
}

TEST(ConfigurationConversion, ListsAreReplacedWholeOrNotAtAll) {
  std::vector<std::string> tags = {"old"};
  // One element of the wrong kind rejects the whole list; "a" is not stored on its own.
  getOptional("v", tags, json::parse(R"({"v":["a",1]})"));
  EXPECT_EQ(tags, std::vector<std::string>{"old"});
  getOptional("v", tags, json::parse(R"({"v":["a","b"]})"));
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "b"}));

  std::vector<Probe::Inner> items(1);
  items[0].name = "old";
  // The second element lacks the required "name", so the list is refused although its first
  // element is fine.
  getOptional("v", items, json::parse(R"({"v":[{"name":"x"},{"a":3}]})"));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "old");
  // A successful read replaces the old entry instead of appending to it, hence two items and not
  // three.
  getOptional("v", items, json::parse(R"({"v":[{"name":"x"},{"name":"y","a":3}]})"));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].a, 3);
  // The form with a default stores the default instead.
  getOptional("v", items, json::parse(R"({"v":{}})"), std::vector<Probe::Inner>{});
  EXPECT_TRUE(items.empty());
}

TEST(ConfigurationConversion, HeldDocumentIsReadInPlaceAndItsFailureStaysAtItsKey) {
  Probe::Outer outer;
  // b stays at its default 2 instead of the 6 in the text, because it is read after the missing
  // "name". The outer read still reports success.
  ASSERT_TRUE(outer.deserialize(R"({"inner":{"a":5,"b":6},"after":9})"));
  // The required "name" stopped the held read after "a"; the enclosing read went on.
  EXPECT_EQ(outer.inner.a, 5);
  EXPECT_EQ(outer.inner.b, 2);
  EXPECT_EQ(outer.after, 9);

  // A held value that is not an object is never read into, so inner keeps what Outer's clear()
  // gave it, not the 5 from the previous read.
  ASSERT_TRUE(outer.deserialize(R"({"inner":"a string","after":1})"));
  EXPECT_EQ(outer.inner.a, 1);
  EXPECT_EQ(outer.inner.b, 2);
  EXPECT_EQ(outer.inner.name, "");
}

TEST(ConfigurationConversion, RequiredKeyFailsTheTopLevelRead) {
  // A required key of the wrong kind fails just like an absent one, whereas the bad optional "a"
  // falls back to its default and the read succeeds.
  const std::map<std::string, bool> cases = {
      {R"({"name":"x"})", true}, {"{}", false},          {R"({"name":5})", false},
      {"[]", false},             {"5", false},           {R"({"name":"x","a":"bad"})", true},
  };
  for (const auto& [text, accepted] : cases) {
    Probe::Inner inner;
    EXPECT_EQ(inner.deserialize(text.c_str()), accepted) << text;
  }
}

TEST(ConfigurationDocumentText, DeserializeRefusesBadTextAndKeepsTheDocument) {
  // Text after the first value is refused unless it is whitespace, and so is a byte such as 0xff
  // that cannot occur in UTF-8. Arrays and numbers are accepted here, unlike for Inner, because
  // Outer has no required key that could fail.
  const std::map<std::string, bool> cases = {
      {"", false},
      {"{}{}", false},
      {"{\"text\":\"\xff\"}", false},
      {"{\"text\":", false},
      {"{} x", false},
      {"{}  \n", true},
      {"[]", true},
      {"5", true},
  };
  EXPECT_FALSE(Probe::Outer().deserialize(nullptr));
  for (const auto& [text, accepted] : cases) {
    Probe::Outer outer;
    // The marker tells the two outcomes apart: an accepted read runs clear() and leaves 0, while
    // refused text leaves the document untouched at 77.
    outer.after = 77;
    EXPECT_EQ(outer.deserialize(text.c_str()), accepted) << text;
    EXPECT_EQ(outer.after, accepted ? 0 : 77) << text;
  }
}

TEST(ConfigurationDocumentText, LastOfTwoEqualKeysWinsAndBaseMembersSurviveTheRead) {
  Probe::Outer outer;
  // These two base class settings are not part of the JSON text and clear() does not reset them,
  // so they must outlast the read that empties tags.
  outer.attached = json{{"app", 1}};
  outer.initForDocumenting();
  outer.tags = {"stale"};
  ASSERT_TRUE(outer.deserialize(R"({"after":1,"after":2})"));
  EXPECT_EQ(outer.after, 2);
  EXPECT_TRUE(outer.tags.empty());
  EXPECT_EQ(outer.attached, json({{"app", 1}}));
  EXPECT_TRUE(outer.isDocumenting());
}

TEST(ConfigurationDocumentText, SerializeSortsIndentsAndRefusesInvalidUtf8) {
  Probe::Inner inner;
  inner.name = "n\xc3\xa9";  // UTF-8 is written unescaped
  // An indent of -1 gives one compact line, 4 gives indented lines, and 0 still breaks lines but
  // adds no leading spaces.
  EXPECT_EQ(inner.serialize(-1), "{\"a\":1,\"b\":2,\"name\":\"n\xc3\xa9\"}");
  EXPECT_EQ(inner.serialize(4), "{\n    \"a\": 1,\n    \"b\": 2,\n    \"name\": \"n\xc3\xa9\"\n}");
  EXPECT_EQ(inner.serialize(0), "{\n\"a\": 1,\n\"b\": 2,\n\"name\": \"n\xc3\xa9\"\n}");

  Probe::Outer outer;
  outer.items.push_back(inner);
  // One invalid byte deep in a list spoils the whole output: the result is a bare {} with no
  // partial content, and the wrapped form loses its envelope too.
  outer.items[0].name = "bad \xff";
  EXPECT_EQ(outer.serialize(-1), "{}");
  EXPECT_EQ(outer.serializeWrapped(-1), "{}");
}

TEST(ConfigurationDocumentText, WrappedReportHasLowerCaseEnvelopeWithoutBlanks) {
  Probe::Outer outer;
  outer.after = 3;
  // The indent applies to the inner document only. The envelope is joined around the finished
  // text, so even at indent 4 no line break or space is added outside it.
  const std::string inner4 = outer.serialize(4);
  EXPECT_EQ(outer.serializeWrapped(-1), "{\"groupTxDetail\":" + outer.serialize(-1) + "}");
  EXPECT_EQ(outer.serializeWrapped(4), "{\"groupTxDetail\":" + inner4 + "}");
  // Only the first letter is lowered; the capitals inside the name stay.
  EXPECT_EQ(wrapDocumentText("NexpostConnectionDetail", "{}"), R"({"nexpostConnectionDetail":{}})");
}

TEST(ConfigurationDocumentText, ListDocumentsHaveOneListMember) {
  std::vector<Probe::Inner> items(2);
  items[0].name = "x";
  items[1].a = 9;
  json j;
  writeListDocument(j, items);
  EXPECT_EQ(j.dump(), R"({"list":[{"a":1,"b":2,"name":"x"},{"a":9,"b":2,"name":""}]})");

  std::vector<Probe::Inner> back(1);
  readListDocument(j, back);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].a, 9);
  // The element without "name" makes the list unusable, and this reader then empties the target,
  // whereas getOptional without a default would have kept the two old items.
  readListDocument(json::parse(R"({"list":[{"a":1}]})"), back);
  EXPECT_TRUE(back.empty());
}

}  // namespace
