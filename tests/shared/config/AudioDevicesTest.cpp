/*
 * Pins the two text forms of an audio device, the JSON document and the one-line summary, and the
 * list that wraps several devices. JSON keys are sorted and reading is lenient, while the summary
 * has its own fixed order and a length limit. The attached member belongs to neither form and
 * outlives clear.
 */
#include <gtest/gtest.h>

#include "shared/ConfigurationObjects.h"
#include "support/DocumentTestHarness.h"

using namespace ConfigurationObjects;
using namespace DocumentTests;

namespace {

TEST(AudioDeviceDescriptor, LenientReadAndFifteenSortedKeys) {
  expectDefaults<AudioDeviceDescriptor>({
      {"/boostPercentage", "0"}, {"/channels", "0"},      {"/deviceId", "0"},     {"/direction", "0"},
      {"/extra", R"("")"},       {"/hardwareId", R"("")"}, {"/isAdad", "false"},  {"/isDefault", "false"},
      {"/isPresent", "false"},   {"/manufacturer", R"("")"}, {"/model", R"("")"}, {"/name", R"("")"},
      {"/samplingRate", "0"},    {"/serialNumber", R"("")"}, {"/type", R"("")"},
  });
  // The table above looks at single keys; this comparison of the full text also catches an extra
  // key or a changed order.
  EXPECT_EQ(writeOf(AudioDeviceDescriptor{}),
            R"({"boostPercentage":0,"channels":0,"deviceId":0,"direction":0,"extra":"","hardwareId":"",)"
            R"("isAdad":false,"isDefault":false,"isPresent":false,"manufacturer":"","model":"","name":"",)"
            R"("samplingRate":0,"serialNumber":"","type":""})");
  // A value of the wrong kind leaves the default, and here even true is no number for direction.
  // Numbers are not range-checked, so direction keeps -1. The key is isPresent; a key called
  // present is ignored, although the summary uses that label.
  expectOddValues<AudioDeviceDescriptor>({
      {R"({"isAdad":1})", "/isAdad", "false"},
      {R"({"channels":2.7})", "/channels", "2"},
      {R"({"direction":"2"})", "/direction", "0"},
      {R"({"direction":true})", "/direction", "0"},
      {R"({"direction":3})", "/direction", "3"},
      {R"({"direction":-1})", "/direction", "-1"},
      {R"({"present":true})", "/isPresent", "false"},
      {R"({"isPresent":true,"isDefault":true})", "/isPresent", "true"},
      {R"({"deviceId":7,"samplingRate":44100,"channels":-2})", "/samplingRate", "44100"},
      {R"({"deviceId":7,"samplingRate":44100,"channels":-2})", "/channels", "-2"},
      {R"({"name":5,"type":null,"extra":"e"})", "/name", R"("")"},
      {R"({"name":5,"type":null,"extra":"e"})", "/extra", R"("e")"},
  });
  expectEveryKeyTakesEveryKind<AudioDeviceDescriptor>({"", true});
}

TEST(AudioDeviceDescriptor, SummaryLineIsFixedAndBounded) {
  AudioDeviceDescriptor device;
  // Booleans appear as 0 or 1 and empty strings leave nothing after the equals sign.
  EXPECT_EQ(device.toString(),
            "deviceId=0, samplingRate=0, channels=0, direction=0, boostPercentage=0, isAdad=0, name=, "
            "manufacturer=, model=, hardwareId=, serialNumber=, isDefault=0, type=, present=0, extra=");
  // The name carries %s and %n to show that field text comes out literally and is never taken as a
  // format string.
  ASSERT_TRUE(device.deserialize(
      R"({"deviceId":3,"samplingRate":16000,"channels":2,"direction":1,"boostPercentage":50,"isAdad":true,)"
      R"("name":"mic %s %n","manufacturer":"m","model":"o","hardwareId":"h","serialNumber":"s","isDefault":true,)"
      R"("type":"t","extra":"x","isPresent":true})"));
  EXPECT_EQ(device.toString(),
            "deviceId=3, samplingRate=16000, channels=2, direction=1, boostPercentage=50, isAdad=1, name=mic %s %n, "
            "manufacturer=m, model=o, hardwareId=h, serialNumber=s, isDefault=1, type=t, present=1, extra=x");

  device.name.assign(3000, 'n');
  // The name alone is 3000 characters, so the line is cut to 2047 and the fields after the name
  // are lost.
  EXPECT_EQ(device.toString().size(), 2047u);

  device.attached = "kept";
  device.clear();
  EXPECT_EQ(writeOf(device), writeOf(AudioDeviceDescriptor{}));
  // Code that resets a descriptor with clear must reset attached itself if it wants that gone too.
  EXPECT_EQ(device.attached, "kept");
}

TEST(ListOfAudioDeviceDescriptor, ListDocumentInListOrder) {
  ListOfAudioDeviceDescriptor devices;
  // An empty list still writes its key, so a reader finds an array and not a missing member.
  EXPECT_EQ(devices.serialize(-1), R"({"list":[]})");
  AudioDeviceDescriptor input;
  input.deviceId = 1;
  input.direction = AudioDeviceDescriptor::dirInput;
  AudioDeviceDescriptor output;
  output.deviceId = 2;
  output.direction = AudioDeviceDescriptor::dirOutput;
  devices.list = {input, output};
  const std::string text = devices.serialize(-1);
  // An element inside the list has the same text as the device written alone.
  EXPECT_EQ(valueAt(text, "/list/0"), writeOf(input));
  EXPECT_EQ(valueAt(text, "/list/1/direction"), "2");
  // The outer object holds nothing besides the list.
  EXPECT_EQ(nlohmann::json::parse(text).size(), 1u);
}

}  // namespace
