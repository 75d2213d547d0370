/*
 * Checks the text helpers in Utils with fixed inputs and exact expected results: identifiers, hex
 * and CRC, ISO 8601 times, and general string handling. Many tests walk a table of cases, with a
 * trace naming the failing one. Output buffers are often filled with a marker byte first, so that
 * a test can tell bytes the helper wrote from bytes it left alone. The tests share only two
 * constants, the same identifier as bytes and as text, and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shared/Utils.h"

namespace {

// Each byte equals its own index, so swapped or skipped bytes would show at once in the text. The
// text form lists them strictly in memory order, with no byte swapping in the first three groups.
const unsigned char kSequence[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                     0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
const char kSequenceText[] = "{00010203-0405-0607-0809-0A0B0C0D0E0F}";

// --- Identifiers -------------------------------------------------------------

TEST(TextGuid, WritesUpperCaseWithBraces) {
  // The old content must be replaced, not appended to.
  std::string text = "left over";
  EXPECT_TRUE(Utils::stringFromGuid(kSequence, &text));
  EXPECT_EQ(text, kSequenceText);
  const unsigned char high[16] = {0xAB, 0xCD, 0xEF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF};
  Utils::stringFromGuid(high, &text);
  EXPECT_EQ(text, "{ABCDEF00-0000-0000-0000-0000000000FF}");
}

TEST(TextGuid, ReadsEitherCaseWithOrWithoutBracesAndRejectsTheRest) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Two shapes pass: 36 characters bare, or 38 with "{" first and "}" last. The length is part of
  // the rule, so 37 characters fail whether a brace is missing or a digit is extra, and doubled
  // braces fail at 40.
  const Case cases[] = {
      {"{00010203-0405-0607-0809-0A0B0C0D0E0F}", true},
      {"00010203-0405-0607-0809-0A0B0C0D0E0F", true},
      {"{00010203-0405-0607-0809-0a0b0c0d0e0f}", true},
      {"00010203+0405+0607+0809+0A0B0C0D0E0F", true},   // separators are not examined
      {"{00010203-0405-0607-0809-0A0B0C0D0E0F", false},  // 37 characters
      {"x00010203-0405-0607-0809-0A0B0C0D0E0Fx", false}, // 38 without braces
      {"{00010203-0405-0607-0809-0A0B0C0D0E0F)", false},
      {"{00010203-0405-0607-0809-0A0B0C0D0E0", false},   // "{" + 35
      {"00010203-0405-0607-0809-0A0B0C0D0E0G", false},   // bad last digit
      {"G0010203-0405-0607-0809-0A0B0C0D0E0F", false},   // bad first digit
      {"00010203-04X5-0607-0809-0A0B0C0D0E0F", false},
      {"00010203-0405-0607-0809-0A0B0C0D0E0F0", false},  // 37 without braces
      {"{{00010203-0405-0607-0809-0A0B0C0D0E0F}}", false},
      {"", false},
      {nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    unsigned char guid[16];
    // The filler makes it visible that a rejected text, null included, sets the output to zero.
    // This holds even when only the last digit is bad, so no partly decoded identifier is left
    // behind.
    std::memset(guid, 0x77, sizeof(guid));
    EXPECT_EQ(Utils::guidFromString(c.text, guid), c.ok);
    const unsigned char zero[16] = {};
    EXPECT_EQ(0, std::memcmp(guid, c.ok ? kSequence : zero, 16));
  }
}

TEST(TextGuid, NodeIdsConvertCompareAndTestForNull) {
  _HalvexNodeId_t id;
  ASSERT_TRUE(Utils::nodeIdFromString("{00010203-0405-0607-0809-0a0b0c0d0e0f}", &id));
  std::string text;
  EXPECT_TRUE(Utils::stringFromNodeId(&id, &text));
  EXPECT_EQ(text, kSequenceText);
  // The two conversions must undo each other, so the bytes have to match the sequence again
  // afterwards.
  Utils::nodeIdToNetwork(&id);
  Utils::nodeIdToHost(&id);
  EXPECT_EQ(0, std::memcmp(id.bytes, kSequence, 16));
  EXPECT_FALSE(Utils::isNullNodeId(&id));
  // A failed parse leaves the null identifier, replacing the valid one that id held before.
  EXPECT_FALSE(Utils::nodeIdFromString("not a guid", &id));
  EXPECT_TRUE(Utils::isNullNodeId(&id));

  // The order is that of the bytes from first to last. Read as little-endian integers, low would
  // be the larger one: its first half would be 0xFFFFFFFFFFFFFF00 against 1 for high.
  _HalvexNodeId_t low{}, high{}, lowSecondHalf{};
  std::memset(low.bytes + 1, 0xFF, 15);  // 00 FF FF ...
  high.bytes[0] = 0x01;                  // 01 00 00 ...
  // The copy has to be taken before byte 8 of high is set; otherwise the two would be equal and
  // the second half would go untested.
  lowSecondHalf = high;
  high.bytes[8] = 0x01;  // differs only in the second 64-bit half
  EXPECT_EQ(Utils::compareNodeId(&high, &low), 1);
  EXPECT_EQ(Utils::compareNodeId(&low, &high), -1);
  EXPECT_EQ(Utils::compareNodeId(&lowSecondHalf, &high), -1);
  EXPECT_EQ(Utils::compareNodeId(&high, &high), 0);
}

TEST(TextGuid, FreshUuidsAreDistinctVersionFourTexts) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string text = Utils::makeUuidString();
    unsigned char guid[16];
    ASSERT_EQ(text.size(), 38u);
    ASSERT_TRUE(Utils::guidFromString(text.c_str(), guid)) << text;
    // The text is parsed and written again. Since the parser accepts lower case and other
    // separators, only this comparison proves the exact form.
    EXPECT_EQ(text, [&] { std::string t; Utils::stringFromGuid(guid, &t); return t; }()) << "upper case";
    // The upper half of byte 6 holds the version, and the top two bits of byte 8 must be binary
    // 10, so that byte lies between 0x80 and 0xBF.
    EXPECT_EQ(guid[6] >> 4, 4);
    EXPECT_EQ(guid[8] & 0xC0, 0x80);
    seen.insert(text);
  }
  // The set drops repeats, so a size of 200 means that no text occurred twice.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(TextGuid, AliasKeepsItsPadding) {
  _HalvexAlias_t alias;
  // Exactly 16 characters are copied, without a terminating null, so the length of the result
  // cannot come from one. The trailing spaces belong to the value.
  std::memcpy(alias.text, "Bob             ", 16);
  EXPECT_EQ(Utils::stringFromHalvexAlias(&alias), "Bob             ");
}

// --- Hex and CRC -------------------------------------------------------------

TEST(TextHex, DecodesOnlyEvenRunsOfDigits) {
  struct Case {
    const char* text;
    std::vector<unsigned char> bytes;  // empty: rejected
  };
  // "0a F" has an even length but contains a space, and "0aF" has digits only but an odd count;
  // either is enough for rejection. The empty text is rejected too.
  const Case cases[] = {
      {"0aFF", {0x0A, 0xFF}}, {"0a F", {}}, {"0aF", {}}, {"", {}}, {"zz", {}},
      {"DEADbeef", {0xDE, 0xAD, 0xBE, 0xEF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    unsigned char out[8] = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};
    EXPECT_EQ(Utils::hexStringToBytes(c.text, out), c.bytes.size());
    EXPECT_EQ(Utils::isValidHexString(c.text, strlen(c.text)), !c.bytes.empty());
    // "0a F" begins with a valid pair, yet the first output byte stays 0x11: the whole text has to
    // be judged before the first byte is written.
    if (c.bytes.empty()) {
      EXPECT_EQ(out[0], 0x11) << "nothing written";
    } else {
      EXPECT_EQ(std::vector<unsigned char>(out, out + c.bytes.size()), c.bytes);
    }
  }
  EXPECT_EQ(Utils::hexStringToBytes(nullptr, nullptr), 0u);
}

TEST(TextHex, BoundedAndConstrainedDecodersNeverOverrun) {
  unsigned char out[3] = {0x11, 0x11, 0x11};
  // Three bytes do not fit into a capacity of two, and the call refuses entirely instead of
  // storing the first two.
  EXPECT_EQ(Utils::hexStringToBytes("010203", out, 2), 0u);
  EXPECT_EQ(out[0], 0x11);
  EXPECT_EQ(Utils::hexStringToBytes("010203", out, 3), 3u);
  EXPECT_EQ(out[2], 0x03);
  // Only the first len characters count; a shorter text is refused.
  EXPECT_EQ(Utils::hexToBytesConstrained("ABCDxx", 4, out), 2u);
  EXPECT_EQ(out[1], 0xCD);
  EXPECT_EQ(Utils::hexToBytesConstrained("AB", 4, out), 0u);
  EXPECT_FALSE(Utils::isValidHexString("AB", 0));
}

TEST(TextHex, EncodesUpperCaseWithOptionalSeparator) {
  const unsigned char bytes[] = {0xDE, 0xAD, 0x01};
  EXPECT_EQ(Utils::bytesToHexString(bytes, 3), "DEAD01");
  EXPECT_EQ(Utils::bytesToHexString(bytes, 0), "");
  // The separator goes between bytes only, so one byte gets none, and a separator of 0 means none
  // at all.
  EXPECT_EQ(Utils::bytesToHexStringWithSep(bytes, 2, ':'), "DE:AD");
  EXPECT_EQ(Utils::bytesToHexStringWithSep(bytes, 1, ':'), "DE");
  EXPECT_EQ(Utils::bytesToHexStringWithSep(bytes, 3, 0), "DEAD01");
}

TEST(TextCrc16, MatchesKnownCcittFalseVectors) {
  struct Case {
    const char* text;
    uint16_t crc;
  };
  // The empty text returns the starting value 0xFFFF unchanged, and "123456789" gives 0x29B1, the
  // usual check value for this CRC variant.
  const Case cases[] = {{"", 0xFFFF}, {"123456789", 0x29B1}, {"abc", 0x514A}, {"A", 0xB915}};
  for (const Case& c : cases) {
    EXPECT_EQ(Utils::crc16(reinterpret_cast<const unsigned char*>(c.text), strlen(c.text)), c.crc) << c.text;
  }
}

// --- ISO 8601 ----------------------------------------------------------------

TEST(TextIso8601, WritesAndReadsUtcSeconds) {
  // The moment is two seconds before midnight on a leap day, so a wrong leap year rule or a local
  // time zone would shift the number.
  const auto when = Utils::makeTimepoint(2024, 2, 29, 23, 59, 58);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(when), 1709251198);
  // Milliseconds are dropped, not rounded: .999 is still second 58 and is written as .000. Reading
  // ignores the fraction too, and accepts a text without the final Z as UTC.
  EXPECT_EQ(Utils::timepointStringIso8601(when + std::chrono::milliseconds(999)), "2024-02-29T23:59:58.000Z");
  EXPECT_EQ(Utils::timepointFromIso8601("2024-02-29T23:59:58.123Z"), when);
  EXPECT_EQ(Utils::timepointFromIso8601("2024-02-29T23:59:58"), when);
  // Unreadable and null texts give the epoch, so the result alone cannot tell them from a real
  // 1970-01-01T00:00:00.
  const std::chrono::system_clock::time_point epoch{};
  EXPECT_EQ(Utils::timepointFromIso8601("yesterday"), epoch);
  EXPECT_EQ(Utils::timepointFromIso8601(nullptr), epoch);
  EXPECT_EQ(Utils::timepointStringIso8601(epoch), "1970-01-01T00:00:00.000Z");
}

// --- Strings -----------------------------------------------------------------

TEST(TextStrings, HumanDurations) {
  // Units that come out as zero are left out, and a count of one is singular. 90061 is 86400 +
  // 3600 + 60 + 1, one of each from day to second. A year counts as 365 days, and zero seconds
  // give an empty text.
  const std::pair<unsigned long long, const char*> cases[] = {
      {0, ""},
      {31536000ULL, "1 year"},
      {120, "2 minutes"},
      {90061, "1 day, 1 hour, 1 minute, 1 second"},
      {2 * 31536000ULL + 3 * 604800ULL + 5, "2 years, 3 weeks, 5 seconds"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utils::secsToHumanString(c.first), c.second) << c.first;
}

TEST(TextStrings, TokenizeTrimReplaceAndSearch) {
  using Tokens = std::vector<std::string>;
  // Neighbouring delimiters yield no empty tokens, and the flag reverses the order. Without
  // delimiters the whole text is one token with its spaces kept.
  EXPECT_EQ(Utils::tokenize("a,,b;c", ",;", false), (Tokens{"a", "b", "c"}));
  EXPECT_EQ(Utils::tokenize("a,,b;c", ",;", true), (Tokens{"c", "b", "a"}));
  EXPECT_EQ(Utils::tokenize(",;,", ",;", false), Tokens{});
  EXPECT_EQ(Utils::tokenize(" word ", "", false), Tokens{" word "});

  struct TrimCase {
    const char* text;
    const char* chars;
    const char* left;
    const char* right;
    const char* both;
  };
  const TrimCase trims[] = {
      {"  xy  ", " ", "xy  ", "  xy", "xy"},
      {"-+-", "+-", "", "", ""},
      {" a ", "", " a ", " a ", " a "},
      {"", " ", "", "", ""},
  };
  for (const TrimCase& t : trims) {
    // Separate copies keep one trim from working on the result of another.
    std::string l = t.text, r = t.text, b = t.text;
    EXPECT_EQ(Utils::ltrim(l, t.chars), t.left);
    EXPECT_EQ(Utils::rtrim(r, t.chars), t.right);
    EXPECT_EQ(Utils::trim(b, t.chars), t.both);
  }

  // Inserted text is not searched again: each of the three letters becomes two, which gives six,
  // where rescanning would not end. An empty search text changes nothing.
  EXPECT_EQ(Utils::replaceString("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(Utils::replaceString("x.y.z", ".", ""), "xyz");
  EXPECT_EQ(Utils::replaceString("abc", "", "z"), "abc");

  EXPECT_EQ(Utils::formatText("{%s} %d failed, errno=%lu", "x", -3, 12ul), "{x} -3 failed, errno=12");
  EXPECT_EQ(Utils::formatText("%s", ""), "");
  const std::string longName(5000, 'n');  // longer than any line buffer: kept whole
  EXPECT_EQ(Utils::formatText("'%s'", longName.c_str()), "'" + longName + "'");

  const char* haystack = "Content-Type: TEXT";
  // The result points into the searched text itself; "Content-" is 8 characters long. An empty
  // needle matches at the start.
  EXPECT_EQ(Utils::stristr(haystack, "type"), haystack + 8);
  EXPECT_EQ(Utils::stristr(haystack, ""), haystack);
  EXPECT_EQ(Utils::stristr(haystack, "texts"), nullptr);
  EXPECT_EQ(Utils::stristr("", "a"), nullptr);
}

TEST(TextStrings, TaggedHeaderValues) {
  struct Case {
    const char* line;
    const char* tag;
    size_t size;
    bool found;
    const char* value;
  };
  // A quoted value keeps its commas and semicolons and runs to the closing quote or, without one,
  // to the end of the line; an unquoted value stops at a comma or semicolon. The size limits the
  // copy, so 1800 with size 2 gives "18". A tag without a value still counts as found.
  const Case cases[] = {
      {"cache-control: MAX-AGE = 1800, x", "max-age", 255, true, "1800"},
      {"max-age=\"a, b; c\" tail", "max-age", 255, true, "a, b; c"},
      {"max-age='unterminated", "max-age", 255, true, "unterminated"},
      {"max-age=1800;x", "max-age", 2, true, "18"},
      {"max-age=1800", "max-age", 0, true, ""},
      {"max-age 1800", "max-age", 255, true, ""},
      {"max-age =   ", "max-age", 255, true, ""},
      {"no such tag", "max-age", 255, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    char out[256];
    std::memset(out, '#', sizeof(out));
    // Starting from the opposite of the expected answer proves that the call sets the flag in both
    // outcomes.
    bool found = !c.found;
    const size_t n = Utils::extractTaggedHeaderValue(c.line, c.tag, out, c.size, &found);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(std::string(out, n), c.value);
    // Callers have to use the returned length, as the output is not a C string. The largest size
    // is 255 in a buffer of 256, so there is a byte left to check.
    EXPECT_EQ(out[n], '#') << "no terminator written";
  }
}

TEST(TextStrings, BitStrings) {
  // The highest bit comes first: 0xA5 is 1010 followed by 0101.
  EXPECT_STREQ(Utils::byteBitsString(0xA5), "10100101");
  EXPECT_STREQ(Utils::byteBitsString(0x00), "00000000");
  const unsigned char bytes[] = {0x80, 0x01};
  EXPECT_EQ(Utils::bufferBitsString(bytes, 2), "10000000 00000001");
  EXPECT_EQ(Utils::bufferBitsString(bytes, 0), "");
}

TEST(TextStrings, Utf8CopyNeverSplitsACharacter) {
  struct Case {
    const char* src;
    size_t size;
    bool terminate;
    const char* copied;
  };
  // The size counts the terminator, so 4 leaves room for three bytes. With size 5 the fourth byte
  // would be half of a two-byte character, so the copy stops at "abc"; size 6 fits it whole. Even
  // without a terminator the last place stays unused: size 17 copies 16 characters.
  const Case cases[] = {
      {"abcdef", 4, true, "abc"},
      {"abc\xC3\xA9z", 5, true, "abc"},            // 4th byte starts a 2-byte character
      {"abc\xC3\xA9z", 6, true, "abc\xC3\xA9"},
      {"ab\xE2\x82\xAC", 5, true, "ab"},           // a 3-byte character that does not fit
      {"short", 17, true, "short"},
      {"Alice the Talker, extended", 17, false, "Alice the Talker"},
      {"", 3, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    char dst[32];
    std::memset(dst, '#', sizeof(dst));
    EXPECT_EQ(Utils::utf8cpy(dst, c.src, c.size, c.terminate), dst);
    const size_t n = strlen(c.copied);
    EXPECT_EQ(std::string(dst, n), c.copied);
    EXPECT_EQ(dst[n], c.terminate ? '\0' : '#');
  }
  char untouched = '#';
  // With size 0 there is no room for the terminator either, so nothing at all may be written.
  Utils::utf8cpy(&untouched, "abc", 0, true);
  EXPECT_EQ(untouched, '#');
}

TEST(TextStrings, TagLists) {
  using Tags = std::vector<std::string>;
  // Spaces around a tag are removed first, and a tag that is then empty is dropped.
  EXPECT_EQ(Utils::splitTagList("  red , green,, blue  "), (Tags{"red", "green", "blue"}));
  EXPECT_EQ(Utils::splitTagList(" , ,"), Tags{});
  EXPECT_EQ(Utils::splitTagList(nullptr), Tags{});
  // One shared tag is enough, but it must match exactly, case included. An empty list on either
  // side shares nothing.
  EXPECT_TRUE(Utils::isTagFromOneListInAnother({"a", "b"}, {"c", "b"}));
  EXPECT_FALSE(Utils::isTagFromOneListInAnother({"a", "b"}, {"A", "B"}));
  EXPECT_FALSE(Utils::isTagFromOneListInAnother({}, {"a"}));
  EXPECT_FALSE(Utils::isTagFromOneListInAnother({"a"}, {}));
}

}  // namespace
