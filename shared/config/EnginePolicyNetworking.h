// The "networking" section of the engine policy and the relay links' UDP
// media stream settings it holds.
#pragma once

#include <cstdint>
#include <string>

#include "shared/config/ConfigurationObjectBase.h"
#include "shared/config/NetworkValues.h"
#include "shared/config/RtpProfile.h"

namespace ConfigurationObjects {

// Address families a relay link tries, in order, when it resolves a relay
// host. Other values are kept as read; a link given one finds no address.
enum AddressResolutionPolicy_t : uint32_t {
  arpIpv4Only = 4,
  arpIpv6Only = 6,
  arpIpv4ThenIpv6 = 46,
  arpIpv6ThenIpv4 = 64
};

// Whether and how a relay link takes up the UDP media stream a relay server
// offers.
class EngineNetworkingNpUdpStreaming : public ConfigurationObjectBase {
 public:
  bool enabled = false;
  int32_t port = 0;  // local port; 0 lets the system choose
  int32_t keepaliveIntervalSecs = 15;
  TxPriority_t priority = priVoice;
  int32_t ttl = 64;

  void clear();
  // Documenting changes nothing, not even the flag.
  void initForDocumenting() override {}
};

void to_json(nlohmann::json& j, const EngineNetworkingNpUdpStreaming& p);
void from_json(const nlohmann::json& j, EngineNetworkingNpUdpStreaming& p);

class EnginePolicyNetworking : public ConfigurationObjectBase {
 public:
  // Filled with the first usable IPv4 interface by the exported
  // initialisation when empty.
  std::string defaultNic;
  int32_t multicastRejoinSecs = 8;
  int32_t nexpostRtTestIntervalMs = 60000;
  bool logRtpJitterBufferStats = false;
  bool preventMulticastFailover = false;
  EngineNetworkingNpUdpStreaming npUdpStreaming;
  // Read only when present: an absent profile keeps the constructor's values
  // (a "jitterMinMs" of 100, not the reader's 20), and since the policy is
  // written out and read again, the engine ends with those.
  RtpProfile rtpProfile;
  AddressResolutionPolicy_t addressResolutionPolicy = arpIpv6ThenIpv4;

  void clear();
};

void to_json(nlohmann::json& j, const EnginePolicyNetworking& p);
void from_json(const nlohmann::json& j, EnginePolicyNetworking& p);

}  // namespace ConfigurationObjects
