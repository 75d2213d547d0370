// Rows of the RTP payload map and external codec modules: the elements of the
// engine policy's "rtpMap" and "externalCodecs".
#pragma once

#include <cstdint>
#include <string>

#include "shared/config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

// Binds a codec value and name to an RTP payload type.
class RtpMapEntry : public ConfigurationObjectBase {
 public:
  std::string name;
  int32_t halvexType = -1;  // a TxAudio::TxCodec_t value; -1 binds none
  int32_t rtpPayloadType = -1;

  void clear();
};

void to_json(nlohmann::json& j, const RtpMapEntry& p);
// A value that is not an object reads as an entry of defaults, so one odd
// element never empties a map.
void from_json(const nlohmann::json& j, RtpMapEntry& p);

// An external codec module. "file" names the shared library the engine loads
// and runs: it must come from the host application's own policy.
class ExternalModule : public ConfigurationObjectBase {
 public:
  std::string name;
  std::string file;
  JsonValue configuration;  // opaque to the engine; null when none

  void clear();
  // The compact text the module is initialised with: "null" when it has none.
  std::string configurationText() const;
};

// "configuration" is written whenever it is not null, so an empty object or
// array survives the policy's write and re-read.
void to_json(nlohmann::json& j, const ExternalModule& p);
void from_json(const nlohmann::json& j, ExternalModule& p);

}  // namespace ConfigurationObjects
