// Network endpoints of the host: devices the application provides and drives
// itself, and the host's own interfaces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/config/ConfigurationObjectBase.h"

namespace Utils {
struct NetworkInterfaceInfo;
}

namespace ConfigurationObjects {

// A network device of the application's own (an application transport). A
// group whose application-transport id equals `name`, without regard to
// case, sends and receives through it. Only ever read.
class NetworkDeviceDescriptor : public ConfigurationObjectBase {
 public:
  int32_t deviceId = 0;  // assigned by the engine's registry
  std::string name;
  std::string manufacturer;
  std::string model;
  std::string hardwareId;
  std::string serialNumber;
  std::string type;
  std::string extra;

  void clear();
  bool deserialize(const char* text);
  // One line of at most 2047 characters.
  std::string toString() const override;
};

void from_json(const nlohmann::json& j, NetworkDeviceDescriptor& p);

// One interface of the host. "family" uses the numbering hosts and peers
// read everywhere (2 IPv4, 30 IPv6, 18 link level, 0 without an address),
// not this system's AF_* values. Only ever written.
class NetworkInterfaceDevice : public ConfigurationObjectBase {
 public:
  static constexpr int32_t FAMILY_UNKNOWN = -1;
  static constexpr int32_t FAMILY_NONE = 0;
  static constexpr int32_t FAMILY_IPV4 = 2;
  static constexpr int32_t FAMILY_LINK = 18;
  static constexpr int32_t FAMILY_IPV6 = 30;

  std::string name;
  std::string friendlyName;
  std::string description;
  int32_t family = FAMILY_UNKNOWN;
  std::string address;
  bool available = false;
  bool isLoopback = false;
  bool supportsMulticast = false;
  std::string hardwareAddress;

  // Sample values; the documenting flag stays as it is.
  void initForDocumenting() override;

  // The document family of an AF_* value; FAMILY_UNKNOWN for any other.
  static int32_t documentFamily(int platformFamily);
  // The export's record of an interface: the interface name stands in for a
  // missing friendly name, and the hardware address is left empty.
  static NetworkInterfaceDevice fromInterfaceInfo(const Utils::NetworkInterfaceInfo& info);
};

void to_json(nlohmann::json& j, const NetworkInterfaceDevice& p);

class ListOfNetworkInterfaceDevice : public ConfigurationObjectBase {
 public:
  std::vector<NetworkInterfaceDevice> list;

  // {"list":[...]}, no envelope.
  std::string serialize(int indent = -1) const;
};

void to_json(nlohmann::json& j, const ListOfNetworkInterfaceDevice& p);

}  // namespace ConfigurationObjects
