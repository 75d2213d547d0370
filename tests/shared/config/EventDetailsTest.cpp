/*
 * Fixes the JSON reports that describe what became of groups, bridges, transmissions and
 * connections. Each detail object is filled and written with serializeWrapped, which puts the
 * object under a single key naming its kind, and the result is compared as exact text. Besides the
 * fixed keys, the tests cover statuses below zero, numbers at the ends of their range, keys that
 * appear only for certain statuses, and the texts behind the numeric reason codes.
 */
#include <gtest/gtest.h>

#include <limits>

#include "shared/ConfigurationObjects.h"
#include "support/DocumentTestHarness.h"

using namespace ConfigurationObjects;
using namespace DocumentTests;

namespace {

// Statuses are signed, with failures below zero, and a new report starts at 0, which is neither
// csOk with its 1 nor one of the failures. The same number can mean different things in different
// reports: -9 is rsNotAnAudioGroup in one and csLoop in another, so a status has to be read
// together with its wrapper key.
TEST(EventDetails, ShortReportsAreWrappedWithSignedStatuses) {
  GroupCreationDetail creation;
  creation.id = "X";
  creation.status = GroupCreationDetail::csInvalidConfiguration;
  EXPECT_EQ(creation.serializeWrapped(-1), R"({"groupCreationDetail":{"id":"X","status":-5}})");
  creation.status = GroupCreationDetail::csInvalidAppTransport;
  // The indent applies to the inner object alone. The wrapper is put around it without spaces or
  // line breaks, so the inner closing brace stands at the line start and the outer one follows at
  // once.
  EXPECT_EQ(creation.serializeWrapped(2), "{\"groupCreationDetail\":{\n  \"id\": \"X\",\n  \"status\": -11\n}}");

  GroupReconfigurationDetail reconfiguration;
  reconfiguration.id = "G";
  reconfiguration.status = GroupReconfigurationDetail::rsNotAnAudioGroup;
  EXPECT_EQ(reconfiguration.serializeWrapped(-1), R"({"groupReconfigurationDetail":{"id":"G","status":-9}})");

  BridgeCreationDetail bridge;
  bridge.id = "B";
  bridge.status = BridgeCreationDetail::csLoop;
  EXPECT_EQ(bridge.serializeWrapped(-1), R"({"bridgeCreationDetail":{"id":"B","status":-9}})");
  bridge.status = BridgeCreationDetail::csOk;
  EXPECT_EQ(bridge.serializeWrapped(-1), R"({"bridgeCreationDetail":{"id":"B","status":1}})");

  EXPECT_EQ(GroupCreationDetail{}.serializeWrapped(-1), R"({"groupCreationDetail":{"id":"","status":0}})");
  EXPECT_EQ(GroupReconfigurationDetail{}.serializeWrapped(-1),
            R"({"groupReconfigurationDetail":{"id":"","status":0}})");
  EXPECT_EQ(BridgeCreationDetail{}.serializeWrapped(-1), R"({"bridgeCreationDetail":{"id":"","status":0}})");

  // This byte is not valid UTF-8. The result is "{}" without the wrapper key, so a receiver has to
  // expect a report that does not name its kind.
  creation.id = "\xfe";
  EXPECT_EQ(creation.serializeWrapped(-1), "{}");
}

TEST(GroupTxDetail, ConditionalKeysFollowTheStatusAlone) {
  const struct {
    GroupTxDetail::TxStatus_t status;
    const char* text;
  } cases[] = {
      {GroupTxDetail::tsStarted,
       R"({"groupTxDetail":{"id":"G","localPriority":2,"status":1,"txId":4294967295}})"},
      {GroupTxDetail::tsPriorityTooLow,
       R"({"groupTxDetail":{"id":"G","localPriority":2,"remotePriority":7,"status":-6,"txId":4294967295}})"},
      {GroupTxDetail::tsInHangTime,
       R"({"groupTxDetail":{"id":"G","localPriority":2,"nonFdxMsHangRemaining":450,"status":-7,"txId":4294967295}})"},
      {GroupTxDetail::tsAlreadyTransmitting,
       R"({"groupTxDetail":{"id":"G","localPriority":2,"status":-4,"txId":4294967295}})"},
      {GroupTxDetail::tsSourceStartFailed,
       R"({"groupTxDetail":{"id":"G","localPriority":2,"status":-10,"txId":4294967295}})"},
  };
  // Both conditional values are set in every case, so a key that is missing from the text is
  // missing because of the status. remotePriority goes with -6, nonFdxMsHangRemaining with -7, and
  // the other statuses tried here show neither.
  for (const auto& c : cases) {
    GroupTxDetail detail;
    detail.id = "G";
    detail.status = c.status;
    detail.localPriority = 2;
    detail.remotePriority = 7;
    detail.nonFdxMsHangRemaining = 450;
    // The largest 32-bit number must come out as 4294967295; a signed field would write -1.
    detail.txId = std::numeric_limits<uint32_t>::max();
    EXPECT_EQ(detail.serializeWrapped(-1), c.text) << c.status;
  }
  EXPECT_EQ(GroupTxDetail{}.serializeWrapped(-1),
            R"({"groupTxDetail":{"id":"","localPriority":0,"status":0,"txId":0}})");
  GroupTxDetail hang;
  hang.status = GroupTxDetail::tsInHangTime;
  // The other end of the 64-bit range shows that the remaining time is written signed and without
  // narrowing. The remaining fields stay at their defaults, so only this value is looked up.
  hang.nonFdxMsHangRemaining = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(valueAt(hang.serializeWrapped(-1), "/groupTxDetail/nonFdxMsHangRemaining"), "-9223372036854775808");
}

TEST(GroupConnectionDetail, FiveKeysAndReasonTexts) {
  // All five keys are written even when nothing was set. The reason is then an empty text, not the
  // "NoReason" that code 0 gives.
  EXPECT_EQ(GroupConnectionDetail{}.serializeWrapped(-1),
            R"({"groupConnectionDetail":{"asFailover":false,"connectionType":0,"id":"","peer":"","reason":""}})");
  GroupConnectionDetail detail;
  detail.id = "G";
  detail.connectionType = GroupConnectionDetail::ctRelayStream;
  detail.peer = "np:relay.example:7443";
  detail.reason = GroupConnectionDetail::reasonForCode(3);
  EXPECT_EQ(detail.serializeWrapped(-1),
            R"({"groupConnectionDetail":{"asFailover":false,"connectionType":2,"id":"G",)"
            R"("peer":"np:relay.example:7443","reason":"NotAllowed"}})");

  // Codes 0 to 4 have texts. Those outside, at both ends, give an empty text instead of failing,
  // so an unknown code from the other side still makes a valid report.
  const struct {
    int32_t code;
    const char* reason;
  } reasons[] = {{0, "NoReason"}, {1, "NoLink"},  {2, "Unregistered"}, {3, "NotAllowed"},
                 {4, "GeneralDenial"}, {5, ""}, {7, ""}, {-1, ""}};
  for (const auto& r : reasons) EXPECT_EQ(GroupConnectionDetail::reasonForCode(r.code), r.reason) << r.code;
}

}  // namespace
