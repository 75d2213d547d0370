/*
 * Fixes the JSON form of TxAudio, including the two places where memory and text part ways: the
 * encoder default depends on how the object came about, and encoderKey exists only in memory.
 */
#include <gtest/gtest.h>

#include "shared/ConfigurationObjects.h"
#include "support/DocumentTestHarness.h"

using namespace ConfigurationObjects;
using namespace DocumentTests;

namespace {

TEST(TxAudio, EncoderDefaultsDifferBetweenConstructorAndReader) {
  // The encoder row has two values: 0 from the constructor and 21 from a read without the key.
  expectDefaults<TxAudio>({
      {"/enabled", "true"},
      {"/encoder", "0", "21"},
      {"/encoderName", R"("")"},
      {"/framingMs", "60"},
      {"/blockCount", "0"},
      {"/fdx", "false"},
      {"/noHdrExt", "false"},
      {"/maxTxSecs", "0"},
      {"/extensionSendInterval", "10"},
      {"/initialHeaderBurst", "5"},
      {"/trailingHeaderBurst", "5"},
      {"/startTxNotifications", "5"},
      {"/customRtpPayloadType", "-1"},
      {"/resetRtpOnTx", "true"},
      {"/enableSmoothing", "true"},
      {"/dtx", "false"},
      {"/smoothedHangTimeMs", "0"},
  });
}

TEST(TxAudio, OddValues) {
  // encoder and framingMs treat booleans differently: true leaves the encoder at its default 21
  // but becomes a framing of 1. Numbers are kept without a range check, so 48 and -1 survive, and
  // encoderName does not change the encoder.
  expectOddValues<TxAudio>({
      {R"({"encoder":"25"})", "/encoder", "21"},
      {R"({"encoder":true})", "/encoder", "21"},
      {R"({"encoder":25.9})", "/encoder", "25"},
      {R"({"encoder":-1,"encoderName":"ctOpus8000"})", "/encoder", "-1"},
      {R"({"encoder":48})", "/encoder", "48"},
      {R"({"framingMs":25})", "/framingMs", "25"},
      {R"({"framingMs":true})", "/framingMs", "1"},
      {R"({"fdx":1})", "/fdx", "false"},
      {R"({"encoderKey":7})", "/encoderKey", ABSENT},
  });
}

TEST(TxAudio, EncoderKeyIsResetByEveryReadAndNeverWritten) {
  TxAudio audio;
  audio.encoderKey = 42;
  audio.encoder = TxAudio::ctG711ulaw;
  // The text does not mention encoderKey, yet the read must still set it to 0, so a key from an
  // earlier encoder cannot linger.
  from_json(nlohmann::json::parse(R"({"encoder":1})"), audio);
  EXPECT_EQ(audio.encoderKey, 0u);
  audio.encoderKey = 42;
  // Searching for the digits works because no other member holds a value containing 42 at this
  // point.
  EXPECT_EQ(writeOf(audio).find("42"), std::string::npos);

  audio.fdx = true;
  audio.maxTxSecs = 120;
  audio.encoderName = "ctOpus8000";
  // encoder is 1 from the read above, which replaced the value assigned before it.
  expectGolden(audio,
               R"({"blockCount":0,"customRtpPayloadType":-1,"dtx":false,"enableSmoothing":true,"enabled":true,)"
               R"("encoder":1,"encoderName":"ctOpus8000","extensionSendInterval":10,"fdx":true,"framingMs":60,)"
               R"("initialHeaderBurst":5,"maxTxSecs":120,"noHdrExt":false,"resetRtpOnTx":true,)"
               R"("smoothedHangTimeMs":0,"startTxNotifications":5,"trailingHeaderBurst":5})");
  expectEveryKeyTakesEveryKind<TxAudio>({"", true});
}

}  // namespace
