/*
 * Checks the audio section of the engine policy and the lists of named audio devices, covering
 * defaults, odd input, reuse and exact output. Most checks feed JSON text to a document and
 * compare its written form, either whole or at one JSON pointer. The audio section holds further
 * documents for echo, voice detection, gain and the Android settings, and each of these falls back
 * on its own when its value is unusable. Reading into a used object starts from the defaults
 * again, so nothing from an earlier read may remain.
 */
#include <gtest/gtest.h>

#include "shared/ConfigurationObjects.h"
#include "support/DocumentTestHarness.h"

using namespace ConfigurationObjects;
using namespace DocumentTests;

namespace {

// Input and output gain share these defaults, so one text serves both, and it is also spliced into
// the full output expected further down.
const char* const DEFAULT_AGC =
    R"({"compressionGainDb":25,"enableLimiter":false,"enabled":false,"maxLevel":255,"minLevel":0,"targetLevelDb":3})";

TEST(EnginePolicyAudio, DefaultsOfEveryKey) {
  expectDefaults<EnginePolicyAudio>({
      {"/enabled", "true"},
      {"/hardwareEnabled", "true"},
      {"/internalRate", "16000"},
      {"/internalChannels", "2"},
      {"/muteTxOnTx", "false"},
      {"/aec/enabled", "false"},
      {"/aec/mode", "0"},
      {"/aec/speakerTailMs", "60"},
      {"/aec/cng", "true"},
      {"/vad/enabled", "false"},
      {"/vad/mode", "0"},
      {"/android/api", "0"},
      {"/android/sharingMode", "0"},
      {"/android/performanceMode", "12"},
      {"/android/usage", "2"},
      {"/android/contentType", "1"},
      {"/android/inputPreset", "7"},
      {"/android/sessionId", "-9999"},
      {"/android/engineMode", "0"},
      {"/inputAgc/enabled", "false"},
      {"/inputAgc/minLevel", "0"},
      {"/inputAgc/maxLevel", "255"},
      {"/inputAgc/compressionGainDb", "25"},
      {"/inputAgc/enableLimiter", "false"},
      {"/inputAgc/targetLevelDb", "3"},
      {"/outputAgc/enabled", "false"},
      {"/outputAgc/minLevel", "0"},
      {"/outputAgc/maxLevel", "255"},
      {"/outputAgc/compressionGainDb", "25"},
      {"/outputAgc/enableLimiter", "false"},
      {"/outputAgc/targetLevelDb", "3"},
      {"/denoiseInput", "false"},
      {"/denoiseOutput", "false"},
  });
}

TEST(EnginePolicyAudio, HeldDocumentsReadOnTheirOwn) {
  // Inputs repeat because each row checks a single pointer. The kind of field decides the result:
  // true becomes 1 in the integer sessionId but is refused by the enum vad mode, which stays 0,
  // and the number 0 is refused by the bool enabled, which stays true. Numbers given to an enum
  // are narrowed, so 2.9 becomes 2 and -1 becomes 4294967295.
  expectOddValues<EnginePolicyAudio>({
      // No bounds here: the engine corrects rate and channels.
      {R"({"internalRate":44100,"internalChannels":6})", "/internalRate", "44100"},
      {R"({"internalRate":44100,"internalChannels":6})", "/internalChannels", "6"},
      {R"({"inputAgc":{"enabled":true}})", "/inputAgc",
       R"({"compressionGainDb":25,"enableLimiter":false,"enabled":true,"maxLevel":255,"minLevel":0,"targetLevelDb":3})"},
      {R"({"inputAgc":{"enabled":true}})", "/outputAgc", DEFAULT_AGC},
      {R"({"outputAgc":{"targetLevelDb":9,"maxLevel":"x"}})", "/outputAgc/targetLevelDb", "9"},
      {R"({"outputAgc":{"targetLevelDb":9,"maxLevel":"x"}})", "/outputAgc/maxLevel", "255"},
      {R"({"outputAgc":[1]})", "/outputAgc", DEFAULT_AGC},
      {R"({"vad":{"mode":3}})", "/vad", R"({"enabled":false,"mode":3})"},
      {R"({"vad":{"mode":true,"enabled":true}})", "/vad", R"({"enabled":true,"mode":0})"},
      {R"({"vad":{"mode":-1}})", "/vad/mode", "4294967295"},
      {R"({"aec":5})", "/aec", R"({"cng":true,"enabled":false,"mode":0,"speakerTailMs":60})"},
      {R"({"aec":{"mode":2.9,"cng":false}})", "/aec", R"({"cng":false,"enabled":false,"mode":2,"speakerTailMs":60})"},
      {R"({"android":{"sessionId":true,"usage":"1"}})", "/android/sessionId", "1"},
      {R"({"android":{"sessionId":true,"usage":"1"}})", "/android/usage", "2"},
      {R"({"enabled":0,"denoiseInput":true})", "/enabled", "true"},
      {R"({"enabled":0,"denoiseInput":true})", "/denoiseInput", "true"},
  });
}

TEST(EnginePolicyAudio, ReadingAUsedSectionForgetsEarlierValues) {
  EnginePolicyAudio audio;
  // One value is changed in the section itself and in four of the documents it holds, so a nested
  // reset that was left out would show in the comparison of the full texts.
  audio.enabled = false;
  audio.inputAgc.enabled = true;
  audio.outputAgc.maxLevel = 1;
  audio.vad.mode = Vad::vamVeryAggressive;
  audio.android.sessionId = 5;
  from_json(nlohmann::json::parse(R"({"muteTxOnTx":true})"), audio);
  EnginePolicyAudio expected;
  expected.muteTxOnTx = true;
  EXPECT_EQ(writeOf(audio), writeOf(expected));
}

TEST(EnginePolicyAudio, WritesTwelveMembersInByteOrder) {
  EnginePolicyAudio audio;
  audio.internalRate = 8000;
  audio.vad.enabled = true;
  audio.vad.mode = Vad::vamAggressive;
  // A mode without a named enumerator is kept and written as an unsigned number, matching what
  // reading -1 gives.
  audio.aec.mode = static_cast<Aec::Mode_t>(4294967295u);
  // The explicit std::string makes the joining possible, since a literal and a const char pointer
  // cannot be added. Everything after it then appends to a string.
  expectGolden(audio,
               R"({"aec":{"cng":true,"enabled":false,"mode":4294967295,"speakerTailMs":60},)"
               R"("android":{"api":0,"contentType":1,"engineMode":0,"inputPreset":7,"performanceMode":12,)"
               R"("sessionId":-9999,"sharingMode":0,"usage":2},"denoiseInput":false,"denoiseOutput":false,)"
               R"("enabled":true,"hardwareEnabled":true,"inputAgc":)" +
                   std::string(DEFAULT_AGC) +
                   R"(,"internalChannels":2,"internalRate":8000,"muteTxOnTx":false,"outputAgc":)" + DEFAULT_AGC +
                   R"(,"vad":{"enabled":true,"mode":2}})");
  expectEveryKeyTakesEveryKind<EnginePolicyAudio>({"", true});
}

TEST(EnginePolicyNamedAudioDevices, ListsReadOnTheirOwn) {
  expectGolden(EnginePolicyNamedAudioDevices{}, R"({"inputs":[],"outputs":[]})");
  const std::string defaultDevice =
      R"({"extra":"","id":"","isDefault":false,"manufacturer":"","model":"","name":"","serialNumber":"","type":""})";
  const std::string oneDefaultDevice = "[" + defaultDevice + "]";
  // A 5 in the list becomes a default device instead of spoiling the list, since devices have no
  // required key. An object in place of the inputs list gives an empty list and does not stop the
  // outputs from being read.
  expectOddValues<EnginePolicyNamedAudioDevices>({
      {"{}", "", R"({"inputs":[],"outputs":[]})"},
      {R"({"inputs":[5]})", "/inputs", oneDefaultDevice.c_str()},
      {R"({"inputs":{},"outputs":[{"name":"out"}]})", "/inputs", "[]"},
      {R"({"inputs":{},"outputs":[{"name":"out"}]})", "/outputs/0/name", R"("out")"},
      {R"({"inputs":[{"isDefault":1,"type":7}]})", "/inputs/0", defaultDevice.c_str()},
      // Identical devices are both kept.
      {R"({"inputs":[{"id":"a"},{"id":"a"}]})", "/inputs/1/id", R"("a")"},
  });

  EnginePolicyNamedAudioDevices used;
  // The lists start filled, so the test covers two ways to end up empty: inputs is absent from the
  // text and outputs has the wrong kind.
  used.inputs.resize(2);
  used.outputs.resize(1);
  from_json(nlohmann::json::parse(R"({"outputs":"x"})"), used);
  EXPECT_TRUE(used.inputs.empty());
  EXPECT_TRUE(used.outputs.empty());
}

TEST(NamedAudioDevice, WritesEveryKeyInByteOrder) {
  // Each text member gets a different value, so two members swapped in the writer would be
  // noticed.
  NamedAudioDevice device;
  device.name = "Headset";
  device.manufacturer = "Acme";
  device.model = "H1";
  device.id = "hw:1";
  device.serialNumber = "S";
  device.type = "usb";
  device.extra = "x";
  device.isDefault = true;
  expectGolden(device,
               R"({"extra":"x","id":"hw:1","isDefault":true,"manufacturer":"Acme","model":"H1","name":"Headset",)"
               R"("serialNumber":"S","type":"usb"})");
  device.clear();
  EXPECT_EQ(writeOf(device), writeOf(NamedAudioDevice{}));
  EnginePolicyNamedAudioDevices devices;
  // With both lists empty the written text would contain no device keys. One default device brings
  // them into the text that the check starts from.
  devices.inputs.push_back(NamedAudioDevice{});
  expectEveryKeyTakesEveryKind<EnginePolicyNamedAudioDevices>({writeOf(devices), true});
}

}  // namespace
