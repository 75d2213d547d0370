/*
 * Converts the networking section of the engine policy, including the UDP streaming settings of
 * relay links, to and from JSON. Both readers reset their target and then read key by key, taking
 * fallbacks for plain values from a freshly built object. No limits are applied to ports,
 * intervals or the ttl.
 */
#include "shared/config/EnginePolicyNetworking.h"

#include "shared/config/DocumentJson.h"

namespace ConfigurationObjects {

using nlohmann::json;

void EngineNetworkingNpUdpStreaming::clear() { resetToDefaults(*this); }

void to_json(json& j, const EngineNetworkingNpUdpStreaming& p) {
  j = json{{"enabled", p.enabled},
           {"port", p.port},
           {"keepaliveIntervalSecs", p.keepaliveIntervalSecs},
           {"priority", enumToJson(p.priority)},
           {"ttl", p.ttl}};
}

void from_json(const json& j, EngineNetworkingNpUdpStreaming& p) {
  // {"enabled": true} gives local port 0, a keepalive of 15 seconds, voice priority and a ttl of
  // 64.
  const EngineNetworkingNpUdpStreaming d;
  p.clear();
  getOptional("enabled", p.enabled, j, d.enabled);
  getOptional("port", p.port, j, d.port);
  getOptional("keepaliveIntervalSecs", p.keepaliveIntervalSecs, j, d.keepaliveIntervalSecs);
  getOptional("priority", p.priority, j, d.priority);
  getOptional("ttl", p.ttl, j, d.ttl);
}

void EnginePolicyNetworking::clear() { resetToDefaults(*this); }

void to_json(json& j, const EnginePolicyNetworking& p) {
  j = json{{"defaultNic", p.defaultNic},
           {"multicastRejoinSecs", p.multicastRejoinSecs},
           {"nexpostRtTestIntervalMs", p.nexpostRtTestIntervalMs},
           {"logRtpJitterBufferStats", p.logRtpJitterBufferStats},
           {"preventMulticastFailover", p.preventMulticastFailover},
           {"npUdpStreaming", p.npUdpStreaming},
           {"rtpProfile", p.rtpProfile},
           {"addressResolutionPolicy", enumToJson(p.addressResolutionPolicy)}};
}

void from_json(const json& j, EnginePolicyNetworking& p) {
  const EnginePolicyNetworking d;
  p.clear();
  getOptional("defaultNic", p.defaultNic, j, EMPTY_STRING);
  getOptional("multicastRejoinSecs", p.multicastRejoinSecs, j, d.multicastRejoinSecs);
  getOptional("nexpostRtTestIntervalMs", p.nexpostRtTestIntervalMs, j, d.nexpostRtTestIntervalMs);
  getOptional("logRtpJitterBufferStats", p.logRtpJitterBufferStats, j, d.logRtpJitterBufferStats);
  getOptional("preventMulticastFailover", p.preventMulticastFailover, j, d.preventMulticastFailover);
  // This and the RTP profile have no fallback argument; when their key is absent they hold what
  // the clear above left.
  getOptional("npUdpStreaming", p.npUdpStreaming, j);
  getOptional("rtpProfile", p.rtpProfile, j);
  // An absent key gives 64, IPv6 first and then IPv4; a document that must avoid IPv6 has to say
  // 4.
  getOptional("addressResolutionPolicy", p.addressResolutionPolicy, j, d.addressResolutionPolicy);
}

}  // namespace ConfigurationObjects
