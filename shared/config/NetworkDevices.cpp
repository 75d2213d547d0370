/*
 * Reads the application's own network devices from JSON and writes the host's interfaces to it.
 * Interface data enters through fromInterfaceInfo, which renumbers the address family, and leaves
 * as entries of the list document. Device descriptors go the other way, from text through
 * deserialize into plain fields, which toString can print on one line.
 */
#include "shared/config/NetworkDevices.h"

#include <sys/socket.h>

#include <cstdio>

#include "shared/config/DocumentJson.h"
#include "shared/utils/Network.h"

namespace ConfigurationObjects {

using nlohmann::json;

void NetworkDeviceDescriptor::clear() {
  deviceId = 0;
  name.clear();
  manufacturer.clear();
  model.clear();
  hardwareId.clear();
  serialNumber.clear();
  type.clear();
  extra.clear();
}

bool NetworkDeviceDescriptor::deserialize(const char* text) { return deserializeDocument(*this, text); }

std::string NetworkDeviceDescriptor::toString() const {
  // snprintf ends the text within the buffer, so long fields cut the line at 2047 characters and
  // the last ones, such as extra, are lost first.
  char line[2048];
  const int n = std::snprintf(line, sizeof(line),
                              "deviceId=%d, name=%s, manufacturer=%s, model=%s, hardwareId=%s, serialNumber=%s, "
                              "type=%s, extra=%s",
                              deviceId, name.c_str(), manufacturer.c_str(), model.c_str(), hardwareId.c_str(),
                              serialNumber.c_str(), type.c_str(), extra.c_str());
  // A negative result means formatting failed and the buffer cannot be relied on. A result of 2048
  // or more only means the line was cut, so it is still returned.
  return n < 0 ? std::string() : std::string(line);
}

void from_json(const json& j, NetworkDeviceDescriptor& p) {
  p.clear();
  getOptional("deviceId", p.deviceId, j, 0);
  getOptional("name", p.name, j);
  getOptional("manufacturer", p.manufacturer, j);
  getOptional("model", p.model, j);
  getOptional("hardwareId", p.hardwareId, j);
  getOptional("serialNumber", p.serialNumber, j);
  getOptional("type", p.type, j);
  getOptional("extra", p.extra, j);
}

void NetworkInterfaceDevice::initForDocumenting() {
  resetToDefaults(*this);
  name = "en0";
  friendlyName = "Wi-Fi";
  description = "A wi-fi adapter";
  family = 1;
  address = "127.0.0.1";
  available = true;
  isLoopback = true;
  supportsMulticast = false;
  hardwareAddress = "DE:AD:BE:EF:01:02:03";
}

// The AF_* numbers differ between systems while the document's must not. On Linux, for example,
// AF_INET6 is 10 and becomes 30, and AF_PACKET is 17 and becomes 18; AF_INET is 2 on both sides.
int32_t NetworkInterfaceDevice::documentFamily(int platformFamily) {
  switch (platformFamily) {
    case 0:
      return FAMILY_NONE;
    case AF_INET:
      return FAMILY_IPV4;
    case AF_INET6:
      return FAMILY_IPV6;
    case AF_PACKET:
      return FAMILY_LINK;
    default:
      return FAMILY_UNKNOWN;
  }
}

NetworkInterfaceDevice NetworkInterfaceDevice::fromInterfaceInfo(const Utils::NetworkInterfaceInfo& info) {
  NetworkInterfaceDevice device;
  device.name = info.name;
  // Tests the first character, so an empty friendly name counts as missing: "eth0" without one is
  // listed as "eth0" in both fields.
  device.friendlyName = info.friendlyName[0] ? info.friendlyName : info.name;
  device.description = info.description;
  device.family = documentFamily(info.family);
  device.address = info.address;
  device.available = info.available;
  device.isLoopback = info.loopback;
  device.supportsMulticast = info.supportsMulticast;
  return device;
}

void to_json(json& j, const NetworkInterfaceDevice& p) {
  j = json{{"name", p.name},
           {"friendlyName", p.friendlyName},
           {"description", p.description},
           {"family", p.family},
           {"address", p.address},
           {"available", p.available},
           {"isLoopback", p.isLoopback},
           {"supportsMulticast", p.supportsMulticast},
           {"hardwareAddress", p.hardwareAddress}};
}

std::string ListOfNetworkInterfaceDevice::serialize(int indent) const { return serializeDocument(*this, indent); }

void to_json(json& j, const ListOfNetworkInterfaceDevice& p) { writeListDocument(j, p.list); }

}  // namespace ConfigurationObjects
