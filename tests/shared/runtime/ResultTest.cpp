/*
 * Checks how a result keeps success apart from failure, and how a value or a failure travels in
 * one object.
 */
#include "shared/runtime/Result.h"

#include <gtest/gtest.h>

#include <memory>

TEST(Result, SuccessAndFailureCarryTheirCodeAndReason) {
  const Result ok = Result::ok();
  EXPECT_TRUE(ok.isOk());
  EXPECT_EQ(ok.code(), 0);
  EXPECT_TRUE(ok.message().empty());

  const Result failed = Result::failure(-4, "bind failed");
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.code(), -4);
  EXPECT_EQ(failed.message(), "bind failed");

  // A failure never reads as success, whatever code it was given.
  EXPECT_FALSE(Result::failure(0, "no code"));
  // Code 0 means success, so a failure given 0 carries -1 instead.
  EXPECT_EQ(Result::failure(0, "no code").code(), -1);
}

TEST(Result, ResultOfHoldsAValueOrTheFailure) {
  // A unique_ptr cannot be copied, so the value has to be moved in.
  ResultOf<std::unique_ptr<int>> made(std::make_unique<int>(7));
  ASSERT_TRUE(made);
  EXPECT_EQ(*made.value(), 7);

  ResultOf<std::unique_ptr<int>> refused(Result::failure(-2, "no room"));
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.result().code(), -2);
  EXPECT_EQ(refused.result().message(), "no room");
}
