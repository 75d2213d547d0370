/*
 * Pins the JSON and text forms of two network records: a device descriptor that is read from JSON
 * and printed as one line, and an interface record that is built from system data and written as
 * JSON. The descriptor has a hand-made codec, so the table helpers can look up its fields by JSON
 * pointer after a read. The interface checks go from a single record, through conversion of a
 * platform interface, to a list wrapped in one key.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>

#include "shared/ConfigurationObjects.h"
#include "shared/utils/Network.h"
#include "support/DocumentTestHarness.h"

using namespace ConfigurationObjects;
using namespace DocumentTests;
using nlohmann::json;

// The device descriptor is only read; the tables look at it through this view.
template <>
struct DocumentTests::DocumentCodec<NetworkDeviceDescriptor> {
  // An explicit specialization has to be declared before the first use that would instantiate the
  // template, so it stays above the tests.
  static bool read(const std::string& text, NetworkDeviceDescriptor& doc) { return doc.deserialize(text.c_str()); }
  static std::string write(const NetworkDeviceDescriptor& doc) {
    // Each inner pair starts with a string, which makes the JSON library build an object rather
    // than an array. A field left out here could not be reached by a pointer in the tables.
    return json{{"deviceId", doc.deviceId},         {"name", doc.name},   {"manufacturer", doc.manufacturer},
                {"model", doc.model},               {"hardwareId", doc.hardwareId},
                {"serialNumber", doc.serialNumber}, {"type", doc.type},   {"extra", doc.extra}}
        .dump();
  }
};

namespace {

TEST(NetworkDeviceDescriptor, LenientReadAndOneLineSummary) {
  expectDefaults<NetworkDeviceDescriptor>({{"/deviceId", "0"},
                                           {"/name", R"("")"},
                                           {"/manufacturer", R"("")"},
                                           {"/model", R"("")"},
                                           {"/hardwareId", R"("")"},
                                           {"/serialNumber", R"("")"},
                                           {"/type", R"("")"},
                                           {"/extra", R"("")"}});
  // Strings never convert to numbers, but booleans and fractions do: 3.7 is cut to 3. The id keeps
  // its low 32 bits, so 4294967297, which is 2^32 + 1, reads as 1.
  expectOddValues<NetworkDeviceDescriptor>({
      {R"({"name":5})", "/name", R"("")"},
      {R"({"deviceId":"3"})", "/deviceId", "0"},
      {R"({"deviceId":3.7})", "/deviceId", "3"},
      {R"({"deviceId":true})", "/deviceId", "1"},
      {R"({"deviceId":4294967297})", "/deviceId", "1"},
  });
  expectEveryKeyTakesEveryKind<NetworkDeviceDescriptor>({"", true});

  NetworkDeviceDescriptor device;
  EXPECT_EQ(device.toString(),
            "deviceId=0, name=, manufacturer=, model=, hardwareId=, serialNumber=, type=, extra=");
  // The model holds printf conversions to prove that field values are printed as data and never
  // used as a format string.
  ASSERT_TRUE(device.deserialize(
      R"({"deviceId":7,"name":"radio","manufacturer":"m","model":"%s%n","hardwareId":"h","serialNumber":"s","type":"t","extra":"e"})"));
  EXPECT_EQ(device.toString(),
            "deviceId=7, name=radio, manufacturer=m, model=%s%n, hardwareId=h, serialNumber=s, type=t, extra=e");

  // With 3000 characters in the last field the full line would exceed the limit, so the summary is
  // cut to 2047 characters. The start of the line must survive the cut.
  device.extra.assign(3000, 'x');
  const std::string line = device.toString();
  EXPECT_EQ(line.size(), 2047u);
  EXPECT_EQ(line.compare(0, 8, "deviceId"), 0);

  // Clearing has to bring back every field that the codec writes, including the oversized one.
  // Null text is then refused with false.
  device.clear();
  EXPECT_EQ(writeOf(device), writeOf(NetworkDeviceDescriptor{}));
  EXPECT_FALSE(device.deserialize(nullptr));
}

TEST(NetworkInterfaceDevice, WritesAllNineKeysInByteOrder) {
  EXPECT_EQ(writeOf(NetworkInterfaceDevice{}),
            R"({"address":"","available":false,"description":"","family":-1,"friendlyName":"",)"
            R"("hardwareAddress":"","isLoopback":false,"name":"","supportsMulticast":false})");

  NetworkInterfaceDevice sample;
  // The earlier name must give way to the sample name en0, so filling samples overwrites what the
  // object held.
  sample.name = "stale";
  sample.initForDocumenting();
  EXPECT_FALSE(sample.isDocumenting());
  EXPECT_EQ(writeOf(sample),
            R"({"address":"127.0.0.1","available":true,"description":"A wi-fi adapter","family":1,)"
            R"("friendlyName":"Wi-Fi","hardwareAddress":"DE:AD:BE:EF:01:02:03","isLoopback":true,"name":"en0",)"
            R"("supportsMulticast":false})");
}

TEST(NetworkInterfaceDevice, FamiliesUseTheDocumentNumberingNotTheSystems) {
  // The document numbers are fixed while the platform constants vary: on Linux AF_INET6 is 10 but
  // is written as 30, and AF_PACKET is 17 but is written as 18. Families without a mapping, here
  // AF_UNIX and -5, become -1.
  const struct {
    int platform;
    int32_t document;
  } cases[] = {{0, 0}, {AF_INET, 2}, {AF_INET6, 30}, {AF_PACKET, 18}, {AF_UNIX, -1}, {-5, -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(NetworkInterfaceDevice::documentFamily(c.platform), c.document) << c.platform;
  }

  // The friendly name is not set, so the interface name eth0 takes its place. The address keeps
  // its %eth0 zone suffix, and the short hardware address comes out empty.
  Utils::NetworkInterfaceInfo info;
  std::strcpy(info.name, "eth0");
  std::strcpy(info.address, "fe80::1%eth0");
  std::strcpy(info.hardwareAddress, "00:11");
  info.family = AF_INET6;
  info.available = true;
  info.supportsMulticast = true;
  EXPECT_EQ(writeOf(NetworkInterfaceDevice::fromInterfaceInfo(info)),
            R"({"address":"fe80::1%eth0","available":true,"description":"","family":30,"friendlyName":"eth0",)"
            R"("hardwareAddress":"","isLoopback":false,"name":"eth0","supportsMulticast":true})");
  // Once a friendly name is present it wins over the interface name.
  std::strcpy(info.friendlyName, "Ethernet");
  info.loopback = true;
  const NetworkInterfaceDevice named = NetworkInterfaceDevice::fromInterfaceInfo(info);
  EXPECT_EQ(named.friendlyName, "Ethernet");
  EXPECT_TRUE(named.isLoopback);
}

TEST(ListOfNetworkInterfaceDevice, IsAListDocumentWithoutEnvelope) {
  ListOfNetworkInterfaceDevice interfaces;
  EXPECT_EQ(interfaces.serialize(-1), R"({"list":[]})");
  NetworkInterfaceDevice lo;
  lo.name = "lo";
  lo.family = 2;
  NetworkInterfaceDevice eth;
  eth.name = "eth0";
  interfaces.list = {lo, eth};
  const std::string text = interfaces.serialize(-1);
  EXPECT_EQ(valueAt(text, "/list/0/name"), R"("lo")");
  EXPECT_EQ(valueAt(text, "/list/1/name"), R"("eth0")");
  // An element in the list has the same text as the record written alone, so the list adds nothing
  // to its entries.
  EXPECT_EQ(valueAt(text, "/list/0"), writeOf(lo));
  // A size of 1 means that list is the sole top-level key.
  EXPECT_EQ(json::parse(text).size(), 1u);
}

}  // namespace
