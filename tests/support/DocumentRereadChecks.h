// Checks for documents that reach their user as text twice (read, written
// back, read again), where the second read may fill in read defaults that
// the first one did not: the text must be stable from the second write on.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DocumentTestHarness.h"

namespace DocumentTests {

// The writes of read(text), then of read(write 1), then of read(write 2).
template <class D>
std::vector<std::string> writesOfThreeReads(const std::string& text) {
  std::vector<std::string> writes;
  std::string current = text;
  for (int round = 0; round < 3; ++round) {
    D doc;
    const bool accepted = DocumentCodec<D>::read(current, doc);
    EXPECT_TRUE(accepted) << "round " << round << " refused: " << current;
    if (!accepted) break;
    current = writeOf(doc);
    writes.push_back(current);
  }
  return writes;
}

// Puts every kind of JSON value at each of `pointers` of `seed` ("" is the
// root): every variant reads, nothing throws, and the second and third writes
// are equal.
template <class D>
void expectEveryKindStableFromSecondWrite(const std::string& seed, const std::vector<std::string>& pointers) {
  const json base = json::parse(seed);
  for (const auto& pointer : pointers) {
    for (const auto& value : valuesOfEveryKind()) {
      const std::string text = textWithValueAt(base, pointer, value);
      SCOPED_TRACE(text);
      std::vector<std::string> writes;
      ASSERT_NO_THROW(writes = writesOfThreeReads<D>(text));
      ASSERT_EQ(writes.size(), 3u);
      EXPECT_EQ(writes[2], writes[1]);
    }
  }
}

}  // namespace DocumentTests
