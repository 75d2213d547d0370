// Sub-documents of the group document that shape how its packets travel.
#pragma once

#include <cstdint>
#include <string>

#include "shared/config/ConfigurationObjectBase.h"
#include "shared/config/NetworkValues.h"

namespace ConfigurationObjects {

// Send and receive through an application-provided network device. Enabled
// with an empty "id" reads fine; the group refuses that configuration.
class GroupAppTransport : public ConfigurationObjectBase {
 public:
  bool enabled = false;
  std::string id;

  void clear();
};

void to_json(nlohmann::json& j, const GroupAppTransport& p);
void from_json(const nlohmann::json& j, GroupAppTransport& p);

// Artificial loss and delay for tests. A packet is considered when a draw
// from 0 to 99 is below "applicationPercentage", and a considered one dropped
// when a second draw is below "lossPercentage" (see isDrawBelow).
class TransportImpairment : public ConfigurationObjectBase {
 public:
  int32_t applicationPercentage = 0;
  int32_t jitterMs = 0;
  int32_t lossPercentage = 0;

  void clear();

  // `draw` is 0..99: a percentage p then selects exactly p out of 100.
  static bool isDrawBelow(uint32_t draw, int32_t percentage) {
    return static_cast<int64_t>(draw) < percentage;
  }
};

void to_json(nlohmann::json& j, const TransportImpairment& p);
void from_json(const nlohmann::json& j, TransportImpairment& p);

class PacketCapturer : public ConfigurationObjectBase {
 public:
  bool enabled = false;
  uint32_t maxMb = 10;  // 0: no cap
  std::string filePrefix;

  void clear();
};

void to_json(nlohmann::json& j, const PacketCapturer& p);
void from_json(const nlohmann::json& j, PacketCapturer& p);

// A second datagram channel whose talkers get a fixed priority. "rx" and "tx"
// are required: reading stops at the first one missing and throws, which the
// group's reader swallows at this key.
class GroupPriorityTranslation : public ConfigurationObjectBase {
 public:
  NetworkAddress rx;
  NetworkAddress tx;
  int32_t priority = 0;

  void clear();
};

void to_json(nlohmann::json& j, const GroupPriorityTranslation& p);
void from_json(const nlohmann::json& j, GroupPriorityTranslation& p);

// One renumbering of a received RTP payload type; the first match wins.
class RtpPayloadTypeTranslation : public ConfigurationObjectBase {
 public:
  uint16_t external = 0;
  uint16_t halvex = 0;
};

void to_json(nlohmann::json& j, const RtpPayloadTypeTranslation& p);
// A value that is not an object gives both values 0.
void from_json(const nlohmann::json& j, RtpPayloadTypeTranslation& p);

}  // namespace ConfigurationObjects
