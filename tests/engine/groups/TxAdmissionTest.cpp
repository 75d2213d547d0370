// Transmit admission against the talkers a group receives, its connection and
// the receive hang, in the order the group asks (talkers, connection, hang),
// with the engine's clock moved by hand.
#include "engine/groups/TxAdmission.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Status = TxAdmissionResult_t::Status;

struct Talker_t {
  uint32_t ssrc;
  uint8_t priority;
  bool ended;
};

// The expected half of a row starts at the status. Remote priority is filled in when our priority
// is too low, and the remaining hang only in hang time; elsewhere both are 0.
struct AdmissionCase_t {
  const char* name;
  std::vector<Talker_t> talkers;
  bool hasLast;              // a last received talker is known
  uint8_t lastPriority;
  int64_t lastPacketAgoMs;
  uint8_t priority;          // ours
  bool fdx;
  bool joined;
  int activePath;
  bool connected;
  Status expected;           // tsUndefined: admitted
  int32_t remotePriority;
  int64_t hangRemainingMs;
};

// Runs the three checks in turn and returns the first refusal, so the order decides which reason
// is reported. With a talker active and the group not joined, the answer is tsOthersActive rather
// than tsNotJoined.
TxAdmissionResult_t admit(const TxAdmission& admission, const AdmissionCase_t& c) {
  TxAdmissionResult_t r = admission.checkInbounds(c.priority, c.fdx);
  if (!r.admitted()) return r;
  r = TxAdmission::checkConnection(c.joined, c.activePath, c.connected);
  if (!r.admitted()) return r;
  return admission.checkReceiveHang(c.priority, c.fdx);
}

// An undefined status means that nothing objected, so admission is the absence of a reason to
// refuse.
constexpr Status kAdmitted = Status::tsUndefined;

// clang-format off
const AdmissionCase_t kCases[] = {
  {"nobody received",                  {},                               false, 0, 0,    0, false, true,  1, true,  kAdmitted, 0, 0},
  {"equal, ended, 300 ms ago",         {{1, 4, true}},                   true,  4, 300,  4, false, true,  1, true,  Status::tsInHangTime, 0, 450},
  {"higher, ended, 300 ms ago",        {{1, 4, true}},                   true,  4, 300,  5, false, true,  1, true,  kAdmitted, 0, 0},
  {"lower, ended, 300 ms ago",         {{1, 4, true}},                   true,  4, 300,  2, false, true,  1, true,  Status::tsPriorityTooLow, 4, 0},
  {"equal, ended, exactly 750 ms ago", {{1, 4, true}},                   true,  4, 750,  4, false, true,  1, true,  Status::tsInHangTime, 0, 0},
  {"lower, ended, 800 ms ago",         {{1, 4, true}},                   true,  4, 800,  0, false, true,  1, true,  kAdmitted, 0, 0},
  {"equal, not ended",                 {{1, 4, false}},                  true,  4, 10,   4, false, true,  1, true,  Status::tsOthersActive, 0, 0},
  {"lower, not ended",                 {{1, 4, false}},                  true,  4, 10,   3, false, true,  1, true,  Status::tsOthersActive, 0, 0},
  {"fdx equal, not ended",             {{1, 4, false}},                  true,  4, 10,   4, true,  true,  1, true,  kAdmitted, 0, 0},
  {"fdx lower, ended, long ago",       {{1, 4, true}},                   true,  4, 60000, 3, true, true,  1, true,  Status::tsPriorityTooLow, 4, 0},
  {"fdx equal, ended, just now",       {{1, 4, true}},                   true,  4, 0,    4, true,  true,  1, true,  kAdmitted, 0, 0},
  {"one active talker below",          {{1, 5, false}, {2, 1, false}},   false, 0, 0,    3, false, true,  1, true,  kAdmitted, 0, 0},
  {"every active talker above",        {{1, 5, false}, {2, 4, false}},   false, 0, 0,    3, false, true,  1, true,  Status::tsOthersActive, 0, 0},
  {"not joined",                       {},                               false, 0, 0,    0, false, false, 1, true,  Status::tsNotJoined, 0, 0},
  {"relay path down",                  {},                               false, 0, 0,    0, false, true,  2, false, Status::tsNotConnected, 0, 0},
  {"no active path",                   {},                               false, 0, 0,    0, false, true,  0, true,  Status::tsNotConnected, 0, 0},
  {"talkers before connection",        {{1, 9, false}},                  false, 0, 0,    0, false, false, 0, false, Status::tsOthersActive, 0, 0},
  {"connection before hang",           {{1, 4, true}},                   true,  4, 100,  4, false, true,  1, false, Status::tsNotConnected, 0, 0},
};
// clang-format on

TEST(TxAdmissionTest, AdmissionTable) {
  // In half duplex one active talker below us is enough: against priorities 5 and 1 our 3 is
  // admitted, against 5 and 4 it is not. Full duplex disregards active talkers, but refuses a
  // priority below the last talker's even after 60 s.
  for (const AdmissionCase_t& c : kCases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    TxAdmission admission(clock);
    for (const Talker_t& t : c.talkers) admission.setInboundTalker(t.ssrc, t.priority, t.ended);
    // The last talker is noted at the current time in milliseconds, and the clock is then moved
    // on, which makes the packet that old. The hang lasts 750 ms: 300 ms after the packet 450
    // remain, at exactly 750 it still refuses with 0 remaining, and at 800 it is over.
    if (c.hasLast) admission.noteLastTalker(c.lastPriority, clock.nowNanos() / 1000000);
    clock.advanceMs(c.lastPacketAgoMs);

    const TxAdmissionResult_t r = admit(admission, c);
    EXPECT_EQ(r.status, c.expected);
    EXPECT_EQ(r.remotePriority, c.remotePriority);
    EXPECT_EQ(r.nonFdxMsHangRemaining, c.hangRemainingMs);
    // A refusal has a message and an admission has none, and the two must not drift apart.
    EXPECT_EQ(r.admitted(), r.message == nullptr);
  }
}

// The hang runs down with the clock, and the receive path's updates are what
// admission reads: a talker that ends frees the channel after the hang, a
// cleared last talker frees it at once.
TEST(TxAdmissionTest, HangFollowsClockAndInboundUpdates) {
  ManualClock clock;
  TxAdmission admission(clock);
  admission.setInboundTalker(7, 2, false);
  admission.noteLastTalker(2, clock.nowNanos() / 1000000);
  EXPECT_EQ(admission.checkInbounds(2, false).status, Status::tsOthersActive);

  // Setting the same SSRC again updates its entry. Once marked as ended, the talker no longer
  // blocks the first check, and only the hang stands in the way.
  admission.setInboundTalker(7, 2, true);
  EXPECT_TRUE(admission.checkInbounds(2, false).admitted());
  clock.advanceMs(200);
  TxAdmissionResult_t r = admission.checkReceiveHang(2, false);
  EXPECT_EQ(r.status, Status::tsInHangTime);
  // 750 - 200 = 550 ms are left.
  EXPECT_EQ(r.nonFdxMsHangRemaining, 550);
  EXPECT_STREQ(r.message, "failed to begin tx - non-fdx and rx is in hang time");

  // 200 + 551 = 751 ms, the first millisecond past the hang, as the limit itself still refuses.
  clock.advanceMs(551);
  EXPECT_TRUE(admission.checkReceiveHang(2, false).admitted());

  // In full duplex a lower priority waits for the receive path to clear the
  // last talker, however long ago it spoke.
  EXPECT_EQ(admission.checkReceiveHang(1, true).status, Status::tsPriorityTooLow);
  admission.clearLastTalker();
  EXPECT_TRUE(admission.checkReceiveHang(1, true).admitted());

  admission.setInboundTalker(8, 9, false);
  EXPECT_FALSE(admission.canTxBeginBasedOnInbounds(1, false));
  // Removing a talker that never ended must free the channel just as an end does, or an SSRC that
  // went silent would block us for good.
  admission.removeInboundTalker(8);
  EXPECT_TRUE(admission.canTxBeginBasedOnInbounds(1, false));
}

struct AliasCase_t {
  const char* name;
  std::string alias;
  bool rxMute;
  uint16_t specializer;
  Status expected;
  std::string carried;  // the 16 bytes, when an alias is carried
  uint16_t flags;
  uint8_t contentBits;
};

TEST(TxAdmissionTest, AliasTable) {
  const std::string sixteenSpaces(16, ' ');
  // Thirteen characters, a zero byte and the specializer with its high byte first make up the 16
  // bytes, so three characters of a full alias give way. The zero is added as a char because a
  // string literal would be cut off at it.
  const std::string specialized = std::string("ABCDEFGHIJKLM") + '\0' + '\x12' + '\x34';
  // After a short alias the zero and the specializer follow the text directly instead of sitting
  // at the end: 2 + 1 + 2 bytes, then 11 spaces.
  const std::string shortSpecialized = std::string("AB") + '\0' + '\x12' + '\x34' + std::string(11, ' ');
  const AliasCase_t cases[] = {
      {"none", "", false, 0, Status::tsUndefined, sixteenSpaces, 0, 0},
      {"short", "Bob", false, 0, Status::tsUndefined, "Bob" + std::string(13, ' '), 0, 1},
      {"twenty characters", "ABCDEFGHIJKLMNOPQRST", false, 0, Status::tsUndefined, "ABCDEFGHIJKLMNOP", 0, 1},
      {"specializer", "ABCDEFGHIJKLMNOP", true, 0x1234, Status::tsUndefined, specialized, 0x20, 1},
      {"short with specializer", "AB", true, 0x1234, Status::tsUndefined, shortSpecialized, 0x20, 1},
      {"specializer missing", "AB", true, 0, Status::tsInvalidParameters, sixteenSpaces, 0, 0},
      {"alias missing", "", true, 0x1234, Status::tsInvalidParameters, sixteenSpaces, 0, 0},
  };
  // With rxMute set, both an alias and a nonzero specializer are required. If either is absent,
  // the call is refused and the buffer, flags and content bits must be as they were before it.
  for (const AliasCase_t& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t out[TxAdmission::kAliasBytes];
    // The caller supplies the padding. The expected results rely on this fill: "Bob" is followed
    // by 13 spaces, and a refused alias leaves all 16.
    std::memset(out, ' ', sizeof(out));
    uint16_t flags = 0;
    uint8_t contentBits = 0;
    const TxAdmissionResult_t r = TxAdmission::buildAlias(c.alias, c.rxMute, c.specializer, out, flags, contentBits);
    EXPECT_EQ(r.status, c.expected);
    // The length is given explicitly, since a carried specializer puts a zero byte inside the
    // alias and a plain C string comparison would stop there.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), sizeof(out)), c.carried);
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(contentBits, c.contentBits);
  }
}

}  // namespace
