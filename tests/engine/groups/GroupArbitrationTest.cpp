// Arbitration between our transmission and a received talker: a higher
// priority usurps it, equals in half duplex go to the larger SSRC and
// sequence number, full duplex lets equals talk on.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/groups/Group.h"
#include "engine/groups/TxRtpStream.h"
#include "support/AudioFakes.h"
#include "support/CapturingLogger.h"
#include "support/GroupReceiveFixtures.h"

namespace {

using namespace GroupReceiveFixtures;

constexpr uint32_t kEncoderKey = 77;  // the fake engine's encoder

// Each row gets a fresh harness and group, starts a transmission at priority 3, then delivers one
// packet from a rival. The rival's priority is relative to that 3, so 5 and 4 outrank us, 2 does
// not, and 3 leaves the choice to the stream or to full duplex.
TEST(GroupArbitrationTest, AReceivedTalkerUsurpsOurTransmissionByPriorityOrByStream) {
  struct Case {
    const char* name;
    bool fdx;
    uint8_t theirs;
    bool largerStream;  // their SSRC and sequence above ours
    bool usurped;
    // Priorities expected in the usurp event, read only when usurped is true. A win by priority
    // reports both sides, such as 3 and 5; a win by the larger stream reports 0 and 0, although
    // both sides are at 3.
    int32_t local;
    int32_t remote;
  };
  const Case cases[] = {
      {"higher in half duplex", false, 5, false, true, 3, 5},
      {"equal, larger stream", false, 3, true, true, 0, 0},
      {"equal, smaller stream", false, 3, false, false, 0, 0},
      {"lower", false, 2, true, false, 0, 0},
      {"equal in full duplex", true, 3, true, false, 0, 0},
      {"higher in full duplex", true, 4, false, true, 3, 4},
  };
  CapturingLogger log;
  ScopedLogger scoped(&log);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioFakes::EncoderLog encoders;  // outlives the harness and its groups' encoders
    GroupReceiveHarness h;
    h.engine.encoderFactory = [&encoders](uint32_t key, bool) -> std::unique_ptr<IEncoder> {
      return std::make_unique<AudioFakes::CountingEncoder>(key, &encoders);
    };
    Group* g = h.joined(Doc::gtAudio, [&](nlohmann::json& d) { d["txAudio"]["fdx"] = c.fdx; },
                        [](Doc& doc) { doc.txAudio.encoderKey = kEncoderKey; });
    // Carried out of the lambda because an ASSERT inside it would return from the lambda alone,
    // not from the test.
    bool started = false;
    h.engine.run([&] { started = g->beginTxAdvanced(R"({"priority":3})"); });
    ASSERT_TRUE(started);
    ASSERT_TRUE(g->isTransmitting());
    // Drops what starting the transmission recorded, so the counts and the order below concern
    // only the rival's packet.
    h.engine.recorder.clear();
    const uint32_t ours = g->getRtpTxState().ssrc;
    // The ends of the range are kept as they are: 0xFFFFFFFF + 1 would wrap to 0 and turn the
    // larger stream into the smallest.
    const uint32_t theirs = c.largerStream ? (ours == 0xFFFFFFFF ? ours : ours + 1) : (ours == 0 ? 0 : ours - 1);
    const auto header = talker("rival", c.theirs);
    h.deliver(g, rtp(7, theirs, &header));
    EXPECT_EQ(h.engine.recorder.count("onGroupTxUsurpedByPriority"), c.usurped ? 1u : 0u);
    EXPECT_EQ(g->isTransmitting(), !c.usurped);
    if (!c.usurped) {
      continue;
    }
    const nlohmann::json usurped =
        nlohmann::json::parse(h.engine.recorder.last("onGroupTxUsurpedByPriority").detail)["groupTxDetail"];
    EXPECT_EQ(usurped["status"], -6);
    EXPECT_EQ(usurped["localPriority"], c.local);
    EXPECT_EQ(usurped["remotePriority"], c.remote);
    const nlohmann::json ended = nlohmann::json::parse(h.engine.recorder.last("onGroupTxEnded").detail)["groupTxDetail"];
    EXPECT_EQ(ended["status"], 2);
    const std::vector<std::string> names = h.engine.recorder.names();
    // The second search starts at the usurp, so an end recorded only before it fails the check.
    const auto usurpAt = std::find(names.begin(), names.end(), "onGroupTxUsurpedByPriority");
    EXPECT_NE(std::find(usurpAt, names.end(), "onGroupTxEnded"), names.end()) << "the end follows the usurp";
    h.engine.run([g] { g->leave(false); });
  }
}

}  // namespace
