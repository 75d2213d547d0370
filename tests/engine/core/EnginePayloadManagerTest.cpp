// The engine's payload manager: made at initialisation, filled from the
// policy (or the built-in map), the maker of the audio seam's encoders, and
// gone after cleanup.
#include <gtest/gtest.h>

#include "engine/codecs/OpusCodec.h"
#include "engine/core/Engine.h"
#include "engine/rtp/RtpPayloadManager.h"
#include "support/CapturingLogger.h"
#include "support/TestPolicy.h"

namespace {

using ConfigurationObjects::EnginePolicy;

class EnginePayloadManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(engine.performInitialization()); }
  // Also runs after a test that has cleaned up itself; a second cleanup does nothing.
  void TearDown() override { engine.performCleanup(); }

  CapturingLogger log;
  ScopedLogger scopedLogger{&log};
  TestPolicy::MinimalPolicy fixture;
  Engine engine;
};

TEST_F(EnginePayloadManagerTest, ThePolicyFillsTheManagerThatMakesTheEncoders) {
  RtpPayloadManager* manager = engine.getRtpPayloadManager();
  ASSERT_NE(manager, nullptr);
  EXPECT_TRUE(log.contains(ILogger::debug, "RtpPayloadManager", "created rtp payload manager"));
  EXPECT_TRUE(manager->entries().empty()) << "nothing is mapped before the policy";
  // Without a map no key leads to an encoder, and the answer is null.
  EXPECT_EQ(engine.createEncoderForKey(15, false), nullptr);

  EnginePolicy policy = fixture.document();
  policy.audio.internalRate = 8000;
  policy.audio.internalChannels = 1;
  ASSERT_TRUE(engine.setPolicy(policy.serialize(-1).c_str()));
  // The pointer was taken before the policy was set: the policy fills the existing manager and
  // does not replace it.
  EXPECT_EQ(manager->keyOfCoderCode(RtpPayloadManager::TxCodec_t::ctOpus8000), 15u);
  EXPECT_EQ(manager->payloadTypeOfCoderCode(RtpPayloadManager::TxCodec_t::ctOpus8000), 118);

  std::unique_ptr<IEncoder> encoder = engine.createEncoderForKey(15, false);
  // The cast yields a plain pointer for looking at the codec; the unique_ptr above keeps the
  // ownership.
  auto* opus = dynamic_cast<OpusCodecEncoder*>(encoder.get());
  ASSERT_NE(opus, nullptr);
  EXPECT_EQ(opus->getBitRate(), 8000);
  EXPECT_EQ(opus->getRtpPayloadType(), 118);
  EXPECT_EQ(opus->getPipelineSamplingRate(), 8000) << "codecs work in the policy's internal format";
  EXPECT_EQ(opus->getPipelineChannels(), 1);
  // Key 0 yields no encoder even with the map filled; the single entry in the next test gets key
  // 1.
  EXPECT_EQ(engine.createEncoderForKey(0, false), nullptr);
}

TEST_F(EnginePayloadManagerTest, APolicyWithItsOwnMapGetsThatMap) {
  EnginePolicy policy = fixture.document();
  ConfigurationObjects::RtpMapEntry own;
  own.name = "ctOpus8000";
  own.halvexType = 21;
  own.rtpPayloadType = 111;
  // The policy's map takes the place of the built-in one and is not added to it, so one entry
  // remains and payload type 118 is no longer supported.
  policy.rtpMap = {own};
  ASSERT_TRUE(engine.setPolicy(policy.serialize(-1).c_str()));
  RtpPayloadManager* manager = engine.getRtpPayloadManager();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->entries().size(), 1u);
  // The key is not the entry's halvexType, 21: the same codec had key 15 in the built-in map and
  // has 1 here.
  EXPECT_EQ(manager->keyOfCoderCode(RtpPayloadManager::TxCodec_t::ctOpus8000), 1u);
  EXPECT_EQ(manager->keyOfPayloadType(111), 1u);
  EXPECT_FALSE(manager->isSupportedPayloadType(118));
  // The temporary encoder lives until the end of this statement, long enough to be asked.
  EXPECT_EQ(engine.createEncoderForKey(1, false)->getRtpPayloadType(), 111);
}

TEST_F(EnginePayloadManagerTest, CleanupDeletesTheManager) {
  ASSERT_TRUE(engine.setPolicy(fixture.text().c_str()));
  ASSERT_NE(engine.getRtpPayloadManager(), nullptr);
  engine.performCleanup();
  EXPECT_EQ(engine.getRtpPayloadManager(), nullptr);
  // With the manager gone the engine answers null, although key 15 was in the map before the
  // cleanup.
  EXPECT_EQ(engine.createEncoderForKey(15, false), nullptr);
}

}  // namespace
