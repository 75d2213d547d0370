/*
 * Checks how a group's list of current talkers is built and written. Entries go in through add(),
 * which trims the alias, looks for an equal talker already listed, and either raises that entry's
 * duplicate count or appends a new one. Equality comes from sameTalkerAs, so the tests examine
 * that comparison on its own as well as through the resulting list.
 */
#include <gtest/gtest.h>

#include "shared/ConfigurationObjects.h"
#include "support/DocumentTestHarness.h"

using namespace ConfigurationObjects;
using namespace DocumentTests;

namespace {

// Fixes every field except alias and txId, so two calls with the same arguments give equal
// talkers. The large values fill 8 and 16 bits, to show that they are written without loss or
// sign.
TalkerInformation talker(const char* alias, uint32_t txId) {
  TalkerInformation t;
  t.alias = alias;
  t.nodeId = "{N1}";
  t.rxFlags = 1;
  t.txPriority = 255;
  t.txId = txId;
  t.aliasSpecializer = 65535;
  return t;
}

TEST(GroupTalkers, ListDocumentWithEveryKeyOfEachTalker) {
  GroupTalkers talkers;
  EXPECT_EQ(talkers.serialize(-1), R"({"list":[]})");
  talkers.add(talker("A", 4294967295u));
  EXPECT_EQ(talkers.serialize(-1),
            R"({"list":[{"alias":"A","aliasSpecializer":65535,"duplicateCount":0,"nodeId":"{N1}","rxFlags":1,)"
            R"("rxMuted":false,"txId":4294967295,"txPriority":255}]})");
}

TEST(GroupTalkers, EqualTalkersFoldAndAliasesAreTrimmed) {
  // The count is the number of repeats after the first, so two equal talkers give 1. Repeats
  // needn't be adjacent: A, B, A, A yields A with 2 and B with 0, in order of first arrival.
  // Trimming strips whitespace at both ends but keeps the inner space, which lets the padded "A B"
  // fold with the plain one. An alias of spaces alone becomes empty and is still listed.
  const struct {
    std::vector<TalkerInformation> added;
    std::vector<std::pair<const char*, int32_t>> listed;  // alias, duplicate count
  } cases[] = {
      {{talker("A", 1), talker("A", 1)}, {{"A", 1}}},
      {{talker("A", 1), talker("A", 2)}, {{"A", 0}, {"A", 0}}},
      {{talker("A", 1), talker("B", 1), talker("A", 1), talker("A", 1)}, {{"A", 2}, {"B", 0}}},
      {{talker(" \tA B\r\n\f\v ", 1), talker("A B", 1)}, {{"A B", 1}}},
      {{talker("    ", 1)}, {{"", 0}}},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(i);
    GroupTalkers talkers;
    for (const auto& t : cases[i].added) talkers.add(t);
    ASSERT_EQ(talkers.list.size(), cases[i].listed.size());
    for (size_t k = 0; k < talkers.list.size(); ++k) {
      EXPECT_EQ(talkers.list[k].alias, cases[i].listed[k].first);
      EXPECT_EQ(talkers.list[k].duplicateCount, cases[i].listed[k].second);
    }
  }

  // Every field but the count takes part in the comparison.
  TalkerInformation base = talker("A", 1);
  // Each function alters one field, so a field left out of the comparison is caught by its own
  // entry. The lower-case "a" shows that case matters; txId is covered by the second row above.
  const std::vector<void (*)(TalkerInformation&)> changes = {
      [](TalkerInformation& t) { t.nodeId = "{N2}"; },   [](TalkerInformation& t) { t.rxFlags = 2; },
      [](TalkerInformation& t) { t.txPriority = 1; },    [](TalkerInformation& t) { t.aliasSpecializer = 1; },
      [](TalkerInformation& t) { t.rxMuted = true; },    [](TalkerInformation& t) { t.alias = "a"; },
  };
  for (const auto& change : changes) {
    TalkerInformation other = base;
    change(other);
    EXPECT_FALSE(base.sameTalkerAs(other));
  }
  // The count has to stay out of the comparison: after the first repeat the listed entry holds 1,
  // and a further equal talker with 0 would otherwise no longer match it.
  TalkerInformation counted = base;
  counted.duplicateCount = 9;
  EXPECT_TRUE(base.sameTalkerAs(counted));
  GroupTalkers talkers;
  talkers.add(counted);
  EXPECT_EQ(talkers.list[0].duplicateCount, 0) << "a new entry starts its own count";
}

}  // namespace
