// A group's error counts and traffic counts, written for the application on
// request (and the health report also after an error).
#pragma once

#include <cstdint>
#include <string>

#include "shared/config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

// Counters start at 0 with the group and only grow.
class GroupHealthReport : public ConfigurationObjectBase {
 public:
  std::string id;
  uint64_t lastErrorTs = 0;  // tick ms of the last error; 0 before the first
  uint64_t decryptionErrors = 0;
  uint64_t encryptionErrors = 0;
  uint64_t unsupportDecoderErrors = 0;
  uint64_t decoderFailures = 0;
  uint64_t decoderStartFailures = 0;
  uint64_t inboundRtpPacketAllocationFailures = 0;
  uint64_t inboundRtpPacketLoadFailures = 0;
  uint64_t latePacketsDiscarded = 0;
  uint64_t jitterBufferInsertionFailures = 0;
  uint64_t presenceDeserializationFailures = 0;
  uint64_t notRtpErrors = 0;
  uint64_t generalErrors = 0;

  // {"groupHealthReport":{...}}
  std::string serializeWrapped(int indent = -1) const;
};

void to_json(nlohmann::json& j, const GroupHealthReport& p);

class TrafficCounter : public ConfigurationObjectBase {
 public:
  uint64_t packets = 0;
  uint64_t bytes = 0;
  uint64_t errors = 0;
};

void to_json(nlohmann::json& j, const TrafficCounter& p);

class GroupStats : public ConfigurationObjectBase {
 public:
  std::string id;
  TrafficCounter rxTraffic;  // since the group last joined
  TrafficCounter txTraffic;

  // {"groupStats":{...}}
  std::string serializeWrapped(int indent = -1) const;
};

void to_json(nlohmann::json& j, const GroupStats& p);

}  // namespace ConfigurationObjects
