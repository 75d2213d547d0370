// The held JSON value of documents: copies own their value, moves and resets
// leave null, and an empty holder equals a held null.
#include <gtest/gtest.h>

#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "shared/config/JsonValue.h"

using ConfigurationObjects::JsonValue;
using nlohmann::json;

// The original is changed after both copies were made, so a copy that shared storage would show
// the added 3.
TEST(JsonValue, CopiesAreIndependentAndMovesLeaveNull) {
  JsonValue original;
  original = json{{"k", json::array({1, 2})}};

  JsonValue copy(original);
  JsonValue assigned;
  assigned = original;
  original.get()["k"].push_back(3);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(copy, (json{{"k", json::array({1, 2})}})) << "a copy keeps its own value";
  EXPECT_EQ(assigned, copy);
  EXPECT_NE(assigned, original);

  JsonValue moved(std::move(original));
  EXPECT_EQ(moved, (json{{"k", json::array({1, 2, 3})}}));
  EXPECT_TRUE(original.is_null()) << "moved from";
  // Moving onto a holder that already has a value replaces that value, and the source is left
  // null, just as with move construction.
  assigned = std::move(moved);
  EXPECT_TRUE(moved.is_null());
  assigned.reset();
  EXPECT_TRUE(assigned.is_null());
}

TEST(JsonValue, EmptyEqualsHeldNullAndPrintsCompactly) {
  const JsonValue empty;
  JsonValue heldNull;
  // Called on a non-const holder, get() creates a null to refer to. The two holders now differ
  // inside but must still compare equal.
  heldNull.get();
  EXPECT_TRUE(empty.is_null());
  EXPECT_TRUE(heldNull.is_null());
  EXPECT_EQ(empty, heldNull);
  EXPECT_TRUE(empty.get().is_null()) << "reading an empty holder allocates nothing and gives null";

  JsonValue text;
  text = "caf\xC3\xA9";
  EXPECT_EQ(text, "caf\xC3\xA9");
  EXPECT_NE(text, empty);
  std::ostringstream printed;
  // GoogleTest calls this hook to show values in failure messages. The result is JSON text, hence
  // the added quotes.
  PrintTo(text, &printed);
  EXPECT_EQ(printed.str(), "\"caf\xC3\xA9\"");
}
